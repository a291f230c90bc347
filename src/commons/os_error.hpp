#pragma once

#include <string>
#include <system_error>

namespace trovane::commons {

// "<message> (os error N)", the form every operator-facing I/O failure uses,
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The same for an error code; codes outside the system category keep their own message.
std::string io_error_text(const std::error_code& ec);

}  // namespace trovane::commons
