/*
 * Reads the `mesh.control` and `mesh.relay` tables and their shared TLS pair through
 * `record::Record` tables. Both role tables reach the TLS table through
 * deserialize_mesh_tls_config, and the control table also reaches the join-token list reader of
 * mesh_lists.cpp. One `Enumeration` turns the overflow-policy text into its enum value and also
 * supplies its printed name. The mesh table calls the two role readers for its `control` and
 * `relay` keys.
 */
#include "config/mesh_roles_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// data_queue_overflow_policy_name reads this same table the other way, so DropNewest prints as
// "drop_newest".
constexpr record::Enumeration<DataQueueOverflowPolicy, 2> kOverflowPolicy{{{
    {"drop_oldest", DataQueueOverflowPolicy::DropOldest},
    {"drop_newest", DataQueueOverflowPolicy::DropNewest},
}}};

constexpr record::Record<MeshTlsConfig, 2> kTlsRecord{
    "struct MeshTlsConfig",
    {{
        record::required<&MeshTlsConfig::cert_path, &record::read_string>("cert_path"),
        record::required<&MeshTlsConfig::key_path, &record::read_string>("key_path"),
    }}};

// `tls` uses `array_required` here as in the relay table, so both roles depend on the same TLS
// reader and its two `required` paths.
constexpr record::Record<MeshControlConfig, 4> kControlRecord{
    "struct MeshControlConfig",
    {{
        record::required<&MeshControlConfig::listen, &record::read_string>("listen"),
        record::optional<&MeshControlConfig::state_path, &record::read_string>("state_path"),
        record::defaulted<&MeshControlConfig::join_tokens, &visit_mesh_join_token_list>("join_tokens"),
        record::array_required<&MeshControlConfig::tls, &deserialize_mesh_tls_config>("tls"),
    }}};

// The eight entries match the members of MeshRelayConfig in order. The four `defaulted` numeric
// and policy members have the header initialisers 16, 256, DropOldest and 600.
constexpr record::Record<MeshRelayConfig, 8> kRelayRecord{
    "struct MeshRelayConfig",
    {{
        record::required<&MeshRelayConfig::listen, &record::read_string>("listen"),
        record::optional<&MeshRelayConfig::id, &record::read_string>("id"),
        record::required<&MeshRelayConfig::public_endpoint, &record::read_string>("public_endpoint"),
        record::defaulted<&MeshRelayConfig::max_conns_per_node, &record::read_u32>("max_conns_per_node"),
        record::defaulted<&MeshRelayConfig::data_queue_capacity, &record::read_u32>("data_queue_capacity"),
        record::defaulted<&MeshRelayConfig::data_queue_overflow_policy, &deserialize_data_queue_overflow_policy>(
            "data_queue_overflow_policy"),
        record::defaulted<&MeshRelayConfig::idle_timeout_secs, &record::read_u32>("idle_timeout_secs"),
        record::array_required<&MeshRelayConfig::tls, &deserialize_mesh_tls_config>("tls"),
    }}};

}  // namespace

std::string_view data_queue_overflow_policy_name(DataQueueOverflowPolicy policy) {
  return record::enum_name(kOverflowPolicy, policy);
}

ReadResult<MeshControlConfig> deserialize_mesh_control_config(const formats::Value& value) {
  return record::read(kControlRecord, value);
}

ReadResult<MeshRelayConfig> deserialize_mesh_relay_config(const formats::Value& value) {
  return record::read(kRelayRecord, value);
}

ReadResult<MeshTlsConfig> deserialize_mesh_tls_config(const formats::Value& value) {
  return record::read(kTlsRecord, value);
}

// kRelayRecord uses this reader for `data_queue_overflow_policy`.
ReadResult<DataQueueOverflowPolicy> deserialize_data_queue_overflow_policy(const formats::Value& value) {
  return record::read_enum(kOverflowPolicy, value);
}

template <>
formats::record::RecordDesc record_of<MeshControlConfig>() {
  return kControlRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MeshRelayConfig>() {
  return kRelayRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MeshTlsConfig>() {
  return kTlsRecord.desc();
}

}  // namespace trovane::config
