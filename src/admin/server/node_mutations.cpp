// POST "/api/v1/mesh/nodes/{node_ref}/disable", "/remove" and "/rename".
//
// Each change is committed in the store under the control hub's mutation lock, then the signed
// ACL and peer-map snapshots are rebuilt and broadcast so connected nodes converge. The work runs
// in a task of its own: once begun, the commit, the eviction and the broadcast finish even when
// the client goes away. A rebuild that fails after the commit cannot undo it; the answer says the
// change stands and the broadcast is tried again in the background.

#include <fmt/format.h>

#include <array>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/api/documents.hpp"
#include "admin/server/audit.hpp"
#include "admin/server/log_targets.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/request_bodies.hpp"
#include "commons/unicode.hpp"
#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace log = runtime::log;
namespace store = mesh::store;
using store::ControlStoreError;

namespace {

constexpr std::string_view kTarget = kNodeMutationTarget;
using Outcome = std::expected<std::string, MeshAdminError>;

// Maps a store error to the admin error the route answers. A missing node becomes not-found, an
// oversized peer map goes through the shared store-error mapping, and every other kind becomes an
// internal error carrying the store's message.
MeshAdminError store_failure(const ControlStoreError& e) {
  if (e.kind == ControlStoreError::Kind::NodeNotFound) return MeshAdminError::not_found("node not found");
  if (e.kind == ControlStoreError::Kind::PeerMapTooLarge) return store_error_to_admin_error(e);
  return MeshAdminError::internal("store error: " + e.message());
}

// Names the stage that failed: an ACL build says "acl", and any other stage uses `peer_map_word`.
// Callers use this text only after the store write has succeeded, which is why it says the change
// is committed.
std::string build_failure_text(const SnapshotBuildError& e, std::string_view peer_map_word) {
  return fmt::format("{} snapshot build failed: {}; the change is committed and its broadcast is retried",
                     e.stage == SnapshotBuildError::Stage::Acl ? std::string_view("acl") : peer_map_word, e.text);
}

// Tries the snapshot broadcast again after a failed rebuild, with the store's current epochs, a
// few times with growing pauses; every failure is logged.
asio::awaitable<void> retry_broadcast(MeshAdminContext mesh, std::shared_ptr<runtime::Clock> clock) {
  // Three attempts, after pauses of 1, 5 and 30 seconds. The last try starts about 36 seconds
  // after the first failure, and once all three fail the retry ends with only the logs to show it.
  static constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                      std::chrono::seconds(30)};
  auto* hub = mesh.control_hub();
  auto* control = mesh.control_store();
  for (auto pause : kPauses) {
    auto sleep = clock->sleep_for(pause);
    co_await std::move(sleep);
    // The mutation lock keeps the epochs read and the snapshots built from them from interleaving
    // with another change's commit.
    auto lock = hub->lock_mutations();
    auto guard = co_await std::move(lock);
    auto epochs_op = on_store([control] { return control->read_epochs(); });
    auto epochs = co_await std::move(epochs_op);
    // A failed epoch read uses up one of the three attempts, and the loop moves on to the next
    // pause.
    if (!epochs) {
      log::warn(kTarget, "snapshot broadcast retry failed", {{"error", epochs.error().message()}});
      continue;
    }
    // Builds from the epochs read now, not from those of the change that failed, so any commits
    // made in the meantime are included.
    auto built = hub->build_snapshots(*epochs);
    // The lock is released before the broadcast, as in the mutation tasks; the built snapshots are
    // already held.
    guard.reset();
    if (built) {
      hub->broadcast(*built);
      log::info(kTarget, "snapshot broadcast retry succeeded");
      co_return;
    }
    log::warn(kTarget, "snapshot broadcast retry failed", {{"error", built.error().text}});
  }
}

// Starts the retry detached on `ex`, so the caller never waits for it. The context is passed into
// the coroutine's by-value parameter, so the retry holds its own copy after the request ends.
void schedule_retry(asio::any_io_executor ex, const MeshAdminContext& mesh, std::shared_ptr<runtime::Clock> clock) {
  asio::co_spawn(ex, retry_broadcast(mesh, std::move(clock)), asio::detached);
}

// Runs `work` as a task of its own and waits for its outcome; abandoning the wait leaves the task
// running to its end. The task runs on the service's background executor when it has one: a
// connection's own loop stops with the server.
asio::awaitable<Outcome> run_to_completion(std::function<asio::awaitable<Outcome>()> work,
                                           const AdminServerState& state) {
  // With no background executor, the task shares the awaiting connection's executor.
  asio::any_io_executor ex;
  if (state.background) {
    ex = asio::make_strand(state.background);
  } else {
    ex = co_await asio::this_coro::executor;
  }
  auto [tx, rx] = runtime::make_oneshot<Outcome>();
  // The sender is held in shared storage owned by the spawned task and the receiver stays here. If
  // this coroutine is abandoned, the task still finishes and sends into a channel nobody reads.
  auto sender = std::make_shared<std::optional<runtime::OneshotSender<Outcome>>>(std::move(tx));
  asio::co_spawn(
      ex,
      [work = std::move(work), sender]() -> asio::awaitable<void> {
        auto op = work();
        Outcome outcome = co_await std::move(op);
        (void)std::move(**sender).send(std::move(outcome));
      },
      asio::detached);
  auto recv = rx.recv();
  auto got = co_await std::move(recv);
  // No value means the channel closed without a send. The route then answers with an internal
  // error instead of waiting on.
  if (!got) co_return std::unexpected(MeshAdminError::internal("node mutation task ended without an outcome"));
  co_return std::move(*got);
}

// What open_mutation gives the route: the mesh context copied out of the server state, and the
// resolved node id.
struct Opening {
  MeshAdminContext mesh;
  NodeId node{};
};

// Mesh present, control role present, node reference resolved.
asio::awaitable<std::expected<Opening, MeshAdminError>> open_mutation(const AdminServerState& state,
                                                                      const std::string& node_ref) {
  // The checks run in order: mesh enabled, then both control store and hub present, then the node
  // reference. The first failure decides the answer.
  if (!state.mesh) co_return std::unexpected(MeshAdminError::mesh_not_enabled());
  Opening o{*state.mesh, {}};
  auto* control = o.mesh.control_store();
  if (!control || !o.mesh.control_hub()) co_return std::unexpected(MeshAdminError::control_required());
  // Resolving reads the store, so it goes through on_store like every store call here. A
  // resolution error is returned unchanged.
  auto node_op = on_store([control, node_ref] { return resolve_node_ref(*control, node_ref); });
  auto node = co_await std::move(node_op);
  if (!node) co_return std::unexpected(node.error());
  o.node = *node;
  co_return o;
}

asio::awaitable<Outcome> disable_work(MeshAdminContext mesh, NodeId node, std::string reason,
                                      std::shared_ptr<runtime::Clock> clock) {
  // The clock is read before the lock is taken, so a clock failure refuses the change without
  // touching the store. Under contention, the recorded time can precede the commit.
  auto now = current_unix_seconds(*clock);
  if (!now) co_return std::unexpected(now.error());
  auto* hub = mesh.control_hub();
  auto* control = mesh.control_store();
  auto lock = hub->lock_mutations();
  auto guard = co_await std::move(lock);
  // The disable commits under the lock, and the snapshots are built from exactly the epochs it
  // returns.
  auto epochs_op = on_store([control, node, reason, at = *now] { return control->disable_node(node, reason, at); });
  auto epochs = co_await std::move(epochs_op);
  if (!epochs) co_return std::unexpected(store_failure(epochs.error()));
  auto built = hub->build_snapshots(*epochs);
  // The lock is dropped before eviction and broadcast, since the snapshots already reflect the
  // commit.
  guard.reset();
  // Sessions are evicted whether or not the build succeeded, because the node is disabled in the
  // store either way.
  hub->evict_node_sessions(node);
  // A failed build leaves the disable committed. The route answers an internal error with the
  // build text while a background retry rebroadcasts.
  if (!built) {
    auto ex = co_await asio::this_coro::executor;
    schedule_retry(ex, mesh, clock);
    co_return std::unexpected(MeshAdminError::internal(build_failure_text(built.error(), "peer map")));
  }
  hub->broadcast(*built);
  api::NodeDisabled answer;
  answer.node_id = hex_node_id(node);
  answer.node_id_short = store::node_id_short_hex(node);
  // The epoch reported is the one the store returned for this commit, which is also the one the
  // broadcast snapshots were built from.
  answer.peer_map_epoch = epochs->last_peer_map_epoch;
  co_return api::write_document(api::kNodeDisabled, answer);
}

// The clock is used only to time the background retry's pauses.
asio::awaitable<Outcome> remove_work(MeshAdminContext mesh, NodeId node, std::shared_ptr<runtime::Clock> clock) {
  auto* hub = mesh.control_hub();
  auto* control = mesh.control_store();
  auto lock = hub->lock_mutations();
  auto guard = co_await std::move(lock);
  auto removed_op = on_store([control, node] { return control->remove_node(node); });
  auto removed = co_await std::move(removed_op);
  if (!removed) co_return std::unexpected(store_failure(removed.error()));
  std::optional<std::expected<PreparedBroadcast, SnapshotBuildError>> built;
  // Snapshots are rebuilt only when the store reports that the peer map changed. Otherwise `built`
  // stays empty and nothing is broadcast, yet the node's sessions are still evicted.
  if (removed->peer_map_changed) built = hub->build_snapshots(removed->epochs);
  guard.reset();
  hub->evict_node_sessions(node);
  // `built && !*built` picks out a build that was attempted and failed; an empty optional means no
  // build was needed.
  if (built && !*built) {
    auto ex = co_await asio::this_coro::executor;
    schedule_retry(ex, mesh, clock);
    co_return std::unexpected(MeshAdminError::internal(build_failure_text(built->error(), "peer map")));
  }
  if (built) hub->broadcast(**built);
  api::NodeRemoved answer;
  answer.node_id = hex_node_id(node);
  answer.node_id_short = store::node_id_short_hex(node);
  // The answer reports the name and mesh IP that the removal released, as the store returned them.
  answer.released_node_name = removed->node_name;
  answer.released_mesh_ip = store::format_ipv4(removed->mesh_ip);
  answer.peer_map_epoch = removed->epochs.last_peer_map_epoch;
  co_return api::write_document(api::kNodeRemoved, answer);
}

asio::awaitable<Outcome> rename_work(MeshAdminContext mesh, NodeId node, std::string name,
                                     std::shared_ptr<runtime::Clock> clock) {
  auto* hub = mesh.control_hub();
  auto* control = mesh.control_store();
  auto lock = hub->lock_mutations();
  auto guard = co_await std::move(lock);
  // The current record is read under the lock, so the old name and the rename below see the same
  // state.
  auto current_op = on_store([control, node] { return control->get_node(node); });
  auto current = co_await std::move(current_op);
  // A read error here is always internal and does not pass through store_failure. A missing node
  // comes back as an empty optional, not as an error.
  if (!current) co_return std::unexpected(MeshAdminError::internal("store error: " + current.error().message()));
  if (!*current) co_return std::unexpected(MeshAdminError::not_found("node not found"));
  const std::string old_name = (*current)->node_name;
  // Renaming to the current name skips the ACL check but still goes to the store. The answer's
  // `changed` comes from the store's result.
  if (name != old_name) {
    // Both the old and the new name are looked up in the ACL. The first one that any rule
    // references refuses the rename, and the refusal carries the places where that name appears.
    const std::array<std::string, 2> candidates{old_name, name};
    for (const std::string& candidate : candidates) {
      auto places = hub->find_acl_references(candidate);
      if (!places.empty()) {
        co_return std::unexpected(MeshAdminError{MeshAdminError::Kind::NodeNameAclReferenced, candidate, places});
      }
    }
  }
  auto renamed_op = on_store([control, node, name] { return control->rename_node(node, name); });
  auto renamed = co_await std::move(renamed_op);
  if (!renamed) {
    // A name held by another node is reported with the requested name, so the client sees which
    // name clashed.
    if (renamed.error().kind == ControlStoreError::Kind::NodeNameTaken) {
      co_return std::unexpected(MeshAdminError{MeshAdminError::Kind::NodeNameTaken, name, {}});
    }
    co_return std::unexpected(store_failure(renamed.error()));
  }
  std::optional<std::expected<PreparedBroadcast, SnapshotBuildError>> built;
  // Only an active node's rename leads to a rebuild and broadcast. For any other node the change
  // stays in the store alone, and no sessions are evicted.
  if (renamed->node.active()) built = hub->build_snapshots(renamed->epochs);
  guard.reset();
  if (built && !*built) {
    auto ex = co_await asio::this_coro::executor;
    schedule_retry(ex, mesh, clock);
    co_return std::unexpected(MeshAdminError::internal(build_failure_text(built->error(), "peer_map")));
  }
  if (built) hub->broadcast(**built);
  api::NodeRenamed answer;
  answer.node_id = hex_node_id(node);
  answer.node_id_short = store::node_id_short_hex(node);
  answer.old_node_name = old_name;
  answer.node_name = name;
  answer.changed = renamed->name_changed;
  answer.peer_map_epoch = renamed->epochs.last_peer_map_epoch;
  co_return api::write_document(api::kNodeRenamed, answer);
}

// What sets one node change apart from the others, read from its request body. The route itself
// is the same for all: read the body, resolve the node, run the work to its end, audit, answer.
struct NodeMutationPlan {
  // Takes the mesh, the resolved node and the clock. Whatever the body supplied, such as a reason
  // or a new name, is captured inside.
  std::function<asio::awaitable<Outcome>(MeshAdminContext, NodeId, std::shared_ptr<runtime::Clock>)> work;
  // A refusal of the request that only counts once the node has been found.
  std::optional<MeshAdminError> refused;
  // A removal is audited with its reason, in a record of its own.
  std::optional<std::string> removal_reason;
};

// A body that failed to decode is answered 400 and audited before any mesh or node check. After
// that, every failure is audited under the raw node reference and a success under the node's short
// hex id.
asio::awaitable<AdminResponse> run_node_mutation(std::string principal, std::string node_ref, AdminServerState state,
                                                 std::string_view action,
                                                 std::expected<NodeMutationPlan, std::string> plan) {
  if (!plan) {
    audit_admin_mutation_error(principal, action, node_ref, 400, "bad_request");
    co_return invalid_json_body_response(plan.error());
  }
  // A removal is always audited through audit_node_mutation with its reason, on success and on
  // failure. Other actions use the generic error or success record.
  auto audit = [&](std::string_view target, const MeshAdminError* error) {
    if (plan->removal_reason) {
      audit_node_mutation(principal, target, *plan->removal_reason, error);
    } else if (error) {
      audit_mesh_admin_error(principal, action, target, *error);
    } else {
      audit_admin_mutation_ok(principal, action, target, 200);
    }
  };
  auto fail = [&](const MeshAdminError& e) {
    audit(node_ref, &e);
    return mesh_admin_error_response(e);
  };
  auto open_op = open_mutation(state, node_ref);
  auto opened = co_await std::move(open_op);
  if (!opened) co_return fail(opened.error());
  // The refusal is checked only after the node resolves. For example, a rename of an unknown node
  // to a bad name answers not-found, not bad-request.
  if (plan->refused) co_return fail(*plan->refused);
  // The task captures its own copies of the work, mesh, node and clock, so it needs nothing from
  // this route's frame while it runs.
  auto task = [work = plan->work, mesh = opened->mesh, node = opened->node, clock = state.clock] {
    return work(mesh, node, clock);
  };
  auto run = run_to_completion(task, state);
  auto outcome = co_await std::move(run);
  // An outcome error also covers failures after the commit, so the audit records an error even
  // when the change stands.
  if (!outcome) co_return fail(outcome.error());
  audit(store::node_id_short_hex(opened->node), nullptr);
  co_return admin_success_response(200, std::move(*outcome));
}

// An absent reason becomes "disabled by admin". A present one is passed on as given, without the
// trimming that remove applies.
std::expected<NodeMutationPlan, std::string> plan_disable(std::string_view body) {
  auto request = decode_disable_node_request(body);
  if (!request) return std::unexpected(std::move(request.error()));
  std::string reason = request->reason.value_or("disabled by admin");
  return NodeMutationPlan{[reason](MeshAdminContext mesh, NodeId node, std::shared_ptr<runtime::Clock> clock) {
                            return disable_work(std::move(mesh), node, reason, std::move(clock));
                          },
                          std::nullopt, std::nullopt};
}

std::expected<NodeMutationPlan, std::string> plan_remove(std::string_view body) {
  auto request = decode_remove_node_request(body);
  if (!request) return std::unexpected(std::move(request.error()));
  // The reason is trimmed, and an empty result takes the default: "  " trims to "" and becomes
  // "removed by admin". The reason goes only to the audit record; remove_work never receives it.
  std::string reason = request->reason ? std::string(commons::unicode_trim(*request->reason)) : std::string();
  if (reason.empty()) reason = "removed by admin";
  return NodeMutationPlan{[](MeshAdminContext mesh, NodeId node, std::shared_ptr<runtime::Clock> clock) {
                            return remove_work(std::move(mesh), node, std::move(clock));
                          },
                          std::nullopt, std::move(reason)};
}

std::expected<NodeMutationPlan, std::string> plan_rename(std::string_view body) {
  auto request = decode_rename_node_request(body);
  if (!request) return std::unexpected(std::move(request.error()));
  std::optional<MeshAdminError> refused;
  // An invalid name is not refused here but kept in `refused`, so the route answers it only once
  // the node is found.
  if (!store::is_dns_safe_label(request->node_name)) {
    refused = MeshAdminError::bad_request(fmt::format(
        "node_name `{}` must be a DNS-safe label: 1..=63 chars of [a-z0-9-], not starting or ending with '-'",
        request->node_name));
  }
  return NodeMutationPlan{[name = request->node_name](MeshAdminContext mesh, NodeId node,
                                                      std::shared_ptr<runtime::Clock> clock) {
                            return rename_work(std::move(mesh), node, name, std::move(clock));
                          },
                          std::move(refused), std::nullopt};
}

}  // namespace

// Each route builds its plan from the body first. It then hands the plan, decoded or not, to
// run_node_mutation under its audit action name.
asio::awaitable<AdminResponse> disable_node_route(std::string principal, std::string node_ref, std::string body,
                                                  AdminServerState state) {
  auto plan = plan_disable(body);
  return run_node_mutation(std::move(principal), std::move(node_ref), std::move(state), "mesh.disable_node", std::move(plan));
}

asio::awaitable<AdminResponse> remove_node_route(std::string principal, std::string node_ref, std::string body,
                                                 AdminServerState state) {
  auto plan = plan_remove(body);
  return run_node_mutation(std::move(principal), std::move(node_ref), std::move(state), "mesh.remove_node", std::move(plan));
}

asio::awaitable<AdminResponse> rename_node_route(std::string principal, std::string node_ref, std::string body,
                                                 AdminServerState state) {
  auto plan = plan_rename(body);
  return run_node_mutation(std::move(principal), std::move(node_ref), std::move(state), "mesh.rename_node", std::move(plan));
}

}  // namespace trovane::admin::server
