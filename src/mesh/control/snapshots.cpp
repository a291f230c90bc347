/*
 * Thin entry points over the hub's snapshot broadcaster. Most calls forward as they are; the two
 * that wait for a fresh pair hand the broadcaster a PairWaiter whose callback carries the answer
 * back. The blocking form parks on a promise and future. The coroutine form suspends through
 * async_initiate until the callback posts the result to the coroutine's executor.
 * send_newest_snapshots first tries the non-blocking resend of the newest broadcast and rebuilds
 * only when that pair is older than the caller's write.
 */
#include "mesh/control/snapshots.hpp"

#include <future>
#include <memory>
#include <utility>

#include "runtime/runtime.hpp"

namespace trovane::mesh::control {
namespace {

namespace asio = boost::asio;

using PairResult = std::expected<push::SnapshotPair, wire::ControlError>;
using BuildOn = SnapshotBroadcaster::BuildOn;

}  // namespace

std::expected<push::SnapshotPair, wire::ControlError> fresh_snapshot_pair(ControlHub& hub, const NodeId& node,
                                                                          const store::StoreEpochs& written) {
  std::promise<PairResult> promise;
  std::future<PairResult> answer = promise.get_future();
  // The waiter owns the promise: whoever answers it may let go of it while this thread returns.
  PairWaiter waiter{node, written.last_snapshot_batch_id,
                    [promise = std::move(promise)](PairResult result) mutable { promise.set_value(std::move(result)); }};
  // A pair returned at once already holds the write's batch. Otherwise the waiter is answered
  // later, possibly by a build that this very call runs (BuildOn::Caller).
  if (auto newest = hub.snapshots().request_pair(waiter, BuildOn::Caller)) return std::move(*newest);
  // Blocks until the waiter's callback sets the promise, on whichever thread answers it.
  return answer.get();
}

asio::awaitable<std::expected<push::SnapshotPair, wire::ControlError>> async_fresh_snapshot_pair(
    ControlHub& hub, NodeId node, store::StoreEpochs written) {
  // Checked before any waiter is made, so a pair that already holds the write's batch costs no
  // registration and no suspension.
  std::optional<push::SnapshotPair> newest = hub.snapshots().newest_holding(written.last_snapshot_batch_id);
  if (newest) co_return std::move(*newest);
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(PairResult)>(
      [&hub](auto handler, const NodeId& node, std::uint64_t batch) {
        // The guard keeps the coroutine's executor counted as busy while the build is pending, so
        // it does not run out of work before the answer arrives.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        PairWaiter waiter{node, batch,
                          [handler = std::move(handler), work = std::move(work)](PairResult result) mutable {
                            auto ex = work.get_executor();
                            // The answer is posted rather than invoked, so the coroutine resumes
                            // on its own executor and never on the thread that finished the build.
                            asio::post(ex, [h = std::move(handler),
                                            r = std::make_unique<PairResult>(std::move(result))]() mutable {
                              std::move(h)(std::move(*r));
                            });
                            // Released only after the resume is queued, so the executor still
                            // counts the work until the handler is in its queue.
                            work.reset();
                          }};
        // An immediate answer also goes through the waiter and is posted like any other, so the
        // coroutine is never resumed from inside async_initiate.
        if (auto newest = hub.snapshots().request_pair(waiter, BuildOn::BlockingPool)) {
          waiter.answer(std::move(*newest));
        }
      },
      asio::use_awaitable, node, written.last_snapshot_batch_id);
  auto pair = co_await std::move(wait);
  co_return pair;
}

std::expected<void, wire::ControlError> send_newest_snapshots(ControlHub& hub, const NodeId& node,
                                                              std::uint64_t session_id,
                                                              const store::StoreEpochs& epochs) {
  if (send_newest_broadcast(hub, node, session_id, epochs)) return {};
  auto current = hub.server->store->read_epochs();
  // A failed epoch read is reported as a closed transport that carries the store's message.
  if (!current) return std::unexpected(wire::ControlError::transport_closed("store error: " + current.error().message()));
  // Rebuilds from the epochs just read, not from the caller's, so the pair reflects this write and
  // any later one.
  return rebuild_and_broadcast_snapshots(hub, *current);
}

bool send_newest_broadcast(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                           const store::StoreEpochs& epochs) {
  return hub.snapshots().send_newest_broadcast(node, session_id, epochs);
}

std::expected<SharedPeerMap, wire::ControlError> rebuild_peer_map_snapshot(ControlHub& hub,
                                                                          const store::StoreEpochs& epochs) {
  return hub.snapshots().rebuild_peer_map(epochs);
}

std::expected<void, wire::ControlError> rebuild_and_broadcast_snapshots(ControlHub& hub,
                                                                        const store::StoreEpochs& epochs) {
  return hub.snapshots().rebuild_and_broadcast(epochs);
}

void broadcast_acl_and_peer_map(ControlHub& hub, const store::StoreEpochs& epochs, const push::SnapshotPair& pair) {
  hub.snapshots().broadcast(epochs, pair, {});
}

}  // namespace trovane::mesh::control
