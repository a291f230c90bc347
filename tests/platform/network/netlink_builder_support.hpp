#pragma once

// Route netlink messages built byte by byte, as the kernel lays them out on this host.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace trovane::platform::network::testing {

struct NetlinkBuilder {
  std::vector<std::uint8_t> bytes;

  template <typename T>
  void put(std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
  void pad() {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }

  // Starts a message; `body` bytes of zeros follow the header. Returns its offset.
  std::size_t begin(std::uint16_t type, std::size_t body) {
    pad();
    std::size_t at = bytes.size();
    bytes.resize(at + 16 + body);
    put<std::uint16_t>(at + 4, type);
    return at;
  }
  void attribute(std::uint16_t type, std::initializer_list<std::uint8_t> payload) {
    std::size_t at = bytes.size();
    bytes.resize(at + 4 + payload.size());
    put<std::uint16_t>(at, static_cast<std::uint16_t>(4 + payload.size()));
    put<std::uint16_t>(at + 2, type);
    std::memcpy(bytes.data() + at + 4, payload.begin(), payload.size());
    pad();
  }
  // Writes the total length of the message at `at` as everything from it to the end.
  void end(std::size_t at) { put<std::uint32_t>(at, static_cast<std::uint32_t>(bytes.size() - at)); }
  void end(std::size_t at, std::uint32_t total) { put<std::uint32_t>(at, total); }

  void link(std::uint16_t type, std::int32_t index) {
    auto at = begin(type, 16);
    put<std::int32_t>(at + 20, index);
    end(at);
  }
  void address(std::uint16_t type, std::uint8_t family, std::uint32_t index, std::initializer_list<std::uint8_t> ip,
               std::uint16_t attr = 1) {
    auto at = begin(type, 8);
    bytes[at + 16] = family;
    put<std::uint32_t>(at + 20, index);
    attribute(attr, ip);
    end(at);
  }
  void route(std::uint16_t type, std::optional<std::uint32_t> oif) {
    auto at = begin(type, 12);
    attribute(1, {10, 0, 0, 0});  // a destination, which the decoder does not read
    if (oif) {
      std::uint8_t raw[4];
      std::memcpy(raw, &*oif, 4);
      attribute(4, {raw[0], raw[1], raw[2], raw[3]});
    }
    end(at);
  }
};

}  // namespace trovane::platform::network::testing
