// The capability hello a node sends first: any text either fails with a message or decodes to a
// hello that encodes and decodes back to itself, and the relay's answer to it is always one of its
// well-formed acks.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/relay/capability_handshake.hpp"

using namespace trovane::mesh::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hello = decode_capability_hello(text);
  if (!hello) {
    (void)hello.error().size();
    return 0;
  }
  const auto again = decode_capability_hello(encode_capability_hello(*hello));
  if (!again || !(*again == *hello)) std::abort();
  RelayTicketCheck check;
  check.control_public_key.fill(7);
  check.relay_id = "relay-1";
  check.now_unix_seconds = 1'700'000'000;
  check.is_active_node = [](const NodeId&) { return true; };
  const CapabilityAck ack = answer_capability_hello(*hello, check);
  if (ack.selected_version.has_value() == ack.error.has_value()) std::abort();
  const auto decoded = decode_capability_ack(encode_capability_ack(ack));
  if (!decoded || !(*decoded == ack)) std::abort();
  return 0;
}
