#include "mesh/control/session/session_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>

#include "commons/crypto/node_id.hpp"
#include "mesh/control/hub_events.hpp"
#include "mesh/control/session/log_targets.hpp"
#include "mesh/control/session/snapshot_flush.hpp"
#include "mesh/wire/frame.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/wait_any.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control::session {

namespace asio = boost::asio;
namespace log = runtime::log;

namespace {

constexpr std::string_view kHubGone = "hub event channel closed or full";

using ReadOutcome = std::expected<wire::ControlMessage, wire::ControlError>;
// A received frame goes to the loop through a queue of one, boxed: the queue keeps its slot from
// frame to frame, and a slot for the outcome itself (some 460 bytes) would stay with every idle
// session.
using HandedFrame = std::unique_ptr<ReadOutcome>;
using Step = std::optional<SessionEndReason>;  // nothing: the session goes on
using TimePoint = runtime::Clock::SteadyTime;

SessionEndReason closed_because(std::string text) {
  return SessionEndReason::wire_error(wire::ControlError::transport_closed(std::move(text)));
}

// Decodes a received frame and hands it over; false when the reader is to stop. A coroutine of its
// own, so that the decoded message takes room only while it is handed over, and none in the frame
// of the reader that waits for the next one.
asio::awaitable<bool> hand_over(transport::ControlFrameReader& reader, const transport::ControlFrameReader::Received& received,
                                runtime::Sender<HandedFrame>& out) {
  HandedFrame frame = std::make_unique<ReadOutcome>(reader.take(received));
  const bool failed = !frame->has_value();
  co_return co_await out.send(std::move(frame)) && !failed;
}

// Reads frames until a read fails or nobody takes them any more; a failure is handed over last.
asio::awaitable<void> read_frames(transport::ControlFrameReader& reader, runtime::Sender<HandedFrame> out) {
  for (;;) {
    const transport::ControlFrameReader::Received received = co_await reader.receive();
    auto handing = hand_over(reader, received, out);
    if (!co_await std::move(handing)) co_return;
  }
}

// Waits until the reader has stopped, dropping what it still hands over.
asio::awaitable<void> drain(runtime::Receiver<HandedFrame>& frames) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
  }
}

int draw_start(int sources) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, sources - 1)(rng);
}

// The loop keeps its coroutine frame small: a session holds it for its whole life, and the
// compiler gives every local of a coroutine a place of its own in the frame. Each turn handles one
// ready source in plain functions (`step` and what it calls), which leave the frames to write in
// `out_` and the end of the session in `end_`; the coroutine only writes and waits.
class Driver {
 public:
  Driver(SessionDriverSetup& setup, runtime::Receiver<HandedFrame>& frames)
      : setup_(setup),
        hub_(*setup.hub),
        clock_(*setup.hub->clock_handle()),
        frames_(frames),
        node_(commons::crypto::node_id_short_hex(setup.node_id)),
        last_heartbeat_at_(clock_.steady_now()),
        flush_(setup.node_id, last_heartbeat_at_),
        advert_bucket_(kRouteAdvertiseCapacity, kRouteAdvertiseRefillPerSecond, last_heartbeat_at_) {}

  // The session's loop, with the driver in its own frame: a coroutine of the driver's beside the one
  // that holds it would keep a second frame for the session's whole life.
  static asio::awaitable<SessionEndReason> drive(SessionDriverSetup& setup) {
    auto [frames_tx, frames_rx] = runtime::make_channel<HandedFrame>(1);
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, read_frames(setup.reader, std::move(frames_tx)), asio::detached);

    Driver driver(setup, frames_rx);
    for (;;) {
      const TimePoint now = driver.clock_.steady_now();
      const bool handled = driver.step(now);
      // What the turn found to write goes out before the session may end; a failed write ends it
      // at once, with its own error. The frames of one turn go to the socket together: each but
      // the last may leave its last record with the stream for the next one's write, and so may
      // the last while another turn follows at once (a join's ticket and snapshots go out with
      // its result). What is left goes out before the loop waits or the session ends.
      for (std::size_t i = 0; i < driver.out_.size(); ++i) {
        setup.stream.set_more_writes_follow(i + 1 < driver.out_.size() || (handled && !driver.end_));
        if (!co_await driver.write_out(*driver.out_[i])) break;
      }
      setup.stream.set_more_writes_follow(false);
      driver.out_.clear();
      if ((!handled || driver.end_) && !driver.write_failed_ && !driver.flushed_now()) co_await driver.flush_out();
      if (driver.end_) break;
      if (handled) continue;
      driver.defer_pairs_until_flush(now);
      auto wait = runtime::wait_any(driver.clock_, driver.next_timer(now), frames_rx.wake_source(),
                                    setup.push_rx.wake_source());
      co_await std::move(wait);
    }
    SessionEndReason reason = std::move(*driver.end_);

    // The connection closes here; the reader's pending read fails and it stops, which is awaited
    // before the reader and the stream may go. A read it starts after the close (to go on once the
    // loop took its last frame) or whose wait ended together with the loop's last write fails too:
    // the stream does not reach the closed descriptor's number, which the next accept may hold.
    boost::system::error_code ignored;
    setup.stream.lowest_layer().close(ignored);
    co_await drain(frames_rx);
    co_return reason;
  }

 private:
  using Frame = std::shared_ptr<const std::string>;

  // Handles one source that is ready now, the items taken before the loop first, then a due renewal
  // whose turn has come, then every source from a random one on, so that none starves. False when
  // none was ready.
  bool step(TimePoint now) {
    if (first_done_ < setup_.first_items.size()) {
      on_push(std::move(setup_.first_items[first_done_++]));
      // Swapped out: assigning `{}` would keep the storage for the session's whole life.
      if (first_done_ == setup_.first_items.size()) std::vector<SessionPush>().swap(setup_.first_items);
      return true;
    }
    if (renewal_is_next(now)) {
      if (auto ticket = setup_.renewal->run(hub_, setup_.node_id, setup_.session_id, now)) {
        send(wire::ControlMessage{std::move(*ticket)});
      }
      return true;
    }
    constexpr int kSources = 5;
    const int start = draw_start(kSources);
    for (int i = 0; i < kSources && !end_; ++i) {
      switch ((start + i) % kSources) {
        case 0: {
          auto frame = frames_.try_recv();
          if (!frame) break;
          on_frame(std::move(**frame), now);
          return true;
        }
        case 1: {
          const bool closed = setup_.push_rx.senders_gone();
          auto item = take_push();
          if (!item) {
            if (closed) end_ = SessionEndReason::shutdown();
            break;
          }
          on_push(std::move(*item));
          return true;
        }
        case 2: {
          const auto due = flush_.due(now);
          if (!due || *due > now) break;
          // A pair may have been queued without waking the loop (see defer_pairs_until_flush): what
          // the queue holds is taken before the flush, so that the flush writes the newest pair.
          if (auto item = take_push()) {
            on_push(std::move(*item));
            return true;
          }
          on_flush(now);
          return true;
        }
        case 3:
          if (now >= last_heartbeat_at_ + kHeartbeatTimeout) end_ = SessionEndReason::heartbeat_timeout();
          break;
        case 4: {
          if (!pending_advert_ || whole_token_at(advert_bucket_) > now) break;
          advertise_pending(now);
          return true;
        }
      }
    }
    return end_.has_value();
  }

  // A due renewal goes out behind what the push queue held when the loop first saw it due, as if it
  // had joined the queue then: those items go first, and nothing queued later passes it. Pushes
  // that keep coming would otherwise hold it back until the node's previous ticket has expired.
  bool renewal_is_next(TimePoint now) {
    if (!setup_.renewal || setup_.renewal->due() > now) return false;
    if (!ahead_of_renewal_) ahead_of_renewal_ = setup_.push_rx.queued();
    if (*ahead_of_renewal_ > 0) return false;
    ahead_of_renewal_.reset();
    return true;
  }

  // The next push item, counted against those a due renewal lets go first.
  std::optional<SessionPush> take_push() {
    auto item = setup_.push_rx.try_recv();
    if (ahead_of_renewal_ && *ahead_of_renewal_ > 0) *ahead_of_renewal_ = item ? *ahead_of_renewal_ - 1 : 0;
    return item;
  }

  // A broadcast pair that reaches a session with a flush planned for later changes only what that
  // flush writes, so it need not wake the loop: every broadcast would otherwise cost every live
  // session a turn. The loop wakes at the flush's due time anyway and takes the queued pair first.
  void defer_pairs_until_flush(TimePoint now) {
    const auto due = flush_.due(now);
    const bool defer = due && *due > now;
    if (defer == pairs_deferred_) return;
    setup_.push_rx.defer_wakes(defer);
    pairs_deferred_ = defer;
  }

  // The earliest of the heartbeat deadline, the flush due time, the pending advertisement's and the
  // next renewal's.
  TimePoint next_timer(TimePoint now) const {
    TimePoint at = last_heartbeat_at_ + kHeartbeatTimeout;
    if (setup_.renewal) at = std::min(at, setup_.renewal->due());
    if (const auto due = flush_.due(now)) at = std::min(at, *due);
    if (pending_advert_) at = std::min(at, std::max(whole_token_at(advert_bucket_), now));
    return at;
  }

  void end_with(SessionEndReason reason) {
    if (!end_) end_ = std::move(reason);
  }

  // Hands a report to the hub; only a hub that is gone ends the session (a full queue never does).
  void forward(HubEventBody body) {
    const HubOffer offer = hub_.events().offer(HubEvent{setup_.node_id, setup_.session_id, std::move(body)});
    if (offer == HubOffer::Closed) end_with(closed_because(std::string(kHubGone)));
  }

  void advertise_pending(TimePoint now) {
    if (!advert_bucket_.try_take(now)) return;
    auto routes = std::move(*pending_advert_);
    pending_advert_.reset();
    forward(hub_event::RouteAdvertise{std::move(routes)});
  }

  bool has_capability(std::string_view name) const {
    return std::find(setup_.capabilities.begin(), setup_.capabilities.end(), name) != setup_.capabilities.end();
  }

  void on_frame(ReadOutcome frame, TimePoint now) {
    if (!frame) {
      const wire::ControlError& error = frame.error();
      if (error.kind() == wire::ControlError::Kind::TransportClosed) {
        end_with(SessionEndReason::peer_closed(error.text()));
      } else {
        end_with(SessionEndReason::wire_error(error));
      }
      return;
    }
    auto& body = frame->body;
    if (auto* heartbeat = std::get_if<wire::Heartbeat>(&body)) {
      last_heartbeat_at_ = now;
      forward(hub_event::Heartbeat{});
      if (end_) return;
      if (!heartbeat->path_summary.empty()) {
        (void)hub_.events().offer(HubEvent{setup_.node_id, setup_.session_id,
                                           hub_event::PathSummary{std::move(heartbeat->path_summary)}});
      }
      return;
    }
    if (auto* advert = std::get_if<wire::RouteAdvertise>(&body)) {
      // Paced by a bucket of its own; without a token the newest advertisement waits for one.
      if (!advert_bucket_.try_take(now)) {
        pending_advert_ = std::move(advert->advertised_routes);
        return;
      }
      pending_advert_.reset();
      forward(hub_event::RouteAdvertise{std::move(advert->advertised_routes)});
      return;
    }
    if (auto* report = std::get_if<wire::ReportDirectEndpoints>(&body)) {
      if (!has_capability(wire::kCapabilityDirectPath)) {
        end_with(closed_because("ReportDirectEndpoints without direct_path_v1 capability"));
        return;
      }
      log::debug(kIncomingTarget, "received ReportDirectEndpoints from edge",
                 {{"node", node_}, {"candidate_count", report->candidates.size()}});
      forward(hub_event::ReportDirectEndpoints{std::move(report->candidates)});
      return;
    }
    if (auto* call = std::get_if<wire::DirectDiscoCallMeMaybe>(&body)) {
      if (!has_capability(wire::kCapabilityDirectDisco)) {
        end_with(closed_because("DirectDiscoCallMeMaybe without direct_disco_v1 capability"));
      } else if (call->src_node_id != setup_.node_id) {
        end_with(closed_because("DirectDiscoCallMeMaybe src_node_id does not match session"));
      } else {
        forward(hub_event::DiscoForward{std::move(*call)});
      }
      return;
    }
    if (std::holds_alternative<wire::Leave>(body)) {
      end_with(SessionEndReason::leave());
      return;
    }
    if (std::holds_alternative<wire::Unknown>(body)) {
      log::debug(kIncomingTarget, "received unknown message type from edge, ignoring", {{"node", node_}});
      return;
    }
    if (std::holds_alternative<wire::Hello>(body) || std::holds_alternative<wire::Challenge>(body) ||
        std::holds_alternative<wire::Join>(body) || std::holds_alternative<wire::Resume>(body) ||
        std::holds_alternative<wire::JoinResult>(body)) {
      end_with(closed_because("unexpected handshake frame on established session"));
      return;
    }
    end_with(closed_because("server received downstream-only frame from edge"));
  }

  // Best-effort pushes take a token of the hub-wide bucket when they are handled, or are dropped.
  bool hub_token() { return hub_.shared_pushers->push_bucket.lock()->try_take(clock_.steady_now()); }

  // Queues the frame of a message of this session alone.
  void send(const wire::ControlMessage& message) {
    auto frame = wire::encode_control_frame(message);
    if (!frame) {
      end_with(SessionEndReason::wire_error(wire::ControlError::wire_encode(std::move(frame).error())));
      return;
    }
    out_.push_back(std::make_shared<const std::string>(std::move(*frame)));
  }

  // Queues a frame encoded once for many sessions; the message keeps it alive until it is written.
  template <class Message>
  void send_shared(const SharedMessage<Message>& shared) {
    if (!shared->frame) {
      end_with(SessionEndReason::wire_error(wire::ControlError::wire_encode(shared->frame.error())));
      return;
    }
    out_.push_back(Frame(shared, &*shared->frame));
  }

  // Writes one queued frame; a failed write ends the session with its error.
  asio::awaitable<bool> write_out(const std::string& frame) {
    auto written = co_await transport::write_encoded_frame(setup_.stream, frame, clock_);
    if (written) co_return true;
    end_ = SessionEndReason::wire_error(std::move(written).error());
    write_failed_ = true;
    co_return false;
  }

  // Sends at once what writes left with the stream, as a write would: true when nothing is left
  // (almost always), false when the socket took only part of it or failed.
  bool flushed_now() {
    if (!setup_.stream.holds_unsent()) return true;
    boost::system::error_code ignored;  // the flush that follows reports it
    return setup_.stream.flush_now(ignored);
  }

  // Sends what writes left with the stream; a failure ends a session that was not ending already.
  // After a failed write nothing is sent any more: what waits belongs to a connection that is gone
  // or did not take a frame within its write timeout.
  asio::awaitable<void> flush_out() {
    auto flush = transport::flush_control_writes(setup_.stream, clock_);
    auto flushed = co_await std::move(flush);
    if (flushed) co_return;
    write_failed_ = true;
    end_with(SessionEndReason::wire_error(std::move(flushed).error()));
  }

  void on_push(SessionPush item) {
    if (std::holds_alternative<push::SnapshotPair>(item) || std::holds_alternative<push::PeerMap>(item) ||
        std::holds_alternative<push::Acl>(item)) {
      flush_.keep(item);
      return;
    }
    if (auto* ticket = std::get_if<push::RelayTicket>(&item)) {
      send(wire::ControlMessage{*ticket->ticket});
      return;
    }
    if (std::holds_alternative<push::Close>(item)) {
      end_with(SessionEndReason::shutdown());
      return;
    }
    if (!hub_token()) return;
    if (auto* notice = std::get_if<push::ErrorNotice>(&item)) {
      send(wire::ControlMessage{std::move(notice->error)});
    } else if (auto* call = std::get_if<push::DiscoCallMeMaybe>(&item)) {
      send(wire::ControlMessage{*call->message});
    } else if (auto* endpoints = std::get_if<push::DirectEndpoints>(&item)) {
      send_shared(endpoints->snapshot);
    } else {
      send_shared(std::get<push::Liveness>(item).update);
    }
  }

  void on_flush(TimePoint now) {
    SnapshotFlush::Writes writes = flush_.flush(now, hub_.shared_pushers->push_bucket);
    if (writes.acl) send_shared(*writes.acl);
    if (writes.peer_map && !end_) send_shared(*writes.peer_map);
  }

  SessionDriverSetup& setup_;
  ControlHub& hub_;
  runtime::Clock& clock_;
  runtime::Receiver<HandedFrame>& frames_;
  const std::string node_;
  TimePoint last_heartbeat_at_;
  SnapshotFlush flush_;
  runtime::TokenBucket advert_bucket_;
  std::optional<std::vector<std::string>> pending_advert_;
  std::size_t first_done_ = 0;  // items of `first_items` handled
  std::vector<Frame> out_;      // frames to write before the next source is handled
  std::optional<SessionEndReason> end_;  // the session ends, after the frames queued before it
  bool pairs_deferred_ = false;          // broadcast pairs queue without waking the loop
  bool write_failed_ = false;            // a write or flush failed: the stream takes no more
  // Push items still to go ahead of a due renewal, counted when the loop first saw it due.
  std::optional<std::size_t> ahead_of_renewal_;
};

}  // namespace

asio::awaitable<SessionEndReason> drive_control_session(SessionDriverSetup& setup) { return Driver::drive(setup); }

}  // namespace trovane::mesh::control::session
