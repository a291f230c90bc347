#pragma once

// A control role without sockets for hub and snapshot tests: a store written record by record (so
// a test can plant records that opening would refuse), a control identity from a fixed seed, a
// manual clock, shared pushers and a hub over them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mesh/acl/acl_policy.hpp"
#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/control/records.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/store/database.hpp"
#include "runtime/clock.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::control::testing {

// A node id whose first byte is `first` and whose other bytes follow from it.
NodeId node(std::uint8_t first);

// An active record with a valid WireGuard key, mesh IP 10.77.0.`first` and name "n{first}".
store::NodeRecord active_record(std::uint8_t first);

// Two groups and two rules: one to nodes over TCP and UDP with a port, one to a network over
// ICMP echo through a gateway.
acl::AclPolicy sample_policy();

// A session's queue as the test reads it.
struct AttachedSession {
  std::uint64_t id = 0;
  runtime::Receiver<SessionPush> queue;
};

// The variant name of a pushed item.
std::string push_name(const SessionPush& item);

// Takes every queued item: their names joined by ",", then "|closed" once every sender is gone or
// "|open" otherwise. Received items are also appended to `taken` when given.
std::string drain(runtime::Receiver<SessionPush>& queue, std::vector<SessionPush>* taken = nullptr);

class ControlWorld {
 public:
  ControlWorld();

  // Writes the record as stored JSON, bypassing every check of the store's own writers.
  void put(const store::NodeRecord& record);
  // Writes the record and, in the same transaction, raises the peer-map epoch and the snapshot
  // batch id by one, as the store's own writers do; returns the epochs written.
  store::StoreEpochs put_and_bump(const store::NodeRecord& record);
  // Writes the three epochs that the store reads together.
  void put_epochs(const store::StoreEpochs& epochs);
  // Writes bytes that do not decode as a record under `id`: every node listing then fails.
  void put_undecodable(const NodeId& id);
  // Deletes the node's record, as removing the node does.
  void erase(const NodeId& id);

  AttachedSession attach(const NodeId& node, std::vector<std::string> capabilities);

  const wire::Bytes32& control_public_key() const;
  DirectEndpointRegistry& install_registry();

  trovane::testing::TempDir dir;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<store::Database> database;
  std::shared_ptr<SharedPushers> pushers = std::make_shared<SharedPushers>(clock->steady_now());
  std::shared_ptr<ControlServer> server;
  std::shared_ptr<ControlHub> hub;
};

}  // namespace trovane::mesh::control::testing
