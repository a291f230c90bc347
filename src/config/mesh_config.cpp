/*
 * Reads the `mesh` section from a parsed `formats::Value` into `MeshConfig` through declarative
 * tables: each `record::Record` pairs a key name with the member it fills and the reader that
 * converts its value, and `record::read` applies a table to a value. Nested tables reach their
 * sub-readers through the public `deserialize_*` functions, so the mesh table calls the WireGuard,
 * pacing and direct readers below and the control, relay and ACL readers of the sibling files.
 * Default values live in the member initialisers of the header, and the `default_*` helpers only
 * construct them. The `record_of` specialisations hand each table's description to code elsewhere.
 */
#include "config/mesh_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// Composes the string reader into a list reader for `roles`, `join` and the two route lists.
// read_groups wraps it again so each group name maps to a list of strings, and the result is a
// `MeshGroups` map ordered by key rather than by the document.
constexpr auto read_text_list = &record::read_list<&record::read_string>;
constexpr auto read_groups = &record::read_map<read_text_list>;

// The count in the template argument is the number of entries listed. A new key needs it raised,
// because the array takes no more initialisers than its size.
constexpr record::Record<MeshWireGuardConfig, 2> kWireGuardRecord{
    "struct MeshWireGuardConfig",
    {{
        record::defaulted<&MeshWireGuardConfig::mtu, &record::read_u16>("mtu"),
        record::defaulted<&MeshWireGuardConfig::max_peer_tunnels, &record::read_u32>("max_peer_tunnels"),
    }}};

// One table serves both directions: `read_enum` turns text into a mode and `enum_name` turns a
// mode back into text. A mode added here therefore becomes both readable and printable.
constexpr record::Enumeration<RelayUdpSidecarPacingMode, 3> kPacingMode{{{
    {"legacy", RelayUdpSidecarPacingMode::Legacy},
    {"bandwidth", RelayUdpSidecarPacingMode::Bandwidth},
    {"unlimited", RelayUdpSidecarPacingMode::Unlimited},
}}};

// `mode` goes through deserialize_relay_udp_sidecar_pacing_mode, so the texts it sees are matched
// against kPacingMode.
constexpr record::Record<MeshRelayUdpSidecarPacingConfig, 3> kPacingRecord{
    "struct MeshRelayUdpSidecarPacingConfig",
    {{
        record::defaulted<&MeshRelayUdpSidecarPacingConfig::mode, &deserialize_relay_udp_sidecar_pacing_mode>("mode"),
        record::defaulted<&MeshRelayUdpSidecarPacingConfig::target_bps, &record::read_u64>("target_bps"),
        record::defaulted<&MeshRelayUdpSidecarPacingConfig::burst_bytes, &record::read_u64>("burst_bytes"),
    }}};

// The direct table below reads its `stun` key with this table through
// deserialize_mesh_direct_stun_config. `public_endpoint` fills a std::optional, so an unset
// endpoint stays distinct from an empty string.
constexpr record::Record<MeshDirectStunConfig, 3> kStunRecord{
    "struct MeshDirectStunConfig",
    {{
        record::defaulted<&MeshDirectStunConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&MeshDirectStunConfig::listen, &record::read_string>("listen"),
        record::optional<&MeshDirectStunConfig::public_endpoint, &record::read_string>("public_endpoint"),
    }}};

constexpr record::Record<MeshDirectConfig, 2> kDirectRecord{
    "struct MeshDirectConfig",
    {{
        record::defaulted<&MeshDirectConfig::keep_discovery_warm, &record::read_bool>("keep_discovery_warm"),
        record::defaulted<&MeshDirectConfig::stun, &deserialize_mesh_direct_stun_config>("stun"),
    }}};

// There are twenty-two entries, one for each member of `MeshConfig` and in member order. `control`
// and `relay` are the only entries built with `array_required`; every other entry uses `defaulted`
// or `optional`.
constexpr record::Record<MeshConfig, 22> kMeshRecord{
    "struct MeshConfig",
    {{
        record::defaulted<&MeshConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&MeshConfig::node_name, &record::read_string>("node_name"),
        record::defaulted<&MeshConfig::roles, read_text_list>("roles"),
        record::defaulted<&MeshConfig::join, read_text_list>("join"),
        record::optional<&MeshConfig::join_token, &record::read_string>("join_token"),
        record::defaulted<&MeshConfig::control_cert_sha256, &record::read_string>("control_cert_sha256"),
        record::defaulted<&MeshConfig::relay_cert_sha256, &record::read_string>("relay_cert_sha256"),
        record::optional<&MeshConfig::identity_key_path, &record::read_string>("identity_key_path"),
        record::defaulted<&MeshConfig::domain, &record::read_string>("domain"),
        record::defaulted<&MeshConfig::address_pool, &record::read_string>("address_pool"),
        record::defaulted<&MeshConfig::auto_route, &record::read_bool>("auto_route"),
        record::defaulted<&MeshConfig::advertise_routes, read_text_list>("advertise_routes"),
        record::defaulted<&MeshConfig::exclude_routes, read_text_list>("exclude_routes"),
        record::defaulted<&MeshConfig::acl, &visit_mesh_acl_rule_list>("acl"),
        record::defaulted<&MeshConfig::groups, read_groups>("groups"),
        record::array_required<&MeshConfig::control, &deserialize_mesh_control_config>("control"),
        record::array_required<&MeshConfig::relay, &deserialize_mesh_relay_config>("relay"),
        record::defaulted<&MeshConfig::wireguard, &deserialize_mesh_wireguard_config>("wireguard"),
        record::optional<&MeshConfig::bridge_relay_endpoint, &record::read_string>("bridge_relay_endpoint"),
        record::defaulted<&MeshConfig::relay_udp_sidecar_enabled, &record::read_bool>("relay_udp_sidecar_enabled"),
        record::defaulted<&MeshConfig::relay_udp_sidecar_pacing, &deserialize_mesh_relay_udp_sidecar_pacing_config>(
            "relay_udp_sidecar_pacing"),
        record::defaulted<&MeshConfig::direct, &deserialize_mesh_direct_config>("direct"),
    }}};

}  // namespace

// These two feed the member initialisers of `MeshConfig`, so a struct built without reading any
// document already carries this domain and this address pool.
std::string default_mesh_domain() { return "trovane.mesh"; }
std::string default_mesh_address_pool() { return "100.64.0.0/10"; }
// Each of these returns a value-initialised struct, so its defaults are the header's member
// initialisers and can be changed only there.
MeshDirectConfig default_mesh_direct_config() { return MeshDirectConfig{}; }
MeshDirectStunConfig default_mesh_direct_stun_config() { return MeshDirectStunConfig{}; }
MeshRelayUdpSidecarPacingConfig default_mesh_relay_udp_sidecar_pacing_config() {
  return MeshRelayUdpSidecarPacingConfig{};
}

// Looks the mode up in kPacingMode, so the name returned is the same text the reader matches; for
// example, Bandwidth gives "bandwidth".
std::string_view relay_udp_sidecar_pacing_mode_name(RelayUdpSidecarPacingMode mode) {
  return record::enum_name(kPacingMode, mode);
}

// Entry point for the whole section. The nested readers run inside this call, through the entries
// of kMeshRecord.
ReadResult<MeshConfig> deserialize_mesh_config(const formats::Value& value) { return record::read(kMeshRecord, value); }

ReadResult<MeshWireGuardConfig> deserialize_mesh_wireguard_config(const formats::Value& value) {
  return record::read(kWireGuardRecord, value);
}

ReadResult<MeshDirectConfig> deserialize_mesh_direct_config(const formats::Value& value) {
  return record::read(kDirectRecord, value);
}

ReadResult<MeshDirectStunConfig> deserialize_mesh_direct_stun_config(const formats::Value& value) {
  return record::read(kStunRecord, value);
}

ReadResult<MeshRelayUdpSidecarPacingConfig> deserialize_mesh_relay_udp_sidecar_pacing_config(
    const formats::Value& value) {
  return record::read(kPacingRecord, value);
}

ReadResult<RelayUdpSidecarPacingMode> deserialize_relay_udp_sidecar_pacing_mode(const formats::Value& value) {
  return record::read_enum(kPacingMode, value);
}

// These specialisations expose the table descriptions through the generic `record_of`, keyed by
// the struct type.
template <>
formats::record::RecordDesc record_of<MeshConfig>() {
  return kMeshRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MeshWireGuardConfig>() {
  return kWireGuardRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MeshDirectConfig>() {
  return kDirectRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MeshDirectStunConfig>() {
  return kStunRecord.desc();
}

}  // namespace trovane::config
