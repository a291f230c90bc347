/*
 * Implements PreAuthBudget's lock-free taking and giving back of buffer room, with RefusalEpisodes
 * grouping the refusals into episodes for logging.
 */
#include "mesh/transport/preauth_budget.hpp"

#include "mesh/transport/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::transport {

namespace log = runtime::log;

namespace {

constexpr std::string_view kTarget = kControlTlsTarget;

}  // namespace

bool PreAuthBudget::try_take(std::size_t bytes) {
  std::size_t current = held_.load();
  // Only this loop adds to held_, and only within the cap, so cap_ - current cannot wrap. Testing
  // against it avoids the overflow that current + bytes could hit. A failed exchange reloads
  // current and the test runs again.
  while (bytes <= cap_ - current) {
    if (held_.compare_exchange_weak(current, current + bytes)) {
      if (const auto refused = refusals_.admit()) {
        log::info(kTarget, "control pre-authentication buffer room recovered",
                  {{"event_kind", "mesh_control_preauth_buffer_limit_recovered"},
                   {"owner", "control_frame_reader"},
                   {"operation", "receive_frame"},
                   {"refused_in_episode", *refused}});
      }
      return true;
    }
  }
  // This is reached only when the room is short, and held_ is left untouched. Only the refusal
  // that opens an episode logs.
  const RefusalEpisodes::Refusal refusal = refusals_.refuse();
  if (refusal.opened) {
    log::warn(kTarget, "control pre-authentication buffer cap reached; closing connections whose frames would pass it",
              {{"event_kind", "mesh_control_preauth_buffer_limit"},
               {"owner", "control_frame_reader"},
               {"operation", "receive_frame"},
               {"failure_class", "preauth_buffer_limit"},
               {"limit_bytes", cap_},
               {"held_bytes", current},
               {"refused_total", refusal.total}});
  }
  return false;
}

void PreAuthBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

}  // namespace trovane::mesh::transport
