#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <functional>
#include <string>

#include "mesh/store/store_support.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

constexpr std::uint64_t kFarFuture = 4'000'000'000;

JoinTokenSpecRecord dynamic_spec(std::string id, std::uint64_t expires_at) {
  JoinTokenSpecRecord spec;
  spec.token_id = id;
  spec.token_hash = hash_join_token(id);
  spec.created_by = "admin-token:x";
  spec.expires_at_unix_seconds = expires_at;
  spec.bind_roles = {"edge"};
  return spec;
}

// Raw writes past the store's checks: what a damaged or hand-edited database holds.
void edit(ControlStore& store, const std::function<void(Txn&)>& change) {
  auto written = store.database().write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    change(txn);
    return txn.commit();
  });
  ASSERT_TRUE(written) << written.error().message();
}

// Dynamic tokens straight into the tables: `expired` of them long past, the rest live.
void put_tokens(ControlStore& store, int live, int expired, std::string_view live_prefix,
                std::string_view expired_prefix) {
  edit(store, [&](Txn& txn) {
    auto put = [&](std::string id, std::uint64_t expiry) {
      auto spec = dynamic_spec(id, expiry);
      (void)txn.put(Table::JoinTokenSpecs, id, *encode_join_token_spec_record(spec));
      (void)txn.put(Table::JoinTokenHashIndex, key_of(spec.token_hash), id);
    };
    for (int i = 0; i < live; ++i) put(fmt::format("{}{:03}", live_prefix, i), kFarFuture);
    for (int i = 0; i < expired; ++i) put(fmt::format("{}{:03}", expired_prefix, i), 1000);
  });
}

TEST(RevokeJoinToken, RevokesOnceAndKeepsTheFirstRevocation) {
  StoreFixture f;
  ASSERT_TRUE(f.store().insert_join_token_spec(dynamic_spec("jc_one", kFarFuture)));
  auto first = f.store().revoke_join_token("jc_one", "admin-token:a", "lost laptop", 2000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->revoked_at_unix_seconds, 2000u);
  EXPECT_EQ(first->revoked_by, "admin-token:a");
  EXPECT_EQ(first->revoked_reason, "lost laptop");

  auto again = f.store().revoke_join_token("jc_one", "admin-token:b", "other", 3000);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  auto listed = f.store().list_join_token_specs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *first);
  f.reopen();
  EXPECT_EQ(f.store().list_join_token_specs()->front(), *first);
}

TEST(RevokeJoinToken, RefusesAnUnknownTokenAndACorruptRecord) {
  StoreFixture f;
  JoinTokenSpecRecord broken = dynamic_spec("jc_bad", kFarFuture);
  broken.max_uses = 0;  // breaks a record rule
  edit(f.store(), [&](Txn& txn) {
    (void)txn.put(Table::JoinTokenSpecs, "jc_bad", *encode_join_token_spec_record(broken));
    (void)txn.put(Table::JoinTokenSpecs, "jc_text", "{not json");
  });
  struct Case {
    std::string token_id;
    ControlStoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"jc_nope", ControlStoreError::Kind::JoinTokenNotFound, ""},
      {"jc_bad", ControlStoreError::Kind::StateCorrupted,
       "state corrupted: stored join token `jc_bad` is invalid: max_uses must be >= 1 when present"},
      {"jc_text", ControlStoreError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_id);
    auto r = f.store().revoke_join_token(c.token_id, "admin-token:a", "revoked", 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Nothing was written: the broken record is still unrevoked as stored.
  auto txn = f.store().database().begin_read();
  EXPECT_EQ(**txn->get(Table::JoinTokenSpecs, "jc_bad"), *encode_join_token_spec_record(broken));
}

TEST(CleanupExpiredJoinTokens, ReachesExpiredTokensBehindManyLiveOnes) {
  StoreFixture f;
  put_tokens(f.store(), 70, 20, "jc_a", "jc_z");
  TokenCleanupCursor cursor;
  const std::uint64_t now = 1'700'000'000;
  auto first = f.store().cleanup_expired_join_tokens(now, cursor);
  EXPECT_EQ(first.scanned, 64u);
  EXPECT_EQ(first.deleted, 0u);
  EXPECT_TRUE(first.has_more);
  auto second = f.store().cleanup_expired_join_tokens(now, cursor);
  EXPECT_EQ(second.deleted, 16u);
  EXPECT_TRUE(second.has_more);
  auto third = f.store().cleanup_expired_join_tokens(now, cursor);
  EXPECT_EQ(third.deleted, 4u);
  EXPECT_FALSE(third.has_more);
  EXPECT_EQ(f.store().list_join_token_specs()->size(), 70u);
  // The walk wrapped around: the next batch starts at the first key again.
  EXPECT_EQ(f.store().cleanup_expired_join_tokens(now, cursor).scanned, 64u);
}

TEST(CleanupExpiredJoinTokens, KeepsATokenUntilTheRetentionHasPassed) {
  StoreFixture f;
  put_tokens(f.store(), 0, 1, "jc_a", "jc_z");  // expires at 1000
  TokenCleanupCursor cursor;
  EXPECT_EQ(f.store().cleanup_expired_join_tokens(1000 + 604799, cursor).deleted, 0u);
  EXPECT_EQ(f.store().cleanup_expired_join_tokens(1000 + 604800, cursor).deleted, 1u);
  auto txn = f.store().database().begin_read();
  EXPECT_FALSE(*txn->get(Table::JoinTokenHashIndex, key_of(hash_join_token("jc_z000"))));
}

// A batch whose store write fails deletes nothing of its batch, reports the failure once at WARN
// under the Admin API's join-code target, and leaves the cursor where it was: the next batch that
// can write takes the same tokens.
TEST(CleanupExpiredJoinTokens, AFailedBatchDeletesNothingAndIsReportedAsAStoreError) {
  StoreFixture f;
  put_tokens(f.store(), 1, 2, "jc_a", "jc_z");
  trovane::testing::CapturedLog log;
  TokenCleanupCursor cursor;
  cursor.set_position("jc_a000");  // where an earlier batch stopped
  const std::uint64_t now = 1'700'000'000;
  // A write begun on an async worker is refused: the store failure a test can bring about without
  // damaging the database.
  runtime::Runtime rt(1, 1);
  const auto refused = rt.block_on([](ControlStore& store, TokenCleanupCursor& cursor,
                                      std::uint64_t now) -> boost::asio::awaitable<TokenCleanupOutcome> {
    co_return store.cleanup_expired_join_tokens(now, cursor);
  }(f.store(), cursor, now));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.deleted, 0u);
  EXPECT_EQ(cursor.position(), "jc_a000");
  const auto failed =
      log.expect_event({"WARN", "trovane_core::admin::mesh::join_codes", "dynamic join token cleanup failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["event_kind"], "mesh_dynamic_token_cleanup_failure");
  EXPECT_EQ(failed[0]["owner"], "mesh_admin");
  EXPECT_EQ(failed[0]["operation"], "cleanup_expired_dynamic_tokens");
  EXPECT_EQ(failed[0]["failure_class"], "store_error");
  EXPECT_EQ(failed[0]["error"], refused.error->message());
  EXPECT_EQ(log.lines().size(), 1u);
  {
    auto txn = f.store().database().begin_read();
    EXPECT_TRUE(*txn->get(Table::JoinTokenSpecs, "jc_z000"));
    EXPECT_TRUE(*txn->get(Table::JoinTokenSpecs, "jc_z001"));
  }

  auto out = f.store().cleanup_expired_join_tokens(now, cursor);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.deleted, 2u);
}

// Deliberate: an unreadable record (bad JSON, or no hash-index entry) does not fail the whole batch
// and so block every later cleanup; it is skipped, reported once, and the readable rest is cleaned.
TEST(CleanupExpiredJoinTokens, SkipsAnUnreadableRecordReportsItOnceAndCleansTheRest) {
  StoreFixture f;
  put_tokens(f.store(), 0, 3, "jc_a", "jc_z");
  edit(f.store(), [](Txn& txn) {
    (void)txn.put(Table::JoinTokenSpecs, "jc_m_broken", "{not json");
    (void)txn.del(Table::JoinTokenHashIndex, key_of(hash_join_token("jc_z001")));
  });
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  TokenCleanupCursor cursor;
  const std::uint64_t now = 1'700'000'000;
  auto out = f.store().cleanup_expired_join_tokens(now, cursor);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.deleted, 2u);
  EXPECT_EQ(out.skipped_corrupt, 2u);
  f.store().cleanup_expired_join_tokens(now, cursor);
  // Operators filter the cleanup's reports under the Admin API's join-code target.
  const auto skipped = log.expect_event(
      {"WARN", "trovane_core::admin::mesh::join_codes", "dynamic join token cleanup skipped an unreadable record"});
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& fields : skipped) EXPECT_EQ(fields["failure_class"], "store_corrupt_record");
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line["level"] == "WARN";
  EXPECT_EQ(warnings, skipped.size()) << "the skips are the only warnings: neither batch failed";
  const auto batches = log.expect_event(
      {"DEBUG", "trovane_core::admin::mesh::join_codes", "dynamic join token cleanup batch completed"});
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0]["deleted"], 2);
  auto txn = f.store().database().begin_read();
  EXPECT_FALSE(*txn->get(Table::JoinTokenSpecs, "jc_z000"));
  EXPECT_TRUE(*txn->get(Table::JoinTokenSpecs, "jc_z001"));
  EXPECT_FALSE(*txn->get(Table::JoinTokenSpecs, "jc_z002"));
}

}  // namespace
}  // namespace trovane::mesh::store
