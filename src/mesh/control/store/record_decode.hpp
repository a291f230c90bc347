#pragma once

// Reading the stored JSON records: one function per record, the only place that knows how a
// record is read, so that the reading machinery behind them can change in one spot.

#include <expected>
#include <string_view>

#include "mesh/control/store/records.hpp"

namespace trovane::mesh::control::store::detail {

std::expected<NodeRecord, ControlStoreError> read_node_record(std::string_view bytes);
std::expected<JoinTokenSpecRecord, ControlStoreError> read_join_token_spec_record(
    std::string_view bytes);
std::expected<TokenUsageRecord, ControlStoreError> read_token_usage_record(std::string_view bytes);

}  // namespace trovane::mesh::control::store::detail
