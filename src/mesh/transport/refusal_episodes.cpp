/*
 * Counts refusals and tracks episodes with atomics, so concurrent callers need no lock.
 */
#include "mesh/transport/refusal_episodes.hpp"

namespace trovane::mesh::transport {

RefusalEpisodes::Refusal RefusalEpisodes::refuse() {
  const std::uint64_t total = total_.fetch_add(1) + 1;
  if (refusing_.exchange(true)) return {total, false};
  // Stores the count from before this refusal: an episode opened at total 5 keeps 4, and an
  // admission at total 7 then reports 3.
  episode_start_total_.store(total - 1);
  return {total, true};
}

std::optional<std::uint64_t> RefusalEpisodes::admit() {
  // Admissions far outnumber episodes: the common case only reads.
  if (!refusing_.load(std::memory_order_relaxed) || !refusing_.exchange(false)) return std::nullopt;
  return total_.load() - episode_start_total_.load();
}

}  // namespace trovane::mesh::transport
