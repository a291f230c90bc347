#pragma once

// Refusals of a limit, counted in episodes: an episode opens with the first refusal after an
// admission and ends with the next admission. A limit under pressure refuses many times a second,
// so its owner logs when an episode opens and when it ends, never each refusal.

#include <atomic>
#include <cstdint>
#include <optional>

namespace trovane::mesh::transport {

class RefusalEpisodes {
 public:
  struct Refusal {
    std::uint64_t total = 0;  // refusals so far, this one included
    bool opened = false;      // this one opened an episode
  };

  // Counts one refusal.
  Refusal refuse();
  // Counts an admission: the refusals of the episode it ends, nothing when none was open.
  std::optional<std::uint64_t> admit();

  std::uint64_t total() const { return total_.load(); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> episode_start_total_{0};
};

}  // namespace trovane::mesh::transport
