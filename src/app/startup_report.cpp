#include "app/startup_report.hpp"

#include <unistd.h>

namespace trovane::app {

std::expected<void, std::string> StartupRequestSlot::report(const StartupOutcome& outcome) {
  if (!pending_) return {};
  auto reporter = std::exchange(pending_, nullptr);
  return reporter(outcome);
}

std::expected<StartupRequestSlot, std::string> load_startup_request(const std::filesystem::path&) {
  // Start-up records are written by the service installation of the host integration; until it
  // is part of this build no manager can be waiting on one.
  return StartupRequestSlot{};
}

std::expected<void, std::string> report_startup_ready(StartupRequestSlot& slot, std::string_view version) {
  StartupOutcome outcome;
  outcome.state = StartupOutcome::State::ready;
  outcome.pid = static_cast<long>(::getpid());
  outcome.version = version;
  return slot.report(outcome);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::expected<void, std::string> answer_leftover_startup_request(StartupRequestSlot& slot, const std::string& reason) {
  StartupOutcome outcome;
  outcome.state = StartupOutcome::State::failed;
  outcome.pid = static_cast<long>(::getpid());
  outcome.reason = truncate_chars(reason, k_startup_reason_max_chars);
  return slot.report(outcome);
}

}  // namespace trovane::app
