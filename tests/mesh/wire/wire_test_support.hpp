#pragma once

// Small builders shared by the wire tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire::testing {

inline Bytes32 filled32(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

inline Bytes64 filled64(std::uint8_t b) {
  Bytes64 out;
  out.fill(b);
  return out;
}

inline std::vector<std::uint8_t> frame_of(std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One message of every kind, with values in every member (optional ones set and unset).
std::vector<ControlMessage> sample_messages();

}  // namespace trovane::mesh::wire::testing
