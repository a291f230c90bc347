// Join codes issued per second (a fresh token and token id, its spec committed to the control
// store, the code encoded) beside the raw commit rate of the same store engine: one small record
// per committed write transaction, in a store file of its own.
//
//   build/bench/join_code_issue_bench [seconds-per-run]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "commons/crypto/node_id.hpp"
#include "mesh/identity/join_code.hpp"
#include "mesh/store/database.hpp"
#include "mesh/store/open_store.hpp"
#include "mesh/store/records.hpp"

namespace {

using namespace trovane;
namespace store = mesh::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time since start in seconds, on the steady clock.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Exits with status 1 without removing the temp directory.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "join_code_issue_bench: %s\n", what.c_str());
  std::exit(1);
}

// Each loop pass commits one 7-byte record under a new key "bench-N" in its own write transaction.
// Elapsed time is read again after the loop, so the rate divides by slightly more than `seconds`.
double raw_commits_per_second(const fs::path& path, double seconds) {
  // The temporary stream only creates an empty file.
  std::ofstream(path).close();  // the database takes an existing file
  auto db = store::Database::open(path);
  if (!db) fail(db.error().message());
  auto database = *db;
  auto opened = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    // One commit first, so the tables exist before timing starts.
    if (auto ok = database->open_tables(txn); !ok) return ok;
    return txn.commit();
  });
  if (!opened) fail(opened.error().message());
  std::uint64_t commits = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    const std::string key = "bench-" + std::to_string(commits);
    auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      if (auto ok = txn.put(store::Table::Metadata, key, "{\"n\":1}"); !ok) return ok;
      return txn.commit();
    });
    if (!done) fail(done.error().message());
    ++commits;
  }
  return static_cast<double>(commits) / seconds_since(start);
}

double join_codes_per_second(const fs::path& path, double seconds) {
  store::OpenStoreRequest request;
  request.control_state_path = path;
  request.control_address_pool = store::Ipv4Network{0x0a4d0000u, 16};
  request.mesh_domain = "mesh.example";
  request.control_public_key.fill(7);
  request.control_node_id = commons::crypto::node_id_from_public_key(request.control_public_key);
  auto opened = store::open_control_store(request);
  if (!opened) fail(opened.error().message());
  // Read once, so every spec shares one creation time and one expiry of now + 3600.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t issued = 0;
  std::size_t code_bytes = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    mesh::identity::JoinCodePayload payload;
    payload.control = "https://control.mesh.example:7443";
    payload.token = mesh::identity::generate_join_token();
    payload.token_id = mesh::identity::generate_join_token_id();
    payload.roles = {"edge"};
    payload.domain = "mesh.example";
    payload.address_pool = "10.77.0.0/16";
    payload.wireguard_mtu = 1280;
    payload.trust.control_cert_sha256 = std::string(64, 'a');
    payload.trust.relay_cert_sha256 = std::string(64, 'b');
    payload.expires_at_unix_seconds = now + 3600;
    store::JoinTokenSpecRecord spec;
    spec.token_id = payload.token_id;
    // The spec keeps only the hash of the token, not the token itself.
    spec.token_hash = store::hash_join_token(payload.token);
    spec.created_at_unix_seconds = now;
    spec.created_by = "admin_api";
    spec.expires_at_unix_seconds = payload.expires_at_unix_seconds;
    spec.bind_roles = payload.roles;
    // The spec is committed before its code is encoded, and each pass makes one committed write.
    if (auto stored = opened->store->insert_join_token_spec(std::move(spec)); !stored) fail(stored.error().message());
    auto code = mesh::identity::encode_join_code(std::move(payload));
    if (!code) fail(code.error().message());
    // Keeps the length of the last code only.
    code_bytes = code->size();
    ++issued;
  }
  const double rate = static_cast<double>(issued) / seconds_since(start);
  std::printf("  join codes: %llu issued, %zu characters each\n", static_cast<unsigned long long>(issued), code_bytes);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // atof reads a non-numeric argument as 0, and then neither timed loop runs.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // The process id in the name keeps runs that happen at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("join_code_issue_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double raw = raw_commits_per_second(dir / "raw.lmdb", seconds);
  const double codes = join_codes_per_second(dir / "mesh-control.lmdb", seconds);
  std::printf("join codes issued: %.0f per second; raw store commits (one small record each): %.0f per second: %.0f%%\n",
              codes, raw, 100 * codes / raw);
  fs::remove_all(dir);
  return 0;
}
