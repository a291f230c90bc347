/*
 * Turns the stored JSON bytes of the three control-store records back into their structs. Each
 * record has a constant table that pairs every member name with its field and its element reader,
 * and marks the member required, defaulted or optional; record::read applies that table to the
 * parsed tree and skips members the table does not declare. read_stored parses first and reads
 * second, and turns a failure at either step into a ControlStoreError::json text, which describe
 * extends with the member path and byte offset. The three public functions differ only in the
 * table they pass.
 */
#include "mesh/control/store/record_decode.hpp"

#include <fmt/format.h>

#include "formats/json/parser.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::mesh::control::store::detail {

namespace {

namespace record = formats::record;
using formats::Value;
using formats::ValueKind;
using record::ReadError;
using record::Result;

// 32-byte identifiers, keys and hashes are stored as arrays of exactly 32 integers 0..255.
Result<Bytes32> read_bytes32(const Value& v) {
  // A value that fails check_sequence returns the error that check_sequence filled in, before the
  // length is looked at.
  ReadError err;
  if (!record::check_sequence(v, err)) return std::unexpected(std::move(err));
  // Exactly 32 items are accepted: 31 or 33 both fail with invalid_length, which carries the count
  // that was found.
  if (v.items.size() != 32) {
    return std::unexpected(record::errors::invalid_length(v.items.size(), "an array of 32 bytes"));
  }
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const Value& item = v.items[i];
    // An integer that to_u64 gives no value for, or one above 255, is an invalid value, and a
    // non-integer item is an invalid type, so [1, 300, …] and [1, "a", …] fail with different
    // errors.
    auto byte = item.kind == ValueKind::Integer ? item.integer.to_u64() : std::nullopt;
    if (!byte || *byte > 255) {
      auto e = item.kind == ValueKind::Integer ? record::errors::invalid_value(item, "u8")
                                               : record::errors::invalid_type(item, "u8");
      // The span is set to the offending item rather than the whole array, so describe reports the
      // offset of that item.
      e.set_span_if_none(item);
      return std::unexpected(std::move(e));
    }
    // The cast loses nothing because the check above has bounded the value to 0..255.
    out[i] = static_cast<std::uint8_t>(*byte);
  }
  return out;
}

// The address is stored as dotted text, the form encode_node_record writes with format_ipv4. A
// non-string gives read_string's error, and text that parse_ipv4 rejects gives an invalid value.
Result<std::uint32_t> read_mesh_ip(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  std::uint32_t ip = 0;
  if (!parse_ipv4(*text, ip)) return std::unexpected(record::errors::invalid_value(v, "an IPv4 address"));
  return ip;
}

// These two spellings must match the texts encode_node_record writes. Any other string is reported
// together with both accepted names.
Result<AllocationState> read_allocation_state(const Value& v) {
  static constexpr std::string_view kVariants[] = {"Allocated", "Disabled"};
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == kVariants[0]) return AllocationState::Allocated;
  if (*text == kVariants[1]) return AllocationState::Disabled;
  return std::unexpected(record::errors::unknown_variant(*text, kVariants));
}

// List readers that apply one element reader to each item: strings for the role and route lists,
// 32-byte ids for used_by_node_ids.
constexpr auto read_strings = &record::read_list<&record::read_string>;
constexpr auto read_ids = &record::read_list<&read_bytes32>;

// roles and capabilities are defaulted and the two disabled_* members are optional, while
// advertised_routes is required even when it is empty. Members this table does not list are
// skipped rather than refused.
constexpr record::Record<NodeRecord, 14> kNodeRecord{
    "struct NodeRecord",
    {{
        record::required<&NodeRecord::node_id, &read_bytes32>("node_id"),
        record::required<&NodeRecord::ed25519_public_key, &read_bytes32>("ed25519_public_key"),
        record::required<&NodeRecord::wireguard_public_key, &record::read_string>(
            "wireguard_public_key"),
        record::required<&NodeRecord::key_epoch, &record::read_u32>("key_epoch"),
        record::required<&NodeRecord::node_name, &record::read_string>("node_name"),
        record::defaulted<&NodeRecord::roles, read_strings>("roles"),
        record::defaulted<&NodeRecord::capabilities, read_strings>("capabilities"),
        record::required<&NodeRecord::mesh_ip, &read_mesh_ip>("mesh_ip"),
        record::required<&NodeRecord::advertised_routes, read_strings>("advertised_routes"),
        record::required<&NodeRecord::first_seen_unix, &record::read_u64>("first_seen_unix"),
        record::required<&NodeRecord::last_seen_unix, &record::read_u64>("last_seen_unix"),
        record::required<&NodeRecord::allocation_state, &read_allocation_state>("allocation_state"),
        record::optional<&NodeRecord::disabled_at_unix, &record::read_u64>("disabled_at_unix"),
        record::optional<&NodeRecord::disabled_reason, &record::read_string>("disabled_reason"),
    }},
    record::UnknownKeys::Skip};

// schema_version is only read here; validate_join_token_spec is what rejects any value other than
// 1.
constexpr record::Record<JoinTokenSpecRecord, 13> kJoinTokenSpecRecord{
    "struct JoinTokenSpecRecord",
    {{
        record::required<&JoinTokenSpecRecord::schema_version, &record::read_u32>("schema_version"),
        record::required<&JoinTokenSpecRecord::token_id, &record::read_string>("token_id"),
        record::required<&JoinTokenSpecRecord::token_hash, &read_bytes32>("token_hash"),
        record::required<&JoinTokenSpecRecord::created_at_unix_seconds, &record::read_u64>(
            "created_at_unix_seconds"),
        record::required<&JoinTokenSpecRecord::created_by, &record::read_string>("created_by"),
        record::optional<&JoinTokenSpecRecord::label, &record::read_string>("label"),
        record::required<&JoinTokenSpecRecord::reusable, &record::read_bool>("reusable"),
        record::optional<&JoinTokenSpecRecord::max_uses, &record::read_u32>("max_uses"),
        record::required<&JoinTokenSpecRecord::expires_at_unix_seconds, &record::read_u64>(
            "expires_at_unix_seconds"),
        record::required<&JoinTokenSpecRecord::bind_roles, read_strings>("bind_roles"),
        record::optional<&JoinTokenSpecRecord::revoked_at_unix_seconds, &record::read_u64>(
            "revoked_at_unix_seconds"),
        record::optional<&JoinTokenSpecRecord::revoked_by, &record::read_string>("revoked_by"),
        record::optional<&JoinTokenSpecRecord::revoked_reason, &record::read_string>(
            "revoked_reason"),
    }},
    record::UnknownKeys::Skip};

// used_by_node_ids is read element by element through read_bytes32, so a single bad id fails the
// whole record.
constexpr record::Record<TokenUsageRecord, 6> kTokenUsageRecord{
    "struct TokenUsageRecord",
    {{
        record::required<&TokenUsageRecord::token_hash, &read_bytes32>("token_hash"),
        record::required<&TokenUsageRecord::use_count, &record::read_u32>("use_count"),
        record::required<&TokenUsageRecord::used_by_node_ids, read_ids>("used_by_node_ids"),
        record::optional<&TokenUsageRecord::first_used_unix, &record::read_u64>("first_used_unix"),
        record::optional<&TokenUsageRecord::last_used_unix, &record::read_u64>("last_used_unix"),
        record::optional<&TokenUsageRecord::revoked_at_unix, &record::read_u64>("revoked_at_unix"),
    }},
    record::UnknownKeys::Skip};

// The reader's text, the member it concerns and where in the stored bytes.
std::string describe(const ReadError& e) {
  // The keys are joined with dots and the offset is the start of the span, so a message m with
  // keys a and b at offset 57 reads "m in member `a.b` at byte offset 57"; either part is left out
  // when it is absent.
  std::string out = e.message;
  if (!e.keys.empty()) {
    std::string path;
    for (const auto& k : e.keys) path += (path.empty() ? "" : ".") + k;
    out += fmt::format(" in member `{}`", path);
  }
  if (e.span) out += fmt::format(" at byte offset {}", e.span->begin);
  return out;
}

template <class T, std::size_t N>
std::expected<T, ControlStoreError> read_stored(const record::Record<T, N>& rec, std::string_view bytes) {
  auto tree = formats::json::parse(bytes);
  if (!tree) return std::unexpected(ControlStoreError::json(tree.error().message()));
  auto out = record::read(rec, *tree);
  if (!out) return std::unexpected(ControlStoreError::json(describe(out.error())));
  return std::move(*out);
}

}  // namespace

// Reads with kNodeRecord; the bytes are normally those written by encode_node_record.
std::expected<NodeRecord, ControlStoreError> read_node_record(std::string_view bytes) {
  return read_stored(kNodeRecord, bytes);
}

std::expected<JoinTokenSpecRecord, ControlStoreError> read_join_token_spec_record(
    std::string_view bytes) {
  return read_stored(kJoinTokenSpecRecord, bytes);
}

std::expected<TokenUsageRecord, ControlStoreError> read_token_usage_record(std::string_view bytes) {
  return read_stored(kTokenUsageRecord, bytes);
}

}  // namespace trovane::mesh::control::store::detail
