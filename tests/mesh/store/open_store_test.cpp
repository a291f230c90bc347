/*
 * Tests that open_control_store creates an LMDB control store with private permissions and seeded
 * metadata, and reconciles the ACL policy against a stored fingerprint, bumping the ACL epoch and
 * batch id only when the policy changed. It also checks that the reconciled policy is published
 * into the request's policy cell only on success. Other cases check what the store refuses:
 * foreign or corrupt files, missing settings, a second process and conflicting join tokens, each
 * leaving what it found in place. raw_metadata, rule_to and join_one build and inspect state. A
 * final suite pins down acl_policy_fingerprint.
 */
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "mesh/store/store_support.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;
using trovane::testing::TempDir;
namespace fs = std::filesystem;

// Collects every Metadata row of the store at `path` into a name-to-bytes map, read through
// edit_raw rather than the ControlStore API, so tests can check the exact bytes written on disk.
std::map<std::string, std::string> raw_metadata(const fs::path& path) {
  std::map<std::string, std::string> out;
  edit_raw(path, [&](Txn& txn) {
    (void)txn.for_each(Table::Metadata, [&](std::string_view k, std::string_view v) {
      out.emplace(k, v);
      return true;
    });
  });
  return out;
}

// A rule from node "a" to the node `to` over TCP.
acl::AclRule rule_to(std::string to) {
  acl::AclRule r;
  r.from = {{acl::AclPrincipal::Kind::Node, "a"}};
  acl::AclDestination d;
  d.name = std::move(to);
  r.to = {d};
  r.protocols.values = {acl::AclProtocol::Tcp};
  return r;
}

void join_one(ControlStore& store, std::uint8_t seed, std::string name) {
  StaticJoinTokenMap tokens{{hash_join_token("t"), StaticJoinTokenPolicy{{}, {}, true, 0}}};
  auto node = test_node(seed);
  auto r = store.first_join(hash_join_token("t"), node.id, 1000, tokens, Ipv4Network{10u << 24, 24},
                            join_request(node, std::move(name)));
  ASSERT_TRUE(r) << r.error().message();
}

// The store path sits two directory levels below the temp dir, so the open must create "state" and
// "nested" itself.
TEST(OpenControlStore, CreatesPrivateStoreWithInitialMetadata) {
  TempDir tmp;
  fs::path path = tmp.path() / "state" / "nested" / "mesh-control.lmdb";
  auto request = open_request(path);
  request.acl_policy.rules = {rule_to("db")};
  {
    auto opened = open_or_fail(request);
    ASSERT_TRUE(opened.store);
    // A fresh store starts the peer map epoch, ACL policy epoch and snapshot batch id all at 1.
    EXPECT_EQ(*opened.store->read_epochs(), (StoreEpochs{1, 1, 1}));
    // No fingerprint was stored before, so it counts as changed, yet with no nodes joined the
    // epoch is not bumped.
    EXPECT_TRUE(opened.acl.acl_fingerprint_changed);
    EXPECT_FALSE(opened.acl.acl_epoch_bumped);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits: both created directories must be owner-only,
  // and the store file owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto meta = raw_metadata(path);
  // Seven keys: schema version, control node id and public key, the three counters and the policy
  // fingerprint.
  EXPECT_EQ(meta.size(), 7u);
  // Schema version 1 as a four-byte big-endian u32.
  EXPECT_EQ(meta["schema_version"], std::string("\0\0\0\1", 4));
  EXPECT_EQ(meta["control_node_id"], bytes_of(control_identity().id));
  EXPECT_EQ(meta["control_public_key"], bytes_of(control_identity().public_key));
  for (auto key : {"last_peer_map_epoch", "last_acl_policy_epoch", "last_snapshot_batch_id"}) {
    EXPECT_EQ(meta[key], encode_u64_be(1)) << key;
  }
  EXPECT_EQ(meta["last_acl_policy_fingerprint"],
            bytes_of(acl_policy_fingerprint("mesh.test", request.acl_policy)));
}

TEST(OpenControlStore, PublishesTheReconciledPolicy) {
  TempDir tmp;
  auto request = open_request(tmp.path() / "s.lmdb");
  request.acl_policy.groups = {{"ops", {"a"}}};
  request.acl_policy.rules = {rule_to("db")};
  request.acl_policy_cell = std::make_shared<acl::AclPolicyCell>();
  // The cell starts with an empty policy, so any rules seen later were published by the open.
  auto before = request.acl_policy_cell->load();
  EXPECT_TRUE(before->rules.empty());
  {
    auto opened = open_or_fail(request);
    EXPECT_EQ(*request.acl_policy_cell->load(), request.acl_policy);
  }
  // A refused store publishes nothing.
  auto other = open_request(tmp.path() / "s.lmdb");
  // A different control node id makes the open refuse the existing store before any policy is
  // published.
  other.control_node_id = test_node(0x77).id;
  other.acl_policy_cell = std::make_shared<acl::AclPolicyCell>();
  ASSERT_FALSE(open_control_store(other));
  EXPECT_TRUE(other.acl_policy_cell->load()->rules.empty());
  // Nor does a reconciliation that fails, and the counters stay.
  edit_raw(*request.control_state_path, [](Txn& txn) {
    // 31 bytes, one short of the 32 the reconcile requires, so the next open fails inside
    // reconciliation.
    ASSERT_TRUE(txn.put(Table::Metadata, meta::kLastAclPolicyFingerprint, std::string(31, 'f')));
  });
  request.acl_policy_cell = std::make_shared<acl::AclPolicyCell>();
  // The policy also differs from the stored one, so a successful reconcile would have bumped the
  // counters.
  request.acl_policy.rules.push_back(rule_to("web"));
  auto refused = open_control_store(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ControlStore ACL policy reconcile at " + request.control_state_path->string() +
                ": state corrupted: last_acl_policy_fingerprint must be exactly 32 bytes");
  EXPECT_TRUE(request.acl_policy_cell->load()->rules.empty());
  // Restoring the original rules and deleting the fingerprint leaves the store with no nodes, so
  // the reopen sees a missing fingerprint and still leaves all counters at 1.
  request.acl_policy.rules.pop_back();
  edit_raw(*request.control_state_path, [](Txn& txn) {
    ASSERT_TRUE(txn.del(Table::Metadata, meta::kLastAclPolicyFingerprint));
  });
  EXPECT_EQ(*open_or_fail(request).store->read_epochs(), (StoreEpochs{1, 1, 1}));
}

// One join, then a reopen with the same policy, must leave the store file byte for byte as it was.
TEST(OpenControlStore, UnchangedRestartWritesNothing) {
  TempDir tmp;
  fs::path path = tmp.path() / "mesh-control.lmdb";
  auto request = open_request(path);
  request.acl_policy.groups = {{"ops", {"a", "b"}}};
  request.acl_policy.rules = {rule_to("db")};
  {
    auto opened = open_or_fail(request);
    join_one(*opened.store, 1, "node-a");
  }
  std::string before = read_file(path);
  {
    auto opened = open_or_fail(request);
    EXPECT_FALSE(opened.acl.acl_fingerprint_changed);
    EXPECT_FALSE(opened.acl.acl_epoch_bumped);
    // The join raised the peer map epoch and the batch id to 2, while the ACL epoch stayed at 1.
    EXPECT_EQ(*opened.store->read_epochs(), (StoreEpochs{2, 1, 2}));
  }
  EXPECT_EQ(read_file(path), before);
}

// Each case changes one part of what the fingerprint covers, including the mesh domain, and must
// bump only the ACL epoch and batch id, each by exactly one.
TEST(OpenControlStore, ChangedAclPolicyBumpsAclEpochAndBatchByOne) {
  struct Case {
    std::string name;
    std::function<void(OpenStoreRequest&)> change;
  };
  const Case cases[] = {
      {"rule added", [](auto& r) { r.acl_policy.rules.push_back(rule_to("web")); }},
      {"rule changed", [](auto& r) { r.acl_policy.rules[0].to[0].port = 443; }},
      {"group member added", [](auto& r) { r.acl_policy.groups[0].members.push_back("c"); }},
      {"group added", [](auto& r) { r.acl_policy.groups.push_back({"qa", {}}); }},
      {"domain changed", [](auto& r) { r.mesh_domain = "other.test"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temp dir, so no case sees a store left by another.
    TempDir tmp;
    auto request = open_request(tmp.path() / "s.lmdb");
    request.acl_policy.groups = {{"ops", {"a", "b"}}};
    request.acl_policy.rules = {rule_to("db")};
    StoreEpochs before;
    {
      auto opened = open_or_fail(request);
      join_one(*opened.store, 1, "node-a");
      before = *opened.store->read_epochs();
    }
    // The change is applied between the two opens, so only the second open sees a policy differing
    // from the stored fingerprint.
    c.change(request);
    auto opened = open_or_fail(request);
    EXPECT_TRUE(opened.acl.acl_fingerprint_changed);
    EXPECT_TRUE(opened.acl.acl_epoch_bumped);
    auto after = *opened.store->read_epochs();
    EXPECT_EQ(after.last_peer_map_epoch, before.last_peer_map_epoch);
    EXPECT_EQ(after.last_acl_policy_epoch, before.last_acl_policy_epoch + 1);
    EXPECT_EQ(after.last_snapshot_batch_id, before.last_snapshot_batch_id + 1);
    EXPECT_EQ(opened.acl.acl_epoch, after.last_acl_policy_epoch);
    EXPECT_EQ(opened.acl.snapshot_batch_id, after.last_snapshot_batch_id);
  }
}

// With the stored fingerprint deleted and one node joined, the ACL epoch moves from 1 to 2 only
// when the policy has rules; an empty policy just records the fingerprint again.
TEST(OpenControlStore, MissingFingerprintBumpsOnlyWithRulesAndNodes) {
  struct Case {
    std::vector<acl::AclRule> rules;
    bool bumped;
  };
  for (const auto& c : {Case{{}, false}, Case{{rule_to("db")}, true}}) {
    // Traced by rule count, 0 or 1, to tell the two cases apart.
    SCOPED_TRACE(c.rules.size());
    TempDir tmp;
    auto request = open_request(tmp.path() / "s.lmdb");
    request.acl_policy.rules = c.rules;
    {
      auto opened = open_or_fail(request);
      join_one(*opened.store, 1, "node-a");
    }
    edit_raw(*request.control_state_path, [](Txn& txn) {
      ASSERT_TRUE(*txn.del(Table::Metadata, meta::kLastAclPolicyFingerprint));
    });
    auto opened = open_or_fail(request);
    EXPECT_TRUE(opened.acl.acl_fingerprint_changed);
    EXPECT_EQ(opened.acl.acl_epoch_bumped, c.bumped);
    EXPECT_EQ(opened.store->read_epochs()->last_acl_policy_epoch, c.bumped ? 2u : 1u);
  }
}

// Each case leaves something at the path that is not this control store, or a store with one bad
// metadata row, and checks the exact refusal message and that the path still exists afterwards.
TEST(OpenControlStore, RefusesWhatIsNotItsStoreAndLeavesItUnchanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // leaves something at the path
    std::function<void(OpenStoreRequest&)> change;
    std::string error;  // after "ControlStore open at <path>: "
  };
  // Builds a valid store with the default request, closes it, then applies `edit` to its raw
  // tables when one is given.
  auto store_then = [](std::function<void(Txn&)> edit) {
    return [edit](const fs::path& p) {
      { open_or_fail(open_request(p)); }
      if (edit) edit_raw(p, edit);
    };
  };
  auto put_meta = [](std::string_view key, std::string value) {
    return [key, value](Txn& txn) { ASSERT_TRUE(txn.put(Table::Metadata, key, value)); };
  };
  // A database of the same engine kept by some other program.
  auto foreign_database = [](const fs::path& p) {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_maxdbs(env, 4), 0);
    ASSERT_EQ(mdb_env_open(env, p.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "accounts", MDB_CREATE, &dbi), 0);
    std::string key = "alice", value = "42";
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  };
  // The "{}" in an expected message stands for the path under test and is filled in by the loop.
  const Case cases[] = {
      {"text file", [](const fs::path& p) { std::ofstream(p) << "hello"; }, nullptr,
       "context: prepare control state {}"},
      {"another program's database", foreign_database, nullptr,
       "state corrupted: database holds table `accounts`, which is not a control store table"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, nullptr,
       "context: prepare control state {}"},
      {"other identity", store_then(nullptr),
       [](auto& r) {
         r.control_node_id = test_node(0x77).id;
         r.control_public_key = test_node(0x77).public_key;
       },
       "control identity changed: stored NodeId hex prefix `" +
           hex_prefix(control_identity().id.bytes, 4) + "` does not match current identity prefix `" +
           hex_prefix(test_node(0x77).id.bytes, 4) +
           "` \u2014 restoring control state requires the matching mesh-identity.key (\u00a76.5.7)"},
      {"schema 2", store_then(put_meta(meta::kSchemaVersion, encode_u32_be(2))), nullptr,
       "state schema mismatch: found 2, expected 1 \u2014 schema upgrades require offline export "
       "\u2192 upgrade \u2192 import migration (\u00a76.5.8)"},
      {"schema of 2 bytes", store_then(put_meta(meta::kSchemaVersion, std::string("\0\1", 2))),
       nullptr, "state corrupted: metadata.schema_version is not u32 BE"},
      {"schema missing", store_then([](Txn& t) { ASSERT_TRUE(t.del(Table::Metadata, meta::kSchemaVersion)); }),
       nullptr, "state corrupted: metadata.schema_version missing on existing state"},
      {"control id missing",
       store_then([](Txn& t) { ASSERT_TRUE(t.del(Table::Metadata, meta::kControlNodeId)); }),
       nullptr, "state corrupted: metadata.control_node_id missing on existing state"},
      {"control id too short",
       store_then(put_meta(meta::kControlNodeId, bytes_of(control_identity().id).substr(0, 31))),
       nullptr, "state corrupted: metadata.control_node_id must be 32 bytes, got 31"},
      {"batch id zero", store_then(put_meta(meta::kLastSnapshotBatchId, encode_u64_be(0))), nullptr,
       "state corrupted: metadata.last_snapshot_batch_id must be >= 1 per \u00a76.5.10 (got 0)"},
      {"epoch of 4 bytes", store_then(put_meta(meta::kLastPeerMapEpoch, encode_u32_be(1))), nullptr,
       "state corrupted: metadata.last_peer_map_epoch is not u64 BE"},
      {"acl epoch missing",
       store_then([](Txn& t) { ASSERT_TRUE(t.del(Table::Metadata, meta::kLastAclPolicyEpoch)); }),
       nullptr, "state corrupted: metadata.last_acl_policy_epoch missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path path = tmp.path() / "mesh-control.lmdb";
    c.make(path);
    // Only a regular file is compared byte for byte afterwards; a directory is just checked to
    // still exist.
    bool is_file = fs::is_regular_file(path);
    std::string before = is_file ? read_file(path) : "";
    auto request = open_request(path);
    if (c.change) c.change(request);
    auto r = open_control_store(request);
    ASSERT_FALSE(r);
    std::string expected = c.error;
    // Replaces the first "{}" with the path, so "context: prepare control state {}" names the file
    // that was refused.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(r.error().message(), "ControlStore open at " + path.string() + ": " + expected);
    ASSERT_TRUE(fs::exists(path));
    if (is_file) {
      EXPECT_EQ(read_file(path), before);
    }
  }
}

// The underlying cause is kept in error.cause, and tells an existing non-database file apart from
// a directory.
TEST(OpenControlStore, PreparationFailuresKeepTheirCause) {
  TempDir tmp;
  fs::path path = tmp.path() / "x.lmdb";
  std::ofstream(path) << "hello";
  auto r = open_control_store(open_request(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.cause, "invalid file path " + path.string() +
                                       ": existing file is not a database and will not be overwritten");
  fs::path dir = tmp.path() / "d.lmdb";
  fs::create_directory(dir);
  r = open_control_store(open_request(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.cause, "invalid file path " + dir.string() + ": expected a regular file");
}

// An empty file is taken as a new store and can be opened again afterwards. A short zero-filled
// file gets past preparation but fails in the engine.
TEST(OpenControlStore, EmptyFileBecomesAStoreAndZeroFilledFileIsLeftToTheEngine) {
  TempDir tmp;
  fs::path empty = tmp.path() / "empty.lmdb";
  std::ofstream(empty).close();
  { EXPECT_TRUE(open_or_fail(open_request(empty)).store); }
  EXPECT_TRUE(open_or_fail(open_request(empty)).store);

  // Twenty zero bytes pass the header check; the engine then refuses a file that short, and the
  // file, which this call did not create, stays.
  fs::path zeros = tmp.path() / "zeros.lmdb";
  std::ofstream(zeros, std::ios::binary) << std::string(20, '\0');
  auto r = open_control_store(open_request(zeros));
  ASSERT_FALSE(r);
  // The failure comes from the database engine, not from preparation.
  EXPECT_EQ(r.error().error.kind, ControlStoreError::Kind::EngineDatabase);
  // The file was there before the call, so it must stay with its twenty zero bytes.
  EXPECT_EQ(read_file(zeros), std::string(20, '\0'));
}

// The engine cannot open its lock file beside the store, so the open fails after the store file
// was created: the file this call created goes again, and what was there before stays.
TEST(OpenControlStore, FailedOpenRemovesOnlyTheFileItCreated) {
  TempDir tmp;
  fs::path path = tmp.path() / "s.lmdb";
  // A directory where LMDB puts its lock file beside the data file makes the engine open fail
  // after the store file was created.
  fs::create_directory(tmp.path() / "s.lmdb-lock");
  auto r = open_control_store(open_request(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.kind, ControlStoreError::Kind::EngineDatabase);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "s.lmdb-lock"));

  // This time the file exists before the call, so the failed open must leave it in place.
  std::ofstream(path).close();
  r = open_control_store(open_request(path));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A relative path with no directory part is resolved against the working directory, which is
// restored afterwards so later tests are not affected.
TEST(OpenControlStore, BareFileNameLivesInTheCurrentDirectory) {
  TempDir tmp;
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  {
    // The store is closed at the end of this scope, before the working directory changes back.
    auto opened = open_control_store(open_request("bare.lmdb"));
    EXPECT_TRUE(opened) << opened.error().message();
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "bare.lmdb"));
}

// Each case clears its named field together with every field checked after it, so the message must
// name the first missing field in check order.
TEST(OpenControlStore, RequiredSettingsInOrder) {
  struct Case {
    std::function<void(OpenStoreRequest&)> change;
    std::string field;
  };
  const Case cases[] = {
      {[](auto& r) { r.control_state_path.reset(); r.control_address_pool.reset(); },
       "control_state_path"},
      {[](auto& r) { r.control_address_pool.reset(); r.mesh_domain.clear(); }, "control_address_pool"},
      {[](auto& r) { r.mesh_domain.clear(); }, "mesh_domain"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto request = open_request(tmp.path() / "s.lmdb");
    c.change(request);
    auto r = open_control_store(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "network config missing required field for role control: " + c.field);
  }
  // No case gets far enough to create the store file.
  EXPECT_FALSE(fs::exists(tmp.path() / "s.lmdb"));
}

// A forked child tries to open the store the parent holds open and sends its result text back
// through a pipe. The parent then checks the lock error and that its own store still accepts a
// join.
TEST(OpenControlStore, SecondProcessIsRefusedAndFirstKeepsWorking) {
  TempDir tmp;
  fs::path path = tmp.path() / "s.lmdb";
  auto opened = open_or_fail(open_request(path));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes the read end and sends its text. _exit ends it without running gtest teardown
  // or static destructors in the copied process.
  if (child == 0) {
    ::close(fds[0]);
    auto r = open_control_store(open_request(path));
    std::string text = r ? "opened" : r.error().message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until EOF. The parent has already closed its write end, so EOF arrives once the child's
  // end is closed at its exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(text, "ControlStore open at " + path.string() +
                      ": lmdb database error: database already open: " + path.string() +
                      " is locked by another process");
  EXPECT_TRUE(fs::exists(path));
  // The refused second open must not disturb the first: a join through it still succeeds and lists
  // one node.
  join_one(*opened.store, 1, "still-working");
  EXPECT_EQ(opened.store->list_nodes()->size(), 1u);
}

// Static join tokens are checked when the store is opened. Besides malformed specs, a token whose
// hash matches another static token, or a dynamic token already stored, is refused.
TEST(OpenControlStore, StaticJoinTokenSetup) {
  struct Case {
    std::string name;
    std::vector<config::MeshJoinToken> tokens;
    std::string error;  // after "ControlStore join token policy setup at <path>: "
  };
  const Case cases[] = {
      {"fine", {static_token("a", {}, {}, 0, false), static_token("b", {"edge", "gateway"}, 3, 0, true)}, ""},
      {"same text twice", {static_token("a", {}, {}, 0, false), static_token("a", {}, {}, 0, true)},
       "join token hash conflict for token hash prefix `" + hex_prefix(hash_join_token("a"), 4) + "`"},
      {"zero uses", {static_token("a", {}, 0, 0, true)}, "join token spec invalid: max_uses must be >= 1 when present"},
      {"bad roles", {static_token("a", {"relay"}, {}, 0, true)},
       "join token spec invalid: unsupported bind_roles combination: [\"relay\"]"},
      {"dynamic token text", {static_token("dyn", {}, {}, 0, true)},
       "join token hash conflict for token hash prefix `" + hex_prefix(hash_join_token("dyn"), 4) +
           "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto request = open_request(tmp.path() / "s.lmdb");
    {
      auto opened = open_or_fail(request);
      // A dynamic token spec with the hash of "dyn" is stored first, so the last case's static
      // token "dyn" collides with it.
      JoinTokenSpecRecord spec;
      spec.token_id = "jc_dyn";
      spec.token_hash = hash_join_token("dyn");
      spec.created_by = "admin";
      spec.bind_roles = {"edge"};
      ASSERT_TRUE(opened.store->insert_join_token_spec(spec));
    }
    request.join_tokens = c.tokens;
    auto r = open_control_store(request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // On success every configured static token is loaded, with no duplicates dropped.
      EXPECT_EQ(r->static_join_tokens->size(), c.tokens.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "ControlStore join token policy setup at " +
                                         request.control_state_path->string() + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace trovane::mesh::store

namespace trovane::mesh::store {
namespace {

// The fingerprint is stable for equal policies, depends on rule order, and frames each name by its
// length.
TEST(AclPolicyFingerprint, FollowsTheCompiledPolicyAndItsOrder) {
  acl::AclPolicy policy;
  policy.groups = {{"ops", {"a", "b"}}};
  policy.rules = {rule_to("db"), rule_to("web")};
  acl::AclPolicy same = policy;
  EXPECT_EQ(acl_policy_fingerprint("m", policy), acl_policy_fingerprint("m", same));
  acl::AclPolicy swapped = policy;
  std::swap(swapped.rules[0], swapped.rules[1]);
  EXPECT_NE(acl_policy_fingerprint("m", policy), acl_policy_fingerprint("m", swapped));
  // Lengths frame every name: moving a byte between domain and group name is a change.
  acl::AclPolicy shifted = policy;
  shifted.groups[0].name = "mops";
  EXPECT_NE(acl_policy_fingerprint("m", policy), acl_policy_fingerprint("", shifted));
}

}  // namespace
}  // namespace trovane::mesh::store
