#include "runtime/socket_address.hpp"

#include <fmt/format.h>

namespace trovane::runtime {

std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  // Dotted decimal written directly: the library's text form goes through a printf, and the
  // listeners write one for every connection.
  const auto b = address.to_v4().to_bytes();
  return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], port);
}

}  // namespace trovane::runtime
