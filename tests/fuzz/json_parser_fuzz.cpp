// Any bytes into the strict JSON parser and the strict pass; neither may crash, hang or leak, and
// the two must agree: on a text the parser accepts (no repeated key, every escape well formed) the
// strict pass may refuse only a surrogate escape inside a key, which the parser allows.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/json/parser.hpp"
#include "mesh/wire/strict.hpp"

using trovane::mesh::wire::StrictJsonError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = trovane::formats::json::parse(text);
  if (!tree) (void)tree.error().message();
  const auto strict = trovane::mesh::wire::check_strict_json(text);
  if (!strict) (void)strict.error().message();
  if (tree && !strict &&
      !(strict.error().kind == StrictJsonError::Kind::Malformed && strict.error().reason == StrictJsonError::kSurrogate)) {
    std::abort();
  }
  return 0;
}
