// The session reader's framing: bytes arrive in pieces of any size; every frame taken must be
// whole, travel in the right direction and encode back to its own bytes; a refused length ends the
// stream at once.

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>

#include "mesh/relay/relay_frame.hpp"

using namespace trovane::mesh::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, so the same stream is tried with many read boundaries.
  const std::size_t piece = std::size_t{data[0]} * 17 + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  RelayFrameBuffer buffer;
  std::size_t taken = 0;
  while (!rest.empty()) {
    auto space = buffer.space();
    if (space.empty()) std::abort();
    const std::size_t n = std::min({piece, space.size(), rest.size()});
    std::memcpy(space.data(), rest.data(), n);
    buffer.commit(n);
    rest = rest.subspan(n);
    for (;;) {
      auto frame = buffer.next(RelayDirection::EdgeToRelay);
      if (!frame) {
        (void)frame.error().message();
        return 0;
      }
      if (!*frame) break;
      const RelayFrame& f = **frame;
      if (f.kind == RelayFrameKind::CapabilityAck || f.payload.size() > kRelayMaxPayload) std::abort();
      const auto encoded = encode_relay_frame(f);
      if (!encoded || std::memcmp(encoded->data(), data + 1 + taken, encoded->size()) != 0) std::abort();
      taken += encoded->size();
    }
  }
  if (buffer.buffered() != size - 1 - taken) std::abort();
  return 0;
}
