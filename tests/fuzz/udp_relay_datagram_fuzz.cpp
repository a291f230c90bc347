// UDP relay datagrams as the relay receives them: only a 21-byte register or a data datagram with a
// packet is accepted, and an accepted datagram rebuilds to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mesh/relay/relay_frame.hpp"

using namespace trovane::mesh::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto in = parse_udp_relay_datagram(bytes);
  if (!in) return 0;
  std::vector<std::uint8_t> rebuilt;
  if (in->kind == UdpRelayKind::Register) {
    if (size != 21) std::abort();
    rebuilt = udp_relay_register(in->nonce);
  } else if (in->kind == UdpRelayKind::DataToRelay) {
    if (size < 38 || in->message.size() != size - 37) std::abort();
    rebuilt = udp_relay_data_to_relay(in->node_id, in->message);
  } else {
    std::abort();
  }
  if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) std::abort();
  return 0;
}
