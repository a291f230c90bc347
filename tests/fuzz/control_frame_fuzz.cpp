// Whole control frames (length prefix and body) as a peer could send them. Whatever decodes must
// decode the same when the JSON reader checks repeated keys itself (the frame path leaves that to
// the strict pass), and must be written back and decode to the same message.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"

using namespace trovane::mesh::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = decode_control_frame(std::span(data, size));
  if (!message) {
    (void)message.error().message();
    return 0;
  }
  if (size >= 4) {
    const std::string_view body(reinterpret_cast<const char*>(data) + 4, control_frame_body_len(std::span<const std::uint8_t, 4>(data, 4)));
    const auto checked = decode_control_message(body);
    if (!checked || !(*checked == *message)) std::abort();
  }
  const auto again = encode_control_frame(*message);
  if (!again) return 0;  // a body at the limit can grow when written back (escapes, case)
  const auto back = decode_control_frame(std::span(reinterpret_cast<const std::uint8_t*>(again->data()), again->size()));
  if (!back || !(*back == *message)) std::abort();
  return 0;
}
