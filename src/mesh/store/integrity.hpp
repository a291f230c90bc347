#pragma once

// The read-only check, made at every open, that the six data tables agree with each other.

#include <expected>

#include "mesh/store/database.hpp"
#include "mesh/store/records.hpp"

namespace trovane::mesh::store {

// Stops at the first finding; writes, repairs and deletes nothing.
std::expected<void, ControlStoreError> verify_store_integrity(Database& database);

// The rules every stored NodeRecord keeps (StateCorrupted with the rule's text otherwise).
std::expected<void, ControlStoreError> validate_node_record(const NodeRecord& record);

}  // namespace trovane::mesh::store
