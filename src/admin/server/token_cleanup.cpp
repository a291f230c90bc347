/*
 * Runs one bounded batch of removing expired dynamic join tokens inside a single write
 * transaction. The walk over the spec table resumes after the cursor's saved key. It skips records
 * that fail to decode or validate, and records whose hash-index entry is missing or wrong.
 * Deletions are collected and applied after the walk. The cursor moves only when the transaction
 * commits, and a mutex guards it so that batches can share it.
 */
#include "admin/server/token_cleanup.hpp"

#include <fmt/format.h>

#include <vector>

#include "commons/text.hpp"
#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace log = runtime::log;
namespace store = mesh::store;
using store::ControlStoreError;
using store::Table;

namespace {

constexpr std::string_view kTarget = "trovane_core::admin::mesh::join_codes";

// A token to delete: its spec key and its hash-index key, so that both rows go.
struct Candidate {
  std::string token_id;
  std::string hash_key;
};

struct Corrupt {
  std::string key;
  std::string error;
};

struct BatchPlan {
  std::size_t scanned = 0;
  bool has_more = false;
  std::string last_key;
  std::vector<Candidate> deletes;
  std::vector<Corrupt> corrupt;
};

// Why a record cannot take part in the cleanup, or nothing when it can.
std::optional<std::string> record_fault(std::string_view key, const std::expected<store::JoinTokenSpecRecord, ControlStoreError>& spec) {
  // The checks run in order: decode failure, then a key that differs from the record's token_id,
  // then field validation.
  if (!spec) return spec.error().message();
  if (spec->token_id != key) {
    return ControlStoreError::corrupted(
               fmt::format("join_token_specs key `{}` does not match record.token_id `{}`", key, spec->token_id))
        .message();
  }
  if (auto ok = store::validate_join_token_spec(*spec); !ok) return ok.error().message();
  return std::nullopt;
}

}  // namespace

std::string TokenCleanupCursor::position() const {
  std::lock_guard lock(mutex_);
  return after_;
}

void TokenCleanupCursor::set_position(std::string key) {
  std::lock_guard lock(mutex_);
  after_ = std::move(key);
}

bool TokenCleanupCursor::first_report(const std::string& key) {
  std::lock_guard lock(mutex_);
  // insert's second member is true only when the key was not yet in the set; the set is never
  // cleared.
  return reported_.insert(key).second;
}

TokenCleanupOutcome cleanup_dynamic_join_tokens(store::ControlStore& control_store, std::uint64_t now,
                                                TokenCleanupCursor& cursor, const TokenCleanupLimits& limits) {
  // For now 1000000 and the default retention 604800 the cutoff is 395200; a now below the
  // retention gives 0 instead of wrapping.
  const std::uint64_t cutoff = now >= limits.retention_secs ? now - limits.retention_secs : 0;
  const std::string after = cursor.position();
  BatchPlan plan;
  auto written = control_store.database().write([&](store::Txn& txn) -> std::expected<void, ControlStoreError> {
    // Reset at the start of the callback so the plan holds only what this run of it found.
    plan = BatchPlan{};
    std::optional<ControlStoreError> failure;
    auto walked = txn.for_each(Table::JoinTokenSpecs, [&](std::string_view key, std::string_view value) {
      if (!after.empty() && key <= after) return true;
      // The limit is tested before counting, so has_more is set only when a key beyond the 64th
      // (by default) exists; with exactly 64 left the batch ends with has_more false.
      if (plan.scanned == limits.max_examined) {
        plan.has_more = true;
        return false;
      }
      ++plan.scanned;
      // Corrupt and kept records count as scanned too, and last_key moves past them.
      plan.last_key = std::string(key);
      auto spec = store::decode_join_token_spec_record(value);
      if (auto fault = record_fault(key, spec)) {
        plan.corrupt.push_back({std::string(key), std::move(*fault)});
        return true;
      }
      // An expiry of 0, or one after the cutoff, keeps the token.
      if (spec->expires_at_unix_seconds == 0 || spec->expires_at_unix_seconds > cutoff) return true;
      auto indexed = txn.get(Table::JoinTokenHashIndex, store::key_of(spec->token_hash));
      // The callback can only return a bool, so a store error is kept in failure and the walk is
      // stopped.
      if (!indexed) {
        failure = indexed.error();
        return false;
      }
      // A missing index entry, or one pointing at another key, is reported as corrupt and the spec
      // stays in place.
      if (!*indexed || **indexed != key) {
        std::string detail = !*indexed ? fmt::format("join_token_hash_index missing for dynamic token `{}`", key)
                                       : fmt::format("join_token_hash_index for `{}` points to `{}`", key, **indexed);
        plan.corrupt.push_back({std::string(key), ControlStoreError::corrupted(std::move(detail)).message()});
        return true;
      }
      plan.deletes.push_back({std::string(key), std::string(store::key_of(spec->token_hash))});
      // Reaching the delete limit sets has_more even when no keys remain; the next batch then
      // resumes after this key and may find nothing.
      if (plan.deletes.size() == limits.max_deleted) {
        plan.has_more = true;
        return false;
      }
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (failure) return std::unexpected(*failure);
    // Deletions run after the walk in the same transaction, so an error here or in commit leaves
    // nothing removed.
    for (const auto& d : plan.deletes) {
      if (auto r = txn.del(Table::JoinTokenSpecs, d.token_id); !r) return std::unexpected(r.error());
      if (auto r = txn.del(Table::JoinTokenHashIndex, d.hash_key); !r) return std::unexpected(r.error());
    }
    return txn.commit();
  });

  TokenCleanupOutcome out;
  // A failed transaction leaves the cursor where it was, so the next batch retries the same range.
  if (!written) {
    out.error = written.error();
    log::warn(kTarget, "dynamic join token cleanup failed",
              {{"event_kind", "mesh_dynamic_token_cleanup_failure"},
               {"owner", "mesh_admin"},
               {"operation", "cleanup_expired_dynamic_tokens"},
               {"failure_class", "store_error"},
               {"error", written.error().message()}});
    return out;
  }
  out.scanned = plan.scanned;
  out.deleted = plan.deletes.size();
  out.skipped_corrupt = plan.corrupt.size();
  out.has_more = plan.has_more;
  // The walk ended at the table's end: the next batch starts at the first key again.
  cursor.set_position(plan.has_more ? plan.last_key : std::string());
  for (const auto& c : plan.corrupt) {
    // Each corrupt key is logged once per cursor, but skipped_corrupt counts it again in every
    // batch.
    if (!cursor.first_report(c.key)) continue;
    log::warn(kTarget, "dynamic join token cleanup skipped an unreadable record",
              {{"event_kind", "mesh_dynamic_token_cleanup_failure"},
               {"owner", "mesh_admin"},
               {"operation", "cleanup_expired_dynamic_tokens"},
               {"failure_class", "store_corrupt_record"},
               {"token_id", commons::debug_escape(c.key)},
               {"error", c.error}});
  }
  if (out.deleted > 0 || out.has_more) {
    log::debug(kTarget, "dynamic join token cleanup batch completed",
               {{"scanned", out.scanned}, {"deleted", out.deleted}, {"has_more", out.has_more}});
  }
  return out;
}

}  // namespace trovane::admin::server
