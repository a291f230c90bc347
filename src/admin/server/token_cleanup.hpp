#pragma once

// Removal of dynamic join tokens whose expiry lies at least seven days in the past, in small
// batches: one batch runs before every join-code issue and every token listing. A cursor carries
// each batch on where the previous one stopped, so expired tokens that sort after many live ones
// are reached too; a record that cannot be read is skipped (and reported once) instead of
// blocking the cleanup of every other.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mesh/store/control_store.hpp"

namespace trovane::admin::server {

class TokenCleanupCursor {
 public:
  std::string position() const;
  void set_position(std::string key);
  // True the first time a key is reported corrupt; later batches skip it quietly.
  bool first_report(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::string after_;  // the last key examined; empty: start at the first key
  std::set<std::string> reported_;
};

struct TokenCleanupLimits {
  std::uint64_t retention_secs = 604800;
  std::size_t max_examined = 64;
  std::size_t max_deleted = 16;
};

struct TokenCleanupOutcome {
  std::size_t scanned = 0;
  std::size_t deleted = 0;
  std::size_t skipped_corrupt = 0;
  bool has_more = false;
  std::optional<mesh::store::ControlStoreError> error;  // nothing of the batch took effect
};

// One batch, in one write transaction; blocking (run it on the blocking pool). Logs its own
// outcome; callers carry on whatever it returns.
TokenCleanupOutcome cleanup_dynamic_join_tokens(mesh::store::ControlStore& store, std::uint64_t now,
                                                TokenCleanupCursor& cursor, const TokenCleanupLimits& limits = {});

}  // namespace trovane::admin::server
