/*
 * Tests relay ticket issuing and the per-session renewal schedule against a control world that
 * runs on a manual clock. TicketWorld stores node A's record, two relay endpoints and the epoch
 * metadata. The issuing tests call issue_relay_ticket directly. RenewalRun drives
 * RelayTicketRenewal the way a session loop would: it advances the clock, runs every renewal whose
 * due time has passed, and collects the tickets it returns. The tests cover expiry arithmetic, the
 * membership gate, reattach nudges after a grace period, detaching disabled nodes, and how
 * failures and superseded sessions are logged.
 */
#include "mesh/control/relay_tickets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/hex.hpp"
#include "control_world_support.hpp"
#include "mesh/wire/signing.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control {
namespace {

using std::chrono::seconds;
using testing::active_record;
using testing::ControlWorld;
using testing::drain;
using testing::node;
using ControlErrorKind = wire::ControlError::Kind;

const NodeId kHolder = node(0xa1);

// Drains every queued push and keeps only the relay ticket pushes, copying the ticket each one
// points to; when names is given it also receives the drain's text form.
std::vector<wire::RelayTicket> tickets_in(runtime::Receiver<SessionPush>& queue, std::string* names = nullptr) {
  std::vector<SessionPush> taken;
  const std::string drained = drain(queue, &taken);
  if (names) *names = drained;
  std::vector<wire::RelayTicket> tickets;
  for (auto& item : taken) {
    if (auto* t = std::get_if<push::RelayTicket>(&item)) tickets.push_back(*t->ticket);
  }
  return tickets;
}

// A control with two relays, the store's epochs (peer map 7) and node A stored.
struct TicketWorld : ControlWorld {
  TicketWorld() {
    server->relay_endpoints = {{"relay-one", "relay.example:443"}, {"relay-two", "relay2.example:443"}};
    put(active_record(0xa1));
    set_epochs(7);
  }
  // Writes the same value to all three epoch keys in one transaction, or deletes all three when
  // given nullopt; the "epochs unreadable" case relies on that deletion to make issuing fail.
  void set_epochs(std::optional<std::uint64_t> peer_map) {
    auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
      for (auto key : {store::meta::kLastPeerMapEpoch, store::meta::kLastAclPolicyEpoch,
                       store::meta::kLastSnapshotBatchId}) {
        if (!peer_map) {
          if (auto gone = txn.del(store::Table::Metadata, key); !gone) return std::unexpected(gone.error());
        } else if (auto ok = store::write_metadata_u64(txn, key, *peer_map); !ok) {
          return ok;
        }
      }
      return txn.commit();
    });
    ASSERT_TRUE(done) << done.error().message();
  }
};

// Issued at 1000, so the expiry is 1000 + 600 = 1600; the relay is the first entry of
// relay_endpoints and the epoch is the 7 written by the constructor.
TEST(IssueRelayTicket, SignsTheStoredKeyForTheFirstRelayUntilNowPlus600) {
  TicketWorld world;
  auto issued = issue_relay_ticket(*world.server, kHolder, 1'000);
  // The result has two layers: an error or an optional ticket. Both must hold a value here.
  ASSERT_TRUE(issued && *issued);
  const wire::RelayTicket& ticket = **issued;
  EXPECT_EQ(ticket.node_id, kHolder);
  EXPECT_EQ(commons::crypto::hex_encode(ticket.wireguard_public_key), active_record(0xa1).wireguard_public_key);
  EXPECT_EQ(ticket.relay_id, "relay-one");
  EXPECT_EQ(ticket.expires_at_unix_seconds, 1'600);
  EXPECT_EQ(ticket.peer_map_epoch, 7u);
  EXPECT_TRUE(wire::verify_relay_ticket(ticket, world.control_public_key()));
}

// Missing, disabled and undecodable records all report NodeDisabled, and a malformed key reports
// InvalidPublicKey. An upper-case key still yields a ticket, and having no relay succeeds without
// one. The last case shows that the membership gate is checked before the relay list.
TEST(IssueRelayTicket, MembershipGateAndBadRecords) {
  struct Case {
    const char* name;
    std::function<void(TicketWorld&)> setup;
    std::optional<ControlErrorKind> error;  // none: a ticket, or none when `no_ticket`
    bool no_ticket = false;
    NodeId who = kHolder;
  };
  auto with_record = [](std::function<void(store::NodeRecord&)> edit) {
    return [edit](TicketWorld& w) {
      auto r = active_record(0xa1);
      edit(r);
      w.put(r);
    };
  };
  const std::vector<Case> cases = {
      {"missing node", [](TicketWorld&) {}, ControlErrorKind::NodeDisabled, false,
       node(0x42)},
      {"disabled state", with_record([](auto& r) { r.allocation_state = store::AllocationState::Disabled; }),
       ControlErrorKind::NodeDisabled},
      {"disable time only", with_record([](auto& r) { r.disabled_at_unix = 5; }), ControlErrorKind::NodeDisabled},
      {"lookup fails", [](TicketWorld& w) { w.put_undecodable(node(0xa1)); }, ControlErrorKind::NodeDisabled},
      {"key of 63 characters", with_record([](auto& r) { r.wireguard_public_key.pop_back(); }),
       ControlErrorKind::InvalidPublicKey},
      {"key not hexadecimal", with_record([](auto& r) { r.wireguard_public_key[10] = 'g'; }),
       ControlErrorKind::InvalidPublicKey},
      {"key in upper case", with_record([](auto& r) {
         // Casting to unsigned char before toupper keeps negative char values out of its domain.
         for (char& c : r.wireguard_public_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       std::nullopt},
      {"no relay", [](TicketWorld& w) { w.server->relay_endpoints.clear(); }, std::nullopt, true},
      {"epochs unreadable", [](TicketWorld& w) { w.set_epochs(std::nullopt); }, ControlErrorKind::TransportClosed},
      {"disabled without relay",
       [](TicketWorld& w) {
         w.server->relay_endpoints.clear();
         auto r = active_record(0xa1);
         r.allocation_state = store::AllocationState::Disabled;
         w.put(r);
       },
       ControlErrorKind::NodeDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trovane::testing::CapturedLog log;
    TicketWorld world;
    c.setup(world);
    // The issue time is 1 in every case because expiry is not checked here.
    auto issued = issue_relay_ticket(*world.server, c.who, 1);
    if (c.error) {
      ASSERT_FALSE(issued);
      EXPECT_EQ(issued.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(issued) << issued.error().message();
      EXPECT_EQ(issued->has_value(), !c.no_ticket);
    }
    // Only a failed lookup is logged.
    constexpr std::string_view kGateFailed = "control membership lookup failed; closing session";
    // Only the "lookup fails" case is expected to log, with one WARN whose failure_class is
    // store_error; every other case must leave that message out.
    if (std::string_view(c.name) == "lookup fails") {
      const auto gate = log.expect_event({"WARN", "mesh.control.membership", kGateFailed});
      ASSERT_EQ(gate.size(), 1u);
      EXPECT_EQ(gate[0]["failure_class"], "store_error");
      EXPECT_EQ(gate[0]["node_id"], commons::crypto::node_id_short_hex(kHolder));
    } else {
      EXPECT_TRUE(log.with_message(kGateFailed).empty());
    }
  }
}

// One session's renewals on a manual clock, run as its session loop runs them: whatever is due
// once the clock has moved, each ticket returned being one the loop would send.
class RenewalRun {
 public:
  // The renewal schedule counts from the clock's steady time at construction, so the first renewal
  // falls 480 s after attach.
  explicit RenewalRun(TicketWorld& world, std::vector<std::string> capabilities = {})
      : world_(world),
        session(world.attach(kHolder, std::move(capabilities))),
        renewal(world.clock->steady_now()) {}

  // Moves time in steps of 15 s (every step one reattach check).
  void pass(seconds total, seconds step = seconds(15)) {
    // After each step, every renewal due at or before now runs in turn. A returned ticket is one
    // the loop would send; an empty result means nothing is sent for that run.
    for (seconds done{0}; done < total; done += step) {
      world_.clock->advance(step);
      const auto now = world_.clock->steady_now();
      while (renewal.due() <= now) {
        if (auto ticket = renewal.run(*world_.hub, kHolder, session.id, now)) sent.push_back(std::move(*ticket));
      }
    }
  }
  std::vector<wire::RelayTicket> take_sent() { return std::exchange(sent, {}); }
  // Nothing is due any more: the node lost its session.
  bool ended() const { return renewal.due() == runtime::Clock::SteadyTime::max(); }

  TicketWorld& world_;
  testing::AttachedSession session;
  RelayTicketRenewal renewal;
  std::vector<wire::RelayTicket> sent;
};

// Trace: nothing is sent by 465 s, and the first ticket comes at 480 s, expiring at start + 1080.
// A single 980 s step lands at 1460 instead of 960, so that ticket expires at start + 2060. The
// next one is then due at 1940: nothing is sent by 1925, and one ticket comes at 1940.
TEST(RelayTicketRenewal, RenewsEvery480SecondsAtTickTimePlus600AndLateTicksMoveTheNext) {
  TicketWorld world;
  RenewalRun run(world);
  const auto start = static_cast<std::int64_t>(world.clock->unix_seconds());

  run.pass(seconds(465));
  EXPECT_TRUE(run.take_sent().empty());
  run.pass(seconds(15));
  auto first = run.take_sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].expires_at_unix_seconds, start + 480 + 600);
  EXPECT_TRUE(wire::verify_relay_ticket(first[0], world.control_public_key()));

  // The next tick comes 500 s late: it renews then, and the one after is 480 s later still.
  run.pass(seconds(980), seconds(980));
  auto late = run.take_sent();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].expires_at_unix_seconds, start + 1460 + 600);
  run.pass(seconds(465));
  EXPECT_TRUE(run.take_sent().empty());
  run.pass(seconds(15));
  EXPECT_EQ(run.take_sent().size(), 1u);
  EXPECT_FALSE(run.ended());
  // The session's queue holds no ticket, because the renewal returns its tickets instead of
  // queuing them.
  EXPECT_TRUE(tickets_in(run.session.queue).empty()) << "the loop sends renewed tickets itself";
}

// When the relay session is missing, it is first seen missing at 15 s; with a 30 s grace the first
// nudge comes at 45 s, followed by 75 s and 105 s. When the session is present, or no presence
// function is installed, nothing is nudged.
TEST(RelayTicketRenewal, ReattachNudgeOnTheSecondCheckAfterFirstSeenMissing) {
  struct Case {
    const char* name;
    std::optional<bool> present;  // none: no presence function installed
    std::vector<int> nudges_at;   // seconds after start
  };
  const std::vector<Case> cases = {
      {"relay session missing", false, {45, 75, 105}},
      {"relay session present", true, {}},
      {"no presence function", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trovane::testing::CapturedLog log;
    TicketWorld world;
    if (c.present) world.server->relay_presence.install([p = *c.present](const NodeId&) { return p; });
    RenewalRun run(world);
    std::vector<int> nudged;
    // The clock moves one 15 s step at a time so that each nudge is recorded at its own second. No
    // 480 s renewal falls inside 120 s, so every ticket sent here is a nudge.
    for (int t = 15; t <= 120; t += 15) {
      run.pass(seconds(15));
      if (!run.take_sent().empty()) nudged.push_back(t);
    }
    EXPECT_EQ(nudged, c.nudges_at);
    constexpr std::string_view kNudged =
        "control session alive but relay session missing beyond grace; re-pushing relay ticket (reattach nudge)";
    ASSERT_EQ(log.with_message(kNudged).size(), c.nudges_at.size());
    if (!c.nudges_at.empty()) {
      const auto warned = log.expect_event({"WARN", "mesh.supervisor.control", kNudged});
      ASSERT_EQ(warned.size(), c.nudges_at.size());
      EXPECT_EQ(warned[0]["event_kind"], "mesh_relay_session_missing");
      EXPECT_EQ(warned[0]["node_id"], commons::crypto::node_id_short_hex(kHolder));
    }
  }
}

// Seeing the session again resets the missing timer. It goes missing again at 60 s, so the nudge
// comes at 90 s rather than at 45 s.
TEST(RelayTicketRenewal, ARelaySessionSeenAgainRestartsTheGracePeriod) {
  TicketWorld world;
  std::atomic<bool> present{false};
  world.server->relay_presence.install([&](const NodeId&) { return present.load(); });
  RenewalRun run(world);
  run.pass(seconds(30));  // first seen missing at 15
  present = true;
  run.pass(seconds(15));  // 45: back
  present = false;
  run.pass(seconds(30));  // 60: missing again, 75: 15 s
  EXPECT_TRUE(run.take_sent().empty());
  run.pass(seconds(15));  // 90: 30 s
  EXPECT_EQ(run.take_sent().size(), 1u);
}

// The record is disabled after attach. Whichever comes first, the nudge at 45 s or the renewal at
// 480 s, the session is closed with a Close push and unregistered, and its schedule ends.
TEST(RelayTicketRenewal, ADisabledNodeIsDetachedAtTheNextRenewalOrNudge) {
  for (bool by_nudge : {false, true}) {
    SCOPED_TRACE(by_nudge ? "nudge" : "renewal");
    TicketWorld world;
    if (by_nudge) world.server->relay_presence.install([](const NodeId&) { return false; });
    RenewalRun run(world);
    auto disabled = active_record(0xa1);
    disabled.allocation_state = store::AllocationState::Disabled;
    world.put(disabled);
    run.pass(by_nudge ? seconds(45) : seconds(480));
    EXPECT_TRUE(run.ended());
    EXPECT_TRUE(run.take_sent().empty());
    EXPECT_EQ(drain(run.session.queue), "Close|closed");
    EXPECT_FALSE(is_current_session(*world.hub, kHolder, run.session.id));
  }
}

// A corrupt key makes both the renewal and the nudge fail with a WARN, yet the session stays
// current and the schedule goes on. After a newer attach, the old loop's tickets are dropped with
// a DEBUG line.
TEST(RelayTicketRenewal, FailuresAndSupersededSessionsAreLoggedAndTheTaskGoesOn) {
  trovane::testing::CapturedLog log(runtime::log::Level::Debug);
  TicketWorld world;
  world.server->relay_presence.install([](const NodeId&) { return false; });
  RenewalRun run(world);
  auto corrupt = active_record(0xa1);
  corrupt.wireguard_public_key.pop_back();
  world.put(corrupt);
  run.pass(seconds(480));
  EXPECT_FALSE(run.ended());
  EXPECT_TRUE(is_current_session(*world.hub, kHolder, run.session.id)) << "a corrupt key keeps the session";
  auto renewal = log.expect_event({"WARN", "mesh.supervisor.control", "relay ticket renewal failed"});
  ASSERT_EQ(renewal.size(), 1u);
  EXPECT_EQ(renewal[0]["error"], "invalid public key bytes");
  EXPECT_EQ(renewal[0]["operation"], "renew_relay_ticket");
  log.expect_event({"WARN", "mesh.supervisor.control", "relay reattach nudge ticket build failed"});

  // The valid key is restored so that supersession is the only reason the old loop delivers
  // nothing.
  world.put(active_record(0xa1));
  auto newer = world.attach(kHolder, {});
  run.pass(seconds(480));
  EXPECT_FALSE(run.ended());
  EXPECT_TRUE(run.take_sent().empty());
  EXPECT_EQ(drain(newer.queue), "|open") << "the newer session's own loop renews its tickets";
  EXPECT_EQ(log.expect_event({"DEBUG", "mesh.supervisor.control",
                              "relay ticket renewal not delivered because control session is no longer current"})
                .size(),
            1u);
  log.expect_event({"DEBUG", "mesh.supervisor.control",
                    "relay reattach nudge ticket not delivered because control session is no longer current"});
}

// The loop sends a renewed ticket itself: a push queue that is full holds nothing back.
TEST(RelayTicketRenewal, AFullPushQueueHoldsNoRenewalBack) {
  // The push queue is filled to capacity with Close pushes. The renewal at 480 s still returns its
  // ticket, because the loop sends renewed tickets itself rather than through the queue.
  TicketWorld world;
  RenewalRun run(world);
  const auto sender = *world.hub->sessions().sender_of(kHolder, std::string_view());
  for (std::size_t i = 0; i < kPushQueueCapacity; ++i) {
    auto copy = sender;
    ASSERT_EQ(copy.try_send(push::Close{}), runtime::TrySendResult::Sent);
  }
  run.pass(seconds(480));
  EXPECT_EQ(run.take_sent().size(), 1u);
  EXPECT_FALSE(run.ended());
}

}  // namespace
}  // namespace trovane::mesh::control
