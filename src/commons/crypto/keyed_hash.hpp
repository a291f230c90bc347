#pragma once

// A hash for tables filled with strings a peer chose, such as the keys of one JSON object. The
// standard string hash is unkeyed: a peer can compute, offline, thousands of keys that share one
// bucket and turn every insert into a scan of all the others. This one is SipHash (through
// libsodium) under a secret drawn once per process, which a peer cannot aim at.

#include <cstddef>
#include <string_view>

namespace trovane::commons::crypto {

std::size_t keyed_string_hash(std::string_view text);

struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return keyed_string_hash(text); }
};

}  // namespace trovane::commons::crypto
