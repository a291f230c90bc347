/*
 * Builds the readers of the tun section and its nested sniff section. Constant Record tables list
 * every key with its member and reader, and deserialize_tun_config and deserialize_sniff_config
 * run record::read over them. The two prefix keys go through read_prefix, which picks an integer
 * or a text parser by the value's kind. Lists of ports, IP addresses and strings are read element
 * by element with record::read_list. The WriteOnce members port_table and dns_hijack_targets have
 * no entry in either table, so reading never fills them.
 */
#include "config/tun_config.hpp"

#include "config/address_readers.hpp"
#include "config/key_names.hpp"
#include "config/traffic_values.hpp"
#include "config/tun_prefix.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;
using formats::Value;
using formats::ValueKind;

namespace {

template <auto FromInteger, auto FromText>
record::Result<std::uint8_t> read_prefix(const Value& v, std::string_view expected) {
  std::expected<std::uint8_t, std::string> prefix;
  if (v.kind == ValueKind::Integer) {
    prefix = FromInteger(v.integer);
  } else if (v.kind == ValueKind::String) {
    prefix = FromText(v.text);
  } else {
    return std::unexpected(record::errors::invalid_type(v, expected));
  }
  // The message is moved out of prefix because prefix is not used again after this line.
  if (!prefix) return std::unexpected(record::errors::custom(std::move(prefix).error()));
  return *prefix;
}

record::Result<std::vector<std::uint16_t>> read_port_list(const Value& v) {
  return record::read_list<&record::read_u16>(v);
}

// Each element is read by read_ip_address from address_readers.hpp. Within this file only the dns
// key uses this list reader.
record::Result<std::vector<commons::net::IpAddress>> read_ip_address_list(const Value& v) {
  return record::read_list<&read_ip_address>(v);
}

constexpr record::Record<SniffConfig, 3> kSniffRecord{
    "struct SniffConfig",
    {{
        record::defaulted<&SniffConfig::enabled, &record::read_bool>("enabled"),
        record::defaulted<&SniffConfig::timeout_ms, &record::read_u64>("timeout_ms"),
        record::defaulted<&SniffConfig::ports, &read_string_list>("ports"),
    }}};

// The count 29 must equal the number of entries below. The header says an array is read by
// position, so the order of these entries is the order an array form must follow. Inserting or
// reordering entries changes how such arrays are read.
constexpr record::Record<TunConfig, 29> kTunRecord{
    "struct TunConfig",
    {{
        record::defaulted<&TunConfig::enabled, &record::read_bool>("enabled"),
        record::optional<&TunConfig::name, &record::read_string>("name"),
        record::defaulted<&TunConfig::ipv4_address, &read_ipv4_address>("ipv4_address"),
        record::defaulted<&TunConfig::ipv4_prefix, &deserialize_ipv4_prefix>("ipv4_prefix"),
        record::optional<&TunConfig::ipv6_address, &read_ipv6_address>("ipv6_address"),
        record::defaulted<&TunConfig::ipv6_prefix, &deserialize_ipv6_prefix>("ipv6_prefix"),
        record::optional<&TunConfig::mtu, &record::read_u64>("mtu"),
        record::defaulted<&TunConfig::routes, &read_string_list>("routes"),
        record::defaulted<&TunConfig::exclude_routes, &read_string_list>("exclude_routes"),
        record::defaulted<&TunConfig::dns, &read_ip_address_list>("dns"),
        record::optional<&TunConfig::driver, &record::read_string>("driver"),
        record::optional<&TunConfig::netstack, &record::read_string>("netstack"),
        record::defaulted<&TunConfig::tcp_concurrent_limit, &record::read_u64>("tcp_concurrent_limit"),
        record::defaulted<&TunConfig::udp_session_limit, &record::read_u64>("udp_session_limit"),
        record::defaulted<&TunConfig::tcp_idle_timeout_secs, &record::read_u64>("tcp_idle_timeout_secs"),
        record::defaulted<&TunConfig::udp_idle_timeout_secs, &record::read_u64>("udp_idle_timeout_secs"),
        record::defaulted<&TunConfig::udp_socket_pool_size, &record::read_u64>("udp_socket_pool_size"),
        record::defaulted<&TunConfig::udp_force_ephemeral_ports, &read_port_list>("udp_force_ephemeral_ports"),
        record::defaulted<&TunConfig::udp_quic_sniff, &record::read_bool>("udp_quic_sniff"),
        record::defaulted<&TunConfig::udp_route_by_ip, &record::read_bool>("udp_route_by_ip"),
        record::defaulted<&TunConfig::dns_hijack, &read_string_list>("dns_hijack"),
        record::defaulted<&TunConfig::sniff, &deserialize_sniff_config>("sniff"),
        record::defaulted<&TunConfig::dns_worker_count, &record::read_u64>("dns_worker_count"),
        record::defaulted<&TunConfig::dns_queue_size, &record::read_u64>("dns_queue_size"),
        record::defaulted<&TunConfig::udp_worker_count, &record::read_u64>("udp_worker_count"),
        record::defaulted<&TunConfig::udp_queue_size, &record::read_u64>("udp_queue_size"),
        record::defaulted<&TunConfig::ffi_input_queue_size, &record::read_u64>("ffi_input_queue_size"),
        record::defaulted<&TunConfig::ffi_output_backlog_hwm, &record::read_u64>("ffi_output_backlog_hwm"),
        record::defaulted<&TunConfig::ffi_output_backlog_lwm, &record::read_u64>("ffi_output_backlog_lwm"),
    }}};

}  // namespace

// Builds a new vector on each call, so each SniffConfig gets its own copy of the default. The port
// texts stay uninterpreted until validation fills port_table.
std::vector<std::string> default_sniff_ports() { return {"80", "443", "8080", "8443"}; }

std::vector<std::uint16_t> default_udp_force_ephemeral_ports() { return {53}; }

record::Result<TunConfig> deserialize_tun_config(const Value& value) { return record::read(kTunRecord, value); }

record::Result<SniffConfig> deserialize_sniff_config(const Value& value) { return record::read(kSniffRecord, value); }

record::Result<std::uint8_t> deserialize_ipv4_prefix(const Value& value) {
  // The IPv4 expected text mentions a netmask because parse_ipv4_prefix_text also accepts a dotted
  // mask. The IPv6 reader below has no such form.
  return read_prefix<&ipv4_prefix_from_integer, &parse_ipv4_prefix_text>(value, "IPv4 prefix (0-32) or IPv4 netmask");
}

record::Result<std::uint8_t> deserialize_ipv6_prefix(const Value& value) {
  return read_prefix<&ipv6_prefix_from_integer, &parse_ipv6_prefix_text>(value, "IPv6 prefix (0-128)");
}

template <>
formats::record::RecordDesc record_of<TunConfig>() {
  return kTunRecord.desc();
}

}  // namespace trovane::config
