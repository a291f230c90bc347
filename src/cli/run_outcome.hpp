#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace trovane::cli {

// How a command that did not fail ends. Only `start` asks for a restart.
enum class RunOutcome { Done, RestartRequested };

// A command's error is one text, printed alone on standard error before the process exits with 1.
using CommandResult = std::expected<RunOutcome, std::string>;
using CommandStatus = std::expected<void, std::string>;

// The error of a command whose body is not part of this build yet.
std::string not_available_yet(std::string_view command);

}  // namespace trovane::cli
