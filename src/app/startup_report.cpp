/*
 * Links the host integration's start-up records to StartupRequestSlot. load_startup_request wraps
 * a pending request in a reporter closure. The ready and failed helpers build a StartupOutcome
 * stamped with this process's id and hand it to the slot, which answers at most once.
 */
#include "app/startup_report.hpp"

#include <unistd.h>

#include "commons/text.hpp"
#include "system_service/startup_record.hpp"

namespace trovane::app {

std::expected<void, std::string> StartupRequestSlot::report(const StartupOutcome& outcome) {
  if (!pending_) return {};
  // Clearing pending_ before the reporter runs means a second report does nothing, even after a
  // failed answer.
  auto reporter = std::exchange(pending_, nullptr);
  return reporter(outcome);
}

std::expected<StartupRequestSlot, std::string> load_startup_request(const std::filesystem::path& state_dir) {
  auto request = system_service::load_startup_request(state_dir);
  if (!request) return std::unexpected(std::move(request.error()));
  // With no pending request the slot is empty, so every later report is a no-op.
  if (!*request) return StartupRequestSlot{};
  return StartupRequestSlot([pending = std::move(**request)](const StartupOutcome& outcome) {
    system_service::Outcome answer;
    answer.state = outcome.state == StartupOutcome::State::Ready ? system_service::Outcome::State::Ready
                                                                  : system_service::Outcome::State::Failed;
    answer.pid = static_cast<std::uint32_t>(outcome.pid);
    answer.version = outcome.version;
    answer.reason = outcome.reason;
    return system_service::report_startup_outcome(pending, answer);
  });
}

std::expected<void, std::string> report_startup_ready(StartupRequestSlot& slot, std::string_view version) {
  StartupOutcome outcome;
  outcome.state = StartupOutcome::State::Ready;
  outcome.pid = static_cast<long>(::getpid());
  outcome.version = version;
  return slot.report(outcome);
}

std::expected<void, std::string> answer_leftover_startup_request(StartupRequestSlot& slot, const std::string& reason) {
  StartupOutcome outcome;
  outcome.state = StartupOutcome::State::Failed;
  outcome.pid = static_cast<long>(::getpid());
  // The reason is cut to kStartupReasonMaxChars (8192) characters before it is recorded.
  outcome.reason = commons::truncate_chars(reason, kStartupReasonMaxChars);
  return slot.report(outcome);
}

}  // namespace trovane::app
