// Peer-map rebuild figures: one rebuild from the store (list nodes, build, sign, frame) at 100,
// 1,000 and 2,000 nodes, beside each step it cannot avoid timed alone over the same bytes in the
// same run (the bare LMDB scan, decoding the stored records, framing the snapshot, one Ed25519
// signature), warm against warm and cold against cold, taking turns on one pinned CPU for at least
// 10 rounds (bench/rounds.hpp); the allocations of one broadcast as the number of live sessions
// grows; and one heartbeat's liveness answer at 1,500 live sessions beside the same update encoded
// whole.
//
//   build/bench/control_snapshot_bench [rounds=N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rounds.hpp"

#include "mesh/control/control_hub.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/store/records.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/counting_allocator.hpp"
#include "runtime/thread_role.hpp"

namespace control = trovane::mesh::control;
namespace store = trovane::mesh::store;
namespace wire = trovane::mesh::wire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Median seconds of `f` over enough runs to fill about a quarter of a second (at least 5).
double median_seconds(const std::function<void()>& f) {
  std::vector<double> runs;
  const auto start = Clock::now();
  while (runs.size() < 5 || (Clock::now() - start < std::chrono::milliseconds(250) && runs.size() < 2000)) {
    const auto t0 = Clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::uint64_t allocations() { return trovane::runtime::allocation_snapshot().allocation_count; }

store::NodeRecord record(std::uint32_t i) {
  store::NodeRecord r;
  for (int b = 0; b < 32; ++b) r.node_id.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (b % 4 * 8)) ^ b;
  r.ed25519_public_key.fill(static_cast<std::uint8_t>(i));
  r.wireguard_public_key = fmt::format("{:064x}", i * 977u + 1);
  r.node_name = fmt::format("node-{:05}", i);
  r.roles = {"edge"};
  r.capabilities = {"liveness_v1", "direct_path_v1", "direct_disco_v1"};
  r.mesh_ip = 0x0a400000u + i + 1;
  if (i % 10 == 0) {
    r.roles = {"edge", "gateway"};
    r.advertised_routes = {fmt::format("10.{}.{}.0/24", 128 + i / 256 % 64, i % 256)};
  }
  r.first_seen_unix = 1'700'000'000;
  r.last_seen_unix = 1'700'000'000 + i;
  return r;
}

struct World {
  fs::path dir;
  std::shared_ptr<store::Database> database;
  std::shared_ptr<control::ControlServer> server;
  std::shared_ptr<control::ControlHub> hub;

  explicit World(std::uint32_t nodes) {
    dir = fs::temp_directory_path() / fmt::format("trovane-snapshot-bench-{}-{}", ::getpid(), nodes);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "control.lmdb").close();  // the database takes an existing file
    database = *store::Database::open(dir / "control.lmdb");
    auto written = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      if (auto ok = database->open_tables(txn); !ok) return ok;
      for (std::uint32_t i = 0; i < nodes; ++i) {
        const store::NodeRecord r = record(i);
        if (auto ok = txn.put(store::Table::Nodes, store::key_of(r.node_id), *store::encode_node_record(r)); !ok)
          return ok;
      }
      return txn.commit();
    });
    if (!written) throw std::runtime_error(written.error().message());
    store::Bytes32 seed{};
    seed.fill(7);
    auto identity = trovane::mesh::identity::derive_node_identity(seed);
    auto pushers = std::make_shared<control::SharedPushers>(std::chrono::steady_clock::now());
    server = std::make_shared<control::ControlServer>();
    server->mesh_domain = "mesh.example";
    server->identity = identity;
    server->store = std::make_shared<store::ControlStore>(database, identity->node_id());
    server->address_pool = store::Ipv4Network{0x0a400000u, 10};
    server->shared_pushers = pushers;
    server->clock = trovane::runtime::system_clock();
    hub = control::new_control_hub(server, std::make_shared<trovane::runtime::AsyncMutex>(), pushers);
  }
  ~World() {
    hub.reset();
    server.reset();
    database.reset();
    fs::remove_all(dir);
  }
};

const store::StoreEpochs kEpochs{40, 3, 41};

// The steps a rebuild cannot avoid, each timed alone over the same bytes.
struct Steps {
  double scan = 0, decode = 0, encode = 0, sign = 0;
  double sum() const { return scan + decode + encode + sign; }
};

// Each step once, or (with `measure` = median_seconds) the median of repeated runs.
Steps time_steps(World& world, const std::function<double(const std::function<void()>&)>& measure) {
  const control::ControlServer& server = *world.server;
  Steps steps;
  std::vector<std::string> stored;
  steps.scan = measure([&] {
    stored.clear();
    auto txn = world.database->begin_read();
    auto walked = txn->for_each(store::Table::Nodes, [&](std::string_view, std::string_view value) {
      stored.emplace_back(value);
      return true;
    });
    if (!walked) throw std::runtime_error(walked.error().message());
  });
  steps.decode = measure([&] {
    for (const std::string& bytes : stored) {
      if (!store::decode_node_record(bytes)) throw std::runtime_error("undecodable record");
    }
  });
  const wire::PeerMapSnapshot snapshot = *control::build_peer_map_snapshot(server, kEpochs);
  const wire::ControlMessage message{snapshot};
  steps.encode = measure([&] { (void)wire::encode_control_frame(message); });
  const std::vector<std::uint8_t> signing_bytes = *wire::peer_map_signing_bytes(snapshot);
  steps.sign = measure([&] { (void)server.identity->signing_key().sign(signing_bytes); });
  return steps;
}

double time_rebuild(World& world, const std::function<double(const std::function<void()>&)>& measure,
                    std::size_t& frame_bytes) {
  return measure([&] {
    auto snapshot = control::build_peer_map_snapshot(*world.server, kEpochs);
    frame_bytes = control::share_message(std::move(*snapshot))->frame->size();
  });
}

double once(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<double> times_1e3(std::vector<double> v) {
  for (double& x : v) x *= 1e3;
  return v;
}

// A rebuild beside its steps, like for like: warm (the median of repeated runs over a store read
// before) against the warm steps, and cold (the first run over a freshly opened store) against the
// steps run first over another freshly opened one. Rebuild and steps take turns, `rounds` rounds.
void rebuild_figures(std::uint32_t nodes, int rounds) {
  World warm(nodes);
  std::size_t frame_bytes = 0;
  std::vector<Steps> warm_steps, cold_steps;
  const auto figures = trovane::bench::alternate(
      rounds, {[&] { return time_rebuild(warm, median_seconds, frame_bytes); },
               [&] {
                 warm_steps.push_back(time_steps(warm, median_seconds));
                 return warm_steps.back().sum();
               },
               [&] {
                 World fresh(nodes);
                 std::size_t bytes = 0;
                 return time_rebuild(fresh, once, bytes);
               },
               [&] {
                 World fresh(nodes);
                 cold_steps.push_back(time_steps(fresh, once));
                 return cold_steps.back().sum();
               }});

  // A pair build of a burst of joins: the hub's kept entries, no stored node changed, the map before
  // still held by the sessions it went to.
  control::SharedPeerMap held;
  const double kept = median_seconds([&] { held = *control::rebuild_peer_map_snapshot(*warm.hub, kEpochs); });

  using trovane::bench::show;
  using trovane::bench::spread;
  const auto step_medians = [](const std::vector<Steps>& all) {
    std::vector<double> scan, decode, encode, sign;
    for (const Steps& s : all) {
      scan.push_back(s.scan);
      decode.push_back(s.decode);
      encode.push_back(s.encode);
      sign.push_back(s.sign);
    }
    return fmt::format("scan {:.3f} + decode {:.3f} + encode {:.3f} + sign {:.3f}", spread(scan).median * 1e3,
                       spread(decode).median * 1e3, spread(encode).median * 1e3, spread(sign).median * 1e3);
  };
  fmt::print("{:>6} nodes {:>8} bytes\n", nodes, frame_bytes);
  fmt::print("  warm (median of repeated runs): rebuild {} | {} = {}; rebuild/steps {} (target <= 1.50)\n",
             show(spread(times_1e3(figures[0])), " ms", "%.3f"), step_medians(warm_steps),
             show(spread(times_1e3(figures[1])), " ms", "%.3f"), show(spread(trovane::bench::ratios(figures[0], figures[1])), "x"));
  fmt::print("  cold (first run over a freshly opened store): rebuild {} | {} = {}; rebuild/steps {}\n",
             show(spread(times_1e3(figures[2])), " ms", "%.3f"), step_medians(cold_steps),
             show(spread(times_1e3(figures[3])), " ms", "%.3f"), show(spread(trovane::bench::ratios(figures[2], figures[3])), "x"));
  fmt::print("  kept entries {:.3f} ms\n", kept * 1e3);
}

void broadcast_figures(std::size_t sessions) {
  World world(100);
  std::vector<trovane::runtime::Receiver<control::SessionPush>> queues;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto [tx, rx] = trovane::runtime::make_channel<control::SessionPush>(control::kPushQueueCapacity);
    wire::NodeId id;
    for (int b = 0; b < 8; ++b) id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    control::attach_control_session(*world.hub, id, {"liveness_v1"}, std::move(tx));
    queues.push_back(std::move(rx));
  }
  const auto drain = [&] {
    for (auto& q : queues) {
      while (q.try_recv()) {
      }
    }
  };
  const control::push::SnapshotPair pair{
      control::share_message(control::build_acl_snapshot(*world.server, 3, 41)),
      control::share_message(*control::build_peer_map_snapshot(*world.server, kEpochs))};
  // The first round gives every queue its slots; later rounds reuse them.
  control::broadcast_acl_and_peer_map(*world.hub, kEpochs, pair);
  control::broadcast_liveness_update(*world.hub);
  drain();
  constexpr int kRounds = 20;
  std::uint64_t pair_allocs = 0, liveness_allocs = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto before = allocations();
    control::broadcast_acl_and_peer_map(*world.hub, kEpochs, pair);
    pair_allocs += allocations() - before;
    before = allocations();
    control::broadcast_liveness_update(*world.hub);
    liveness_allocs += allocations() - before;
    drain();
  }
  fmt::print("{:>6} sessions  allocations per snapshot-pair broadcast {:6.1f}   per liveness broadcast {:8.1f}\n",
             sessions, double(pair_allocs) / kRounds, double(liveness_allocs) / kRounds);
}

// One heartbeat's answer: a node's row changes, then the update of every node is built. Beside it
// the same update encoded whole from the rows, as every answer was built before the rows were kept
// encoded, and the rows alone (the snapshot of the liveness map both start from).
void heartbeat_answer_figures(std::size_t sessions) {
  World world(100);
  std::vector<trovane::runtime::Receiver<control::SessionPush>> queues;
  std::vector<wire::NodeId> ids;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto [tx, rx] = trovane::runtime::make_channel<control::SessionPush>(control::kPushQueueCapacity);
    wire::NodeId id;
    for (int b = 0; b < 32; ++b) id.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (b % 4 * 8)) ^ b;
    control::attach_control_session(*world.hub, id, {"liveness_v1"}, std::move(tx));
    queues.push_back(std::move(rx));
    ids.push_back(id);
  }
  std::size_t beat = 0;
  const auto touch = [&] {
    auto liveness = world.hub->shared_pushers->liveness.lock();
    // A different second each time, as a node's heartbeats are.
    const wire::NodeId& id = ids[beat++ % ids.size()];
    const control::LivenessEntry seen = *liveness->find(id);
    liveness->touch(id, seen.last_seen_unix_seconds + 1, seen.last_seen_at);
  };
  std::size_t frame_bytes = 0;
  // The session being written to holds the answer before, as a session does until its write ends.
  control::SharedLivenessUpdate being_written;
  const double answer = median_seconds([&] {
    touch();
    being_written = control::build_liveness_update(*world.hub);
    frame_bytes = being_written->frame->size();
  });
  const double whole = median_seconds([&] {
    touch();
    wire::LivenessUpdate update;
    update.peers = control::to_liveness_peer_entries(control::snapshot_liveness_rows(*world.hub));
    update.generated_at_unix_seconds = 1'700'000'000;
    (void)control::share_message(std::move(update));
  });
  const double rows = median_seconds([&] {
    touch();
    (void)control::snapshot_liveness_rows(*world.hub);
  });
  fmt::print("{:>6} sessions {:>8} bytes  answer {:7.3f} ms | encoded whole {:7.3f} ms ({:.1f}x), rows alone {:6.3f} ms\n",
             sessions, frame_bytes, answer * 1e3, whole * 1e3, whole / answer, rows * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? trovane::bench::rounds_asked(argv[1]) : trovane::bench::kMinRounds;
  trovane::bench::print_load_average("before");
  // Rebuild and steps run on this one thread, pinned to one dedicated CPU.
  const trovane::bench::Placement placement = trovane::bench::place(1);
  trovane::bench::pin_thread(placement.measured);
  // The server's heap layout: blocks of 128 KiB and more are mapped on their own.
  trovane::runtime::configure_heap(trovane::runtime::available_cpus());
  fmt::print("peer-map rebuild from the store (list, build, sign, frame) beside its steps alone, on CPU {}; {} rounds, "
             "the two taking turns; each figure the median of the rounds\n",
             trovane::bench::cpu_list(placement.measured), rounds);
  for (const std::uint32_t nodes : {100u, 1000u, 2000u}) rebuild_figures(nodes, rounds);
  fmt::print("\nbroadcast to live sessions (100 stored nodes); the figure should not grow with the sessions\n");
  for (const std::size_t sessions : {10u, 100u, 1000u}) broadcast_figures(sessions);
  fmt::print("\nliveness answer to one heartbeat (every node's row), median of repeated runs\n");
  for (const std::size_t sessions : {1500u}) heartbeat_answer_figures(sessions);
  trovane::bench::print_load_average("after");
  return 0;
}
