// Relay frames and UDP relay datagrams. A frame that decodes must encode back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mesh/relay/relay_frame.hpp"

using namespace trovane::mesh::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)parse_udp_relay_datagram(bytes);
  const auto frame = decode_relay_frame(bytes);
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  const auto encoded = encode_relay_frame(*frame);
  if (!encoded || encoded->size() != size || std::memcmp(encoded->data(), data, size) != 0) std::abort();
  (void)check_relay_direction(frame->kind, RelayDirection::EdgeToRelay);
  return 0;
}
