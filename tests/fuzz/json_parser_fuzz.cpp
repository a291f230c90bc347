// Any bytes into the strict JSON parser and the strict pass; neither may crash, hang or leak.

#include <cstdint>
#include <string_view>

#include "formats/json/parser.hpp"
#include "mesh/control/wire/strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = trovane::formats::json::parse(text);
  if (!tree) (void)tree.error().message();
  const auto strict = trovane::mesh::control::wire::check_strict_json(text);
  if (!strict) (void)strict.error().message();
  return 0;
}
