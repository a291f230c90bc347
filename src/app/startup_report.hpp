#pragma once

// The answer to a service manager that waits for this process to come up: a pending start-up
// request is marked ready once the services run, and whatever is still pending when start ends
// is answered as failed with the reason. The start-up records themselves belong to the host
// integration, which supplies the reporter.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::app {

struct StartupOutcome {
  enum class State : std::uint8_t { Ready, Failed } state = State::Ready;
  long pid = 0;
  std::string version;  // ready
  std::string reason;   // failed
};

class StartupRequestSlot {
 public:
  using Reporter = std::function<std::expected<void, std::string>(const StartupOutcome&)>;

  StartupRequestSlot() = default;
  explicit StartupRequestSlot(Reporter pending) : pending_(std::move(pending)) {}

  bool has_pending() const { return static_cast<bool>(pending_); }
  // Takes the request out and answers it; with nothing pending this does nothing.
  std::expected<void, std::string> report(const StartupOutcome& outcome);

 private:
  Reporter pending_;
};

inline constexpr std::size_t kStartupReasonMaxChars = 8192;

// The pending request of the service instance named by TROVANE_SYSTEM_SERVICE_NAME; an empty
// slot when the process was not started by a waiting service manager.
std::expected<StartupRequestSlot, std::string> load_startup_request(const std::filesystem::path& state_dir);

std::expected<void, std::string> report_startup_ready(StartupRequestSlot& slot, std::string_view version);

// After start: answers a request still pending as failed (the error text, or "startup ended
// before local services became ready"), and folds a failure to answer into the result.
template <typename T>
std::expected<T, std::string> finish_startup_request(StartupRequestSlot& slot, std::expected<T, std::string> result);

std::expected<void, std::string> answer_leftover_startup_request(StartupRequestSlot& slot, const std::string& reason);

template <typename T>
std::expected<T, std::string> finish_startup_request(StartupRequestSlot& slot, std::expected<T, std::string> result) {
  std::string reason = result ? std::string("startup ended before local services became ready") : result.error();
  auto answered = answer_leftover_startup_request(slot, reason);
  if (!answered) return std::unexpected(reason + "; failed to report startup result: " + answered.error());
  return result;
}

}  // namespace trovane::app
