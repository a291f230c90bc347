#include "commons/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace trovane::commons {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace trovane::commons
