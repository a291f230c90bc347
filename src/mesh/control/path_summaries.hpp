#pragma once

// The latest path summary each node reported with its heartbeats: which peers it reaches directly
// and which through the relay. The Admin API shows them; an evicted node's summary goes, and so
// do the other nodes' entries about it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/control/records.hpp"
#include "runtime/guarded.hpp"

namespace trovane::mesh::control {

struct PathSummaryReport {
  std::string reporter_node_id;  // 64 lowercase hexadecimal characters
  std::uint64_t reported_at_unix_seconds = 0;
  std::vector<wire::HeartbeatPathEntry> entries;
  friend bool operator==(const PathSummaryReport&, const PathSummaryReport&) = default;
};

class PathSummaries {
 public:
  // Takes the place of the node's previous report.
  void record(const NodeId& reporter, PathSummaryReport report);
  // Forgets the node's report and every other report's entries about it.
  void forget(const NodeId& node);
  // Nothing when the node has no report.
  std::optional<PathSummaryReport> of(const NodeId& reporter);
  // Every report with its reporter, in no particular order.
  std::vector<std::pair<NodeId, PathSummaryReport>> all();
  bool empty();

 private:
  runtime::Guarded<std::unordered_map<NodeId, PathSummaryReport>> reports_;
};

}  // namespace trovane::mesh::control
