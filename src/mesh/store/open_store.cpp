/*
 * Opens the control store in stages, each stopping at its first error: the request's required
 * fields, the file and its directory, the database, table and metadata setup or checks, and the
 * integrity scan. These are followed by the ACL policy reconcile and the static join token map.
 * prepare_file refuses an existing file whose header is neither all zero nor the engine's, and
 * creates a missing one. When the database open, the setup or the integrity scan fails, the
 * database is closed first; then a file this call created, and a lock file that was not there
 * before, are removed.
 */
#include "mesh/store/open_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commons/storage/managed_file.hpp"
#include "mesh/store/integrity.hpp"
#include "mesh/store/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::store {

namespace {

using Kind = ControlStoreError::Kind;
using Err = ControlStoreError;
namespace fs = std::filesystem;

// LMDB's first meta page: page number 0, the meta flag, then the meta magic and data version.
constexpr std::size_t kHeaderBytes = 24;
constexpr std::uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr std::uint16_t kLmdbMetaPageFlag = 0x08;

using commons::storage::ManagedFileError;

ManagedFileError io_failure(std::string_view operation, const fs::path& path, int err) {
  return ManagedFileError::io_errno(operation, path, err);
}
ManagedFileError invalid_path(const fs::path& path, std::string_view reason) {
  return ManagedFileError::invalid_path(path, reason);
}

// Requires the first 8 bytes to be zero, the flag bit set in the 16-bit field at offset 10, and
// the 32-bit magic at offset 16. memcpy reads both fields in host byte order.
bool is_engine_header(const std::uint8_t* h) {
  for (int i = 0; i < 8; ++i) {
    if (h[i] != 0) return false;
  }
  std::uint16_t flags;
  std::uint32_t magic;
  std::memcpy(&flags, h + 10, sizeof flags);
  std::memcpy(&magic, h + 16, sizeof magic);
  return (flags & kLmdbMetaPageFlag) != 0 && magic == kLmdbMagic;
}

// parent is the directory to sync and clean up in; created tells a failed open whether it may
// delete the file.
struct Prepared {
  fs::path parent;
  bool created = false;
};

// Stage 2: the directory, the refusal of a file that is not a store, the creation of a new one.
std::expected<Prepared, ManagedFileError> prepare_file(const fs::path& path) {
  Prepared out;
  // A path with no file name part, such as an empty one, "/" or one ending in a separator, cannot
  // name a store file.
  if (path.empty() || !path.has_filename() || path == path.root_path()) {
    return std::unexpected(invalid_path(path, "path has no parent directory"));
  }
  out.parent = path.parent_path();
  // A bare file name has an empty parent_path, which stands for the working directory.
  if (out.parent.empty()) out.parent = ".";
  if (auto ok = commons::storage::ensure_managed_dir(out.parent); !ok) return std::unexpected(ok.error());

  struct stat st {};
  // An existing file is only read here, never written: up to 24 header bytes are read, retrying on
  // EINTR and after short reads.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_path(path, "expected a regular file"));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure("read database header", path, errno));
    std::uint8_t header[kHeaderBytes];
    std::size_t got = 0;
    while (got < kHeaderBytes) {
      ssize_t n = ::read(fd, header + got, kHeaderBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(io_failure("read database header", path, err));
      }
      // End of file stops the loop early, so a file shorter than 24 bytes leaves got below 24.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The all-zero test covers only the got bytes read. An empty file (got 0) and a 10-byte
    // zero-filled file both pass. A file with any nonzero byte must be at least 24 bytes and match
    // the engine header.
    bool all_zero = std::all_of(header, header + got, [](std::uint8_t b) { return b == 0; });
    if (!(all_zero || (got == kHeaderBytes && is_engine_header(header)))) {
      return std::unexpected(
          invalid_path(path, "existing file is not a database and will not be overwritten"));
    }
    // created stays false, so a later failure leaves this existing file in place.
    return out;
  }
  // Any stat failure other than absence is reported rather than treated as a new store.
  if (errno != ENOENT) return std::unexpected(io_failure("stat database file", path, errno));

  // O_EXCL makes creation fail if a file appeared after the stat instead of opening it; mode 0600
  // leaves it to the owner alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_failure("create file", path, errno));
  int rc;
  do {
    // The new empty file, then its directory entry, are synced before the database opens it.
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(io_failure("sync new database file", path, err));
  }
  if (auto ok = commons::storage::sync_parent_dir(out.parent); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  ::close(fd);
  out.created = true;
  return out;
}

// Best effort: a store file this call created goes again when a later step fails.
void remove_created(const fs::path& path, const fs::path& parent, bool lock_file_was_there) {
  // lstat lets a symlink itself be unlinked, never its target; directories and other file types
  // are left alone.
  auto unlink_if_file = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(p.c_str());
  };
  unlink_if_file(path);
  // The lock file is removed only if it was absent before this open, so one found beforehand
  // stays.
  if (!lock_file_was_there) unlink_if_file(fs::path(path.string() + "-lock"));
  (void)commons::storage::sync_parent_dir(parent);
}

// A name as it can be shown in one line of text: bytes outside printable ASCII as \xNN.
std::string printable(std::string_view name) {
  // Example: "a\nb" becomes a\x0ab. Every byte from 0x7f up, UTF-8 included, is escaped on its
  // own.
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Empty comes back through the return, a read error through failure; on error the return is false,
// so callers must test failure first.
bool is_table_empty(Txn& txn, Table t, std::optional<Err>& failure) {
  auto first = txn.first(t);
  if (!first) {
    failure = first.error();
    return false;
  }
  return !first->has_value();
}

// Stage 3: tables, then the metadata of a new store or the checks of an existing one.
std::expected<void, Err> init_or_check(Database& db, const OpenStoreRequest& request) {
  // One write transaction covers the foreign table check, table opening, and either a new store's
  // metadata or an existing store's checks; each success path ends in commit.
  return db.write([&](Txn& txn) -> std::expected<void, Err> {
    // Another program's database is not taken over: nothing is created in it.
    auto foreign = db.first_foreign_table(txn);
    if (!foreign) return std::unexpected(foreign.error());
    if (*foreign) {
      return std::unexpected(Err::corrupted(fmt::format(
          "database holds table `{}`, which is not a control store table", printable(**foreign))));
    }
    if (auto ok = db.open_tables(txn); !ok) return ok;
    auto version = txn.get(Table::Metadata, meta::kSchemaVersion);
    if (!version) return std::unexpected(version.error());
    if (!*version) {
      // Only a store with nothing in it is new. Metadata without its schema version, or data
      // without metadata, is damage: taking it over would reset the epochs and adopt whatever
      // identity left it there.
      static constexpr Table kAll[] = {Table::Metadata,   Table::Nodes,          Table::IpIndex,
                                       Table::NameIndex,  Table::TokenUsage,     Table::JoinTokenSpecs,
                                       Table::JoinTokenHashIndex};
      // All seven tables, Metadata included, must be empty; one entry anywhere makes this damage
      // rather than a new store.
      for (Table t : kAll) {
        std::optional<Err> failure;
        bool empty = is_table_empty(txn, t, failure);
        if (failure) return std::unexpected(*failure);
        if (!empty) {
          return std::unexpected(Err::corrupted("metadata.schema_version missing on existing state"));
        }
      }
      // The control node id and public key are stored as 32 raw bytes each; numbers are stored
      // big-endian.
      const std::string_view id_view = key_of(request.control_node_id);
      auto pk_view =
          std::string_view(reinterpret_cast<const char*>(request.control_public_key.data()), 32);
      // Both epochs and the batch id start at 1, the least value require_metadata_counter accepts
      // when the store is opened again.
      const std::pair<std::string_view, std::string> values[] = {
          {meta::kSchemaVersion, encode_u32_be(kSchemaVersion)},
          {meta::kControlNodeId, std::string(id_view)},
          {meta::kControlPublicKey, std::string(pk_view)},
          {meta::kLastPeerMapEpoch, encode_u64_be(1)},
          {meta::kLastAclPolicyEpoch, encode_u64_be(1)},
          {meta::kLastSnapshotBatchId, encode_u64_be(1)},
      };
      for (const auto& [key, value] : values) {
        if (auto ok = txn.put(Table::Metadata, key, value); !ok) return ok;
      }
      return txn.commit();
    }
    // The schema version must be 4 bytes and equal kSchemaVersion; any other value, lower or
    // higher, is a schema_mismatch error.
    if ((*version)->size() != 4) {
      return std::unexpected(Err::corrupted("metadata.schema_version is not u32 BE"));
    }
    std::uint32_t found =
        decode_u32_be(std::span(reinterpret_cast<const std::uint8_t*>((*version)->data()), 4));
    if (found != kSchemaVersion) return std::unexpected(Err::schema_mismatch(found, kSchemaVersion));
    auto stored_id = txn.get(Table::Metadata, meta::kControlNodeId);
    if (!stored_id) return std::unexpected(stored_id.error());
    if (!*stored_id) {
      return std::unexpected(Err::corrupted("metadata.control_node_id missing on existing state"));
    }
    // A value of the wrong length cannot be anyone's identity: it is damage, not a different key.
    if ((*stored_id)->size() != 32) {
      return std::unexpected(Err::corrupted(fmt::format(
          "metadata.control_node_id must be 32 bytes, got {}", (*stored_id)->size())));
    }
    // Compared as raw bytes with this request's node id; a different id is identity_changed,
    // reported with short hex forms of both ids.
    const std::string_view current = key_of(request.control_node_id);
    if (**stored_id != current) {
      return std::unexpected(Err::identity_changed(
          hex_prefix(std::span(reinterpret_cast<const std::uint8_t*>((*stored_id)->data()), 32), 4),
          node_id_short_hex(request.control_node_id)));
    }
    // Each counter must read as a u64 and be at least 1.
    for (auto key : {meta::kLastPeerMapEpoch, meta::kLastAclPolicyEpoch, meta::kLastSnapshotBatchId}) {
      if (auto ok = require_metadata_counter(txn, key); !ok) return ok;
    }
    return txn.commit();
  });
}

// Stage 6.
std::expected<AclReconcileOutcome, Err> reconcile_acl(Database& db, const OpenStoreRequest& request) {
  // The fingerprint is computed from both the mesh domain and the policy, so it differs when
  // either one differs.
  Bytes32 fingerprint = acl::acl_policy_fingerprint(request.mesh_domain, request.acl_policy);
  std::string_view f(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
  return db.write([&](Txn& txn) -> std::expected<AclReconcileOutcome, Err> {
    auto counters = read_counters(txn);
    if (!counters) return std::unexpected(counters.error());
    std::uint64_t acl_epoch = counters->last_acl_policy_epoch;
    std::uint64_t batch_id = counters->last_snapshot_batch_id;
    auto stored = txn.get(Table::Metadata, meta::kLastAclPolicyFingerprint);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && (*stored)->size() != 32) {
      return std::unexpected(Err::corrupted(
          fmt::format("{} must be exactly 32 bytes", meta::kLastAclPolicyFingerprint)));
    }
    // Only whether any node exists is used, and only when no fingerprint was stored yet.
    auto first_node = txn.first(Table::Nodes);
    if (!first_node) return std::unexpected(first_node.error());

    AclReconcileOutcome out;
    out.acl_rules = request.acl_policy.rules.size();
    out.acl_groups = request.acl_policy.groups.size();
    out.acl_epoch = acl_epoch;
    out.snapshot_batch_id = batch_id;
    bool write_fingerprint = false;
    bool bump = false;
    // Example: with a stored fingerprint that differs, epoch 3 and batch 7 become 4 and 8. With
    // none stored, the new fingerprint is written, and the counters move only if the policy has
    // rules and a node exists.
    if (*stored) {
      if (**stored != f) write_fingerprint = bump = true;
    } else {
      write_fingerprint = true;
      bump = !request.acl_policy.rules.empty() && first_node->has_value();
    }
    if (write_fingerprint) {
      if (auto ok = txn.put(Table::Metadata, meta::kLastAclPolicyFingerprint, f); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (bump) {
      out.acl_epoch = acl_epoch + 1;
      out.snapshot_batch_id = batch_id + 1;
      if (auto ok = write_metadata_u64(txn, meta::kLastAclPolicyEpoch, out.acl_epoch); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = write_metadata_u64(txn, meta::kLastSnapshotBatchId, out.snapshot_batch_id);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    // The outcome is returned only after the commit succeeds, and its flags say what this
    // transaction wrote.
    if (auto ok = txn.commit(); !ok) return std::unexpected(ok.error());
    out.acl_fingerprint_changed = write_fingerprint;
    out.acl_epoch_bumped = bump;
    return out;
  });
}

// Stage 7.
std::expected<std::shared_ptr<const StaticJoinTokenMap>, Err> build_static_tokens(
    Database& db, const std::vector<config::MeshJoinToken>& tokens) {
  // Tokens are keyed by the hash of their text. Two configured tokens with one hash fail here, and
  // a hash the store already holds for a dynamic token fails in check_static_token_hash_conflicts.
  auto map = std::make_shared<StaticJoinTokenMap>();
  for (const auto& token : tokens) {
    Bytes32 hash = hash_join_token(token.token);
    // Roles are validated only when given; an empty bind_roles list passes.
    if (!token.bind_roles.empty()) {
      if (auto ok = validate_bind_roles(token.bind_roles); !ok) return std::unexpected(ok.error());
    }
    // An absent max_uses passes; a present one of 0 is refused.
    if (token.max_uses && *token.max_uses == 0) {
      return std::unexpected(
          Err::with_text(Kind::JoinTokenSpecInvalid, "max_uses must be >= 1 when present"));
    }
    StaticJoinTokenPolicy policy{token.bind_roles, token.max_uses, token.reusable,
                                 token.expires_at_unix_seconds};
    if (!map->emplace(hash, std::move(policy)).second) {
      return std::unexpected(Err::with_text(Kind::JoinTokenHashConflict, hex_prefix(hash, 4)));
    }
  }
  if (auto ok = check_static_token_hash_conflicts(db, *map); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<const StaticJoinTokenMap>(std::move(map));
}

}  // namespace

// MissingField uses only field; the other kinds show the path and the wrapped error. The final
// return covers a kind value outside the enumerators.
std::string OpenControlStoreError::message() const {
  switch (kind) {
    case Kind::MissingField:
      return fmt::format("network config missing required field for role {}: {}", "control", field);
    case Kind::Open: return fmt::format("ControlStore open at {}: {}", path.string(), error.message());
    case Kind::AclReconcile:
      return fmt::format("ControlStore ACL policy reconcile at {}: {}", path.string(), error.message());
    case Kind::JoinTokenSetup:
      return fmt::format("ControlStore join token policy setup at {}: {}", path.string(),
                         error.message());
  }
  return {};
}

// Read failures pass through unchanged; a stored 0 is corruption.
std::expected<void, ControlStoreError> require_metadata_counter(Txn& txn, std::string_view key) {
  auto value = read_metadata_u64(txn, key);
  if (!value) return std::unexpected(value.error());
  if (*value == 0) {
    return std::unexpected(
        Err::corrupted(fmt::format("metadata.{} must be >= 1 per \u00a76.5.10 (got 0)", key)));
  }
  return {};
}

// Walks the dynamic hash index in its own read transaction. It stops at the first key that is not
// 32 bytes or that a static token also has. The callback returns false to stop, and failure
// records why, apart from any error of the walk itself.
std::expected<void, ControlStoreError> check_static_token_hash_conflicts(
    Database& database, const StaticJoinTokenMap& static_tokens) {
  // With no static tokens nothing is read, so the hash index is not looked at here.
  if (static_tokens.empty()) return {};
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(txn.error());
  std::optional<Err> failure;
  auto walked = txn->for_each(Table::JoinTokenHashIndex, [&](std::string_view key, std::string_view) {
    if (key.size() != 32) {
      failure = Err::corrupted(
          fmt::format("{} must be 32 bytes, got {}", "join_token_hash_index key", key.size()));
      return false;
    }
    Bytes32 hash;
    std::copy(key.begin(), key.end(), hash.begin());
    if (static_tokens.contains(hash)) {
      failure = Err::with_text(Kind::JoinTokenHashConflict, hex_prefix(hash, 4));
      return false;
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<OpenedControlStore, OpenControlStoreError> open_control_store(
    const OpenStoreRequest& request) {
  using E = OpenControlStoreError;
  auto missing = [](std::string field) {
    E e;
    e.kind = E::Kind::MissingField;
    e.field = std::move(field);
    return std::unexpected(std::move(e));
  };
  // Required fields are checked before any file is touched.
  if (!request.control_state_path) return missing("control_state_path");
  if (!request.control_address_pool) return missing("control_address_pool");
  if (request.mesh_domain.empty()) return missing("mesh_domain");
  const fs::path& path = *request.control_state_path;
  auto fail = [&](E::Kind kind, Err error) {
    E e;
    e.kind = kind;
    e.path = path;
    e.error = std::move(error);
    return std::unexpected(std::move(e));
  };

  auto prepared = prepare_file(path);
  if (!prepared) {
    return fail(E::Kind::Open, Err::context(fmt::format("prepare control state {}", path.string()),
                                            prepared.error().message()));
  }
  // Checked after prepare_file and before the database opens, so clean-up removes the lock file
  // only if it was absent at this point.
  bool lock_file_was_there = fs::exists(fs::path(path.string() + "-lock"));

  std::shared_ptr<Database> db;
  {
    auto opened = Database::open(path);
    std::optional<Err> failure;
    if (!opened) {
      failure = opened.error();
    } else {
      db = std::move(*opened);
      if (auto ok = init_or_check(*db, request); !ok) {
        failure = ok.error();
      } else if (auto scanned = verify_store_integrity(*db); !scanned) {
        failure = scanned.error();
      }
    }
    if (failure) {
      // Cleanup runs only after this reset, so the file is deleted while no handle of this call
      // still refers to it.
      db.reset();  // closes the database and releases the lock before any clean-up
      // Only a file this call created is removed; an existing one is never deleted on failure.
      if (prepared->created) remove_created(path, prepared->parent, lock_file_was_there);
      return fail(E::Kind::Open, std::move(*failure));
    }
  }

  // The store and the later stages share db.
  auto store = std::make_shared<ControlStore>(db, request.control_node_id);
  auto acl = reconcile_acl(*db, request);
  if (!acl) return fail(E::Kind::AclReconcile, acl.error());
  // The shared policy cell is updated only after the reconcile has committed.
  if (request.acl_policy_cell) request.acl_policy_cell->store(request.acl_policy);
  runtime::log::info(kControlSupervisionTarget, "control static ACL policy reconciled",
                     {{"acl_rules", acl->acl_rules},
                      {"acl_groups", acl->acl_groups},
                      {"acl_epoch", acl->acl_epoch},
                      {"snapshot_batch_id", acl->snapshot_batch_id},
                      {"acl_fingerprint_changed", acl->acl_fingerprint_changed},
                      {"acl_epoch_bumped", acl->acl_epoch_bumped}});
  // Static tokens are built last, against the index as the integrity scan saw it.
  auto tokens = build_static_tokens(*db, request.join_tokens);
  if (!tokens) return fail(E::Kind::JoinTokenSetup, tokens.error());
  return OpenedControlStore{std::move(store), std::move(*tokens), *acl};
}

}  // namespace trovane::mesh::store
