/*
 * Runs one established control session until it ends and returns why. drive_control_session spawns
 * a reader coroutine that feeds decoded frames into a one-slot channel, then hands that channel to
 * a Driver. On each pass the Driver tries five sources from a random starting point: incoming
 * frames, the session's push queue, the snapshot flush, the heartbeat deadline and a pending route
 * advertisement. It handles the first one that is ready, or else sleeps until a frame, a push or
 * the nearest deadline arrives. Reports go to the hub as events. Snapshots are held in a
 * SnapshotFlush and written when it is due, while other pushes are written at once. After the loop
 * ends, the stream is closed and the channel is drained until the reader stops, so the reader
 * never outlives the stream.
 */
#include "mesh/control/pushers/session_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <random>

#include "commons/crypto/node_id.hpp"
#include "mesh/control/hub_events.hpp"
#include "mesh/control/pushers/snapshot_flush.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kIncomingTarget = "mesh.driver.incoming";
constexpr std::string_view kHubGone = "hub event channel closed or full";

using ReadOutcome = std::expected<wire::ControlMessage, wire::ControlError>;
using Step = std::optional<SessionEndReason>;  // nothing: the session goes on
using TimePoint = runtime::Clock::SteadyTime;

// Ends the session as a wire error of the transport-closed kind that carries the given text.
SessionEndReason closed_because(std::string text) {
  return SessionEndReason::wire_error(wire::ControlError::transport_closed(std::move(text)));
}

// Reads frames until a read fails or nobody takes them any more; a failure is handed over last.
asio::awaitable<void> read_frames(ControlFrameReader& reader, runtime::Sender<ReadOutcome> out) {
  // out.send returns false once the receiver is gone, which stops the reader. A failed read is
  // still sent and then ends the loop, so the driver always sees the failure as the last frame.
  for (;;) {
    ReadOutcome frame = co_await reader.next();
    const bool failed = !frame.has_value();
    if (!co_await out.send(std::move(frame)) || failed) co_return;
  }
}

// Each thread has its own generator. sources must be at least 1; with 5 the result is 0 to 4.
int draw_start(int sources) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, sources - 1)(rng);
}

class Driver {
 public:
  // last_heartbeat_at_ is declared before flush_ and advert_bucket_, so it is already set when
  // their initializers read it. The heartbeat deadline, the flush state and the bucket all start
  // from the session's start time.
  Driver(SessionDriverSetup& setup, runtime::Receiver<ReadOutcome>& frames)
      : setup_(setup),
        hub_(*setup.hub),
        clock_(*setup.hub->clock_handle()),
        frames_(frames),
        node_(commons::crypto::node_id_short_hex(setup.node_id)),
        last_heartbeat_at_(clock_.steady_now()),
        flush_(setup.node_id, last_heartbeat_at_),
        advert_bucket_(kRouteAdvertiseCapacity, kRouteAdvertiseRefillPerSecond, last_heartbeat_at_) {}

  asio::awaitable<SessionEndReason> run() {
    // Items queued before the driver started are handled first, in order, and any of them can end
    // the session.
    for (SessionPush& item : setup_.first_items) {
      if (auto end = co_await on_push(std::move(item))) co_return std::move(*end);
    }
    // Only moved-from items are left here.
    setup_.first_items.clear();
    for (;;) {
      // Every source that is ready now is tried, from a random one on, so that none starves.
      constexpr int kSources = 5;
      // Read once per pass, so every source is judged against the same instant.
      const TimePoint now = clock_.steady_now();
      const int start = draw_start(kSources);
      bool handled = false;
      // Sources that are not ready leave handled false, and the next one is tried. For example,
      // start 3 gives the order 3, 4, 0, 1, 2.
      for (int i = 0; i < kSources && !handled; ++i) {
        switch ((start + i) % kSources) {
          case 0: {
            auto frame = frames_.try_recv();
            if (!frame) break;
            handled = true;
            if (auto end = co_await on_frame(std::move(*frame), now)) co_return std::move(*end);
            break;
          }
          case 1: {
            // Checked before try_recv: if the senders were already gone and the queue is still
            // empty, nothing more can arrive, so the session shuts down without losing a last
            // item.
            const bool closed = setup_.push_rx.senders_gone();
            auto item = setup_.push_rx.try_recv();
            if (!item) {
              if (closed) co_return SessionEndReason::shutdown();
              break;
            }
            handled = true;
            if (auto end = co_await on_push(std::move(*item))) co_return std::move(*end);
            break;
          }
          case 2: {
            const auto due = flush_.due(now);
            // No due time means nothing is kept for flushing.
            if (!due || *due > now) break;
            handled = true;
            if (auto end = co_await on_flush(now)) co_return std::move(*end);
            break;
          }
          case 3:
            // With a heartbeat at t, the session ends at the first pass at or after t +
            // kHeartbeatTimeout. This case never sets handled.
            if (now >= last_heartbeat_at_ + kHeartbeatTimeout) co_return SessionEndReason::heartbeat_timeout();
            break;
          case 4: {
            // A pending advertisement is sent only once the bucket holds a whole token.
            if (!pending_advert_ || whole_token_at(advert_bucket_) > now) break;
            handled = true;
            if (auto end = advertise_pending(now)) co_return std::move(*end);
            break;
          }
        }
      }
      // After handling something, the loop polls again without sleeping, since more may already be
      // ready.
      if (handled) continue;
      const TimePoint wake_at = next_timer(now);
      // Wakes on whichever comes first; the next pass then works out what is actually ready.
      co_await (frames_.ready() || setup_.push_rx.ready() || clock_.sleep_until(wake_at));
    }
  }

 private:
  // The earliest of the heartbeat deadline, the flush due time and the pending advertisement's.
  TimePoint next_timer(TimePoint now) const {
    TimePoint at = last_heartbeat_at_ + kHeartbeatTimeout;
    if (const auto due = flush_.due(now)) at = std::min(at, *due);
    // A token time already in the past is raised to now, so the sleep ends at once.
    if (pending_advert_) at = std::min(at, std::max(whole_token_at(advert_bucket_), now));
    return at;
  }

  // Hands a report to the hub; only a hub that is gone ends the session (a full queue never does).
  Step forward(HubEventBody body) {
    // Only a Closed offer ends the session; an offer the full queue refuses is dropped.
    const HubOffer offer = offer_hub_event(hub_, HubEvent{setup_.node_id, setup_.session_id, std::move(body)});
    if (offer == HubOffer::Closed) return closed_because(std::string(kHubGone));
    return std::nullopt;
  }

  Step advertise_pending(TimePoint now) {
    // Without a token the routes stay pending and nothing is sent.
    if (!advert_bucket_.try_take(now)) return std::nullopt;
    auto routes = std::move(*pending_advert_);
    pending_advert_.reset();
    return forward(hub_event::RouteAdvertise{std::move(routes)});
  }

  bool has_capability(std::string_view name) const {
    return std::find(setup_.capabilities.begin(), setup_.capabilities.end(), name) != setup_.capabilities.end();
  }

  // Returns nothing to keep the session going, or the reason it ends. A transport close by the
  // peer is told apart from other wire errors.
  asio::awaitable<Step> on_frame(ReadOutcome frame, TimePoint now) {
    if (!frame) {
      const wire::ControlError& error = frame.error();
      if (error.kind() == wire::ControlError::Kind::TransportClosed) co_return SessionEndReason::peer_closed(error.text());
      co_return SessionEndReason::wire_error(error);
    }
    auto& body = frame->body;
    if (auto* heartbeat = std::get_if<wire::Heartbeat>(&body)) {
      // The deadline is moved before forwarding, so the heartbeat counts even if forwarding then
      // ends the session.
      last_heartbeat_at_ = now;
      if (auto end = forward(hub_event::Heartbeat{})) co_return end;
      // The path summary is offered separately and its result is ignored. The Closed check already
      // happened when the heartbeat itself was forwarded.
      if (!heartbeat->path_summary.empty()) {
        (void)offer_hub_event(hub_, HubEvent{setup_.node_id, setup_.session_id,
                                             hub_event::PathSummary{std::move(heartbeat->path_summary)}});
      }
      co_return std::nullopt;
    }
    if (auto* advert = std::get_if<wire::RouteAdvertise>(&body)) {
      // Paced by a bucket of its own; without a token the newest advertisement waits for one.
      if (!advert_bucket_.try_take(now)) {
        // A newer advertisement replaces any older pending one, so only the latest waits for a
        // token.
        pending_advert_ = std::move(advert->advertised_routes);
        co_return std::nullopt;
      }
      // Once this one is sent, an older pending set must not follow it later.
      pending_advert_.reset();
      co_return forward(hub_event::RouteAdvertise{std::move(advert->advertised_routes)});
    }
    if (auto* report = std::get_if<wire::ReportDirectEndpoints>(&body)) {
      // The report is accepted only when the session's capabilities include direct_path_v1;
      // otherwise the session closes.
      if (!has_capability(wire::kCapabilityDirectPath)) {
        co_return closed_because("ReportDirectEndpoints without direct_path_v1 capability");
      }
      log::debug(kIncomingTarget, "received ReportDirectEndpoints from edge",
                 {{"node", node_}, {"candidate_count", report->candidates.size()}});
      co_return forward(hub_event::ReportDirectEndpoints{std::move(report->candidates)});
    }
    if (auto* call = std::get_if<wire::DirectDiscoCallMeMaybe>(&body)) {
      if (!has_capability(wire::kCapabilityDirectDisco)) {
        co_return closed_because("DirectDiscoCallMeMaybe without direct_disco_v1 capability");
      }
      // A node may only send call-me-maybe messages as itself.
      if (call->src_node_id != setup_.node_id) {
        co_return closed_because("DirectDiscoCallMeMaybe src_node_id does not match session");
      }
      co_return forward(hub_event::DiscoForward{std::move(*call)});
    }
    if (std::holds_alternative<wire::Leave>(body)) co_return SessionEndReason::leave();
    if (std::holds_alternative<wire::Unknown>(body)) {
      log::debug(kIncomingTarget, "received unknown message type from edge, ignoring", {{"node", node_}});
      co_return std::nullopt;
    }
    // Handshake messages belong before the session is established, so receiving one now ends it.
    if (std::holds_alternative<wire::Hello>(body) || std::holds_alternative<wire::Challenge>(body) ||
        std::holds_alternative<wire::Join>(body) || std::holds_alternative<wire::Resume>(body) ||
        std::holds_alternative<wire::JoinResult>(body)) {
      co_return closed_because("unexpected handshake frame on established session");
    }
    // Everything left in the variant flows only from the server to the edge.
    co_return closed_because("server received downstream-only frame from edge");
  }

  // Best-effort pushes take a token of the hub-wide bucket when they are handled, or are dropped.
  bool hub_token() { return hub_.shared_pushers->push_bucket.lock()->try_take(clock_.steady_now()); }

  asio::awaitable<Step> write(const wire::ControlMessage& message) {
    auto written = co_await write_control_frame(setup_.stream, message, clock_);
    if (!written) co_return SessionEndReason::wire_error(written.error());
    co_return std::nullopt;
  }

  template <class Message>
  asio::awaitable<Step> write_shared(const SharedMessage<Message>& shared) {
    // A message that could not be framed ends the session, and its encode error is carried as a
    // wire error.
    if (!shared->frame) co_return SessionEndReason::wire_error(wire::ControlError::wire_encode(shared->frame.error()));
    auto written = co_await write_encoded_frame(setup_.stream, *shared->frame, clock_);
    if (!written) co_return SessionEndReason::wire_error(written.error());
    co_return std::nullopt;
  }

  asio::awaitable<Step> on_push(SessionPush item) {
    // Snapshots are not written here. They are kept in the flush state and written together when
    // it is due.
    if (std::holds_alternative<push::SnapshotPair>(item) || std::holds_alternative<push::PeerMap>(item) ||
        std::holds_alternative<push::Acl>(item)) {
      flush_.keep(item);
      co_return std::nullopt;
    }
    // Relay tickets and Close skip the hub-wide bucket. Every item after the token check is
    // dropped when no token is available.
    if (auto* ticket = std::get_if<push::RelayTicket>(&item)) {
      const wire::ControlMessage message{std::move(ticket->ticket)};
      co_return co_await write(message);
    }
    if (std::holds_alternative<push::Close>(item)) co_return SessionEndReason::shutdown();
    if (!hub_token()) co_return std::nullopt;
    if (auto* notice = std::get_if<push::ErrorNotice>(&item)) {
      const wire::ControlMessage message{std::move(notice->error)};
      co_return co_await write(message);
    }
    if (auto* call = std::get_if<push::DiscoCallMeMaybe>(&item)) {
      const wire::ControlMessage message{std::move(call->message)};
      co_return co_await write(message);
    }
    if (auto* endpoints = std::get_if<push::DirectEndpoints>(&item)) co_return co_await write_shared(endpoints->snapshot);
    // Liveness is the only variant alternative left at this point.
    co_return co_await write_shared(std::get<push::Liveness>(item).update);
  }

  // The ACL snapshot is written before the peer map, and a failed ACL write ends the session
  // before the peer map goes out.
  asio::awaitable<Step> on_flush(TimePoint now) {
    SnapshotFlush::Writes writes = flush_.flush(now, hub_.shared_pushers->push_bucket);
    if (writes.acl) {
      if (auto end = co_await write_shared(*writes.acl)) co_return end;
    }
    if (writes.peer_map) co_return co_await write_shared(*writes.peer_map);
    co_return std::nullopt;
  }

  // These refer into the setup and the channel owned by drive_control_session's frame, which
  // outlives the driver.
  SessionDriverSetup& setup_;
  ControlHub& hub_;
  runtime::Clock& clock_;
  runtime::Receiver<ReadOutcome>& frames_;
  const std::string node_;
  TimePoint last_heartbeat_at_;
  SnapshotFlush flush_;
  TokenBucket advert_bucket_;
  std::optional<std::vector<std::string>> pending_advert_;
};

}  // namespace

asio::awaitable<SessionEndReason> drive_control_session(SessionDriverSetup setup) {
  // One slot: the reader runs at most one frame ahead of the driver.
  auto [frames_tx, frames_rx] = runtime::make_channel<ReadOutcome>(1);
  const auto executor = co_await asio::this_coro::executor;
  // The reader runs detached on the same executor and is joined only through the channel below.
  asio::co_spawn(executor, read_frames(setup.reader, std::move(frames_tx)), asio::detached);

  Driver driver(setup, frames_rx);
  SessionEndReason reason = co_await driver.run();

  // The connection closes here; the reader's pending read fails and it stops, which is awaited
  // before the reader and the stream may go.
  boost::system::error_code ignored;
  // Close errors are ignored; the goal is only to make the reader's pending read fail.
  setup.stream.lowest_layer().close(ignored);
  // recv yields nothing once read_frames returns and drops its sender. Draining also unblocks a
  // reader stuck sending into the full slot.
  while (co_await frames_rx.recv()) {
  }
  co_return reason;
}

}  // namespace trovane::mesh::control
