/*
 * Holds one report per reporting node in a map behind a single lock. Every method takes that lock
 * for its whole work, and readers get copies.
 */
#include "mesh/control/path_summaries.hpp"

#include <algorithm>

#include "commons/crypto/node_id.hpp"

namespace trovane::mesh::control {

void PathSummaries::record(const NodeId& reporter, PathSummaryReport report) {
  (*reports_.lock())[reporter] = std::move(report);
}

void PathSummaries::forget(const NodeId& node) {
  const std::string hex = commons::crypto::node_id_hex(node);
  auto reports = reports_.lock();
  reports->erase(node);
  for (auto& [reporter, report] : *reports) {
    // Path entries name peers by hex string, so a match needs the exact text node_id_hex produces.
    std::erase_if(report.entries, [&](const wire::HeartbeatPathEntry& e) { return e.node_id == hex; });
  }
}

std::optional<PathSummaryReport> PathSummaries::of(const NodeId& reporter) {
  auto reports = reports_.lock();
  const auto it = reports->find(reporter);
  if (it == reports->end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<NodeId, PathSummaryReport>> PathSummaries::all() {
  auto reports = reports_.lock();
  return {reports->begin(), reports->end()};
}

bool PathSummaries::empty() { return reports_.lock()->empty(); }

}  // namespace trovane::mesh::control
