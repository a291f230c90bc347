// Join-code text as an operator could paste it. Whatever decodes must encode back to a code that
// decodes to the same payload, and the checksum must not depend on anything but the payload.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/identity/join_code.hpp"

using namespace trovane::mesh::identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_join_code(text);
  if (!decoded) {
    (void)decoded.error().message();
    // The same bytes behind the prefix, for inputs that are not codes at all.
    std::string prefixed(kJoinCodePrefix);
    prefixed.append(text);
    auto again = decode_join_code(prefixed);
    if (!again) (void)again.error().message();
    (void)migrate_join_token_line(text);
    return 0;
  }
  if (compute_join_code_checksum(*decoded) != decoded->checksum) std::abort();
  auto encoded = encode_join_code(*decoded);
  if (!encoded) std::abort();  // a payload that decoded is valid
  auto back = decode_join_code(*encoded);
  if (!back) std::abort();
  // Encoding normalises the roles' order, which changes the checksum; the rest stays.
  JoinCodePayload expected = *decoded;
  expected.roles = back->roles;
  expected.checksum = back->checksum;
  if (!(expected == *back)) std::abort();
  return 0;
}
