// The stored JSON records: one descriptor per record, its members in their fixed order, drives both
// the reader and the writer.

#include "mesh/store/records.hpp"

#include <fmt/format.h>

#include <array>

#include "commons/utf8.hpp"
#include "formats/json/parser.hpp"
#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::mesh::store {

namespace {

namespace json = formats::json;
namespace record = formats::record;
using formats::Value;
using formats::ValueKind;
using json::Written;
using record::ReadError;
using record::Result;

// 32-byte identifiers, keys and hashes are stored as arrays of exactly 32 integers 0..255.
Result<Bytes32> read_bytes32(const Value& v) {
  // The value must be a sequence; check_sequence reports through `err` what it found instead, and
  // that report is returned as is.
  ReadError err;
  if (!record::check_sequence(v, err)) return std::unexpected(std::move(err));
  // A list of any other length, such as 31 or 33 items, is refused before any item is read, so
  // `out` is filled only from a full-length array.
  if (v.items.size() != 32) {
    return std::unexpected(record::errors::invalid_length(v.items.size(), "an array of 32 bytes"));
  }
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const Value& item = v.items[i];
    // An item that is not an integer, or one whose integer to_u64 cannot give, has no byte. The
    // error then tells the two apart: 256 is an invalid u8 value, while a string or a null is the
    // wrong type.
    auto byte = item.kind == ValueKind::Integer ? item.integer.to_u64() : std::nullopt;
    if (!byte || *byte > 255) {
      auto e = item.kind == ValueKind::Integer ? record::errors::invalid_value(item, "u8")
                                               : record::errors::invalid_type(item, "u8");
      // The item's own position is attached when the reader left none, so describe can name the
      // byte offset of the offending item.
      e.set_span_if_none(item);
      return std::unexpected(std::move(e));
    }
    out[i] = static_cast<std::uint8_t>(*byte);
  }
  return out;
}

// Identifiers are most of a usage record's bytes, and a token shared by every node rewrites its
// whole list on each join: each byte's text comes from a table.
void write_bytes32(std::string& out, const Bytes32& b) {
  // Built once on first use, the table maps each byte to its decimal text, such as 7 to "7" and
  // 255 to "255". A full array is then at most 32 × 3 digits, 31 commas and 2 brackets, which is
  // 129 characters.
  static const auto kByteText = [] {
    std::array<std::string, 256> t;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
    return t;
  }();
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(',');
    out += kByteText[b[i]];
  }
  out.push_back(']');
}

Result<NodeId> read_node_id(const Value& v) {
  auto bytes = read_bytes32(v);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return NodeId{*bytes};
}

void write_node_id(std::string& out, const NodeId& id) { write_bytes32(out, id.bytes); }

void write_ids(std::string& out, const std::vector<NodeId>& ids) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    write_node_id(out, ids[i]);
  }
  out.push_back(']');
}

// Text that is not UTF-8 would be stored but never read back: it fails the write.
Written write_text(std::string& out, std::string_view text) {
  json::write_string(out, text);
  return commons::is_valid_utf8(text) ? Written::Value : Written::Invalid;
}

Written write_texts(std::string& out, const std::vector<std::string>& texts) {
  Written written = Written::Value;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    // Every item is still written after a bad one, and the list as a whole reports Invalid if any
    // single item is.
    if (write_text(out, texts[i]) == Written::Invalid) written = Written::Invalid;
  }
  out.push_back(']');
  return written;
}

Result<std::uint32_t> read_mesh_ip(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  std::uint32_t ip = 0;
  // The text must parse as a dotted IPv4 address into a 32-bit value; anything else is reported as
  // an invalid value at `v`.
  if (!parse_ipv4(*text, ip)) return std::unexpected(record::errors::invalid_value(v, "an IPv4 address"));
  return ip;
}

void write_mesh_ip(std::string& out, std::uint32_t ip) { json::write_string(out, format_ipv4(ip)); }

// The reader and the writer both index this table, with 0 for Allocated and 1 for Disabled, so the
// two stay in step only while that order holds.
constexpr std::string_view kAllocationStates[] = {"Allocated", "Disabled"};

Result<AllocationState> read_allocation_state(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == kAllocationStates[0]) return AllocationState::Allocated;
  if (*text == kAllocationStates[1]) return AllocationState::Disabled;
  return std::unexpected(record::errors::unknown_variant(*text, kAllocationStates));
}

void write_allocation_state(std::string& out, AllocationState state) {
  // Any state other than Allocated is written as "Disabled".
  json::write_string(out, kAllocationStates[state == AllocationState::Allocated ? 0 : 1]);
}

constexpr auto read_strings = &record::read_list<&record::read_string>;
constexpr auto read_ids = &record::read_list<&read_node_id>;
constexpr auto read_text = &record::read_string;
constexpr auto write_u64 = &json::write_u64;

// Members are written in this order. Required members must be present, defaulted ones fall back to
// their default when absent, and optional ones may be absent or null. Keys not listed here are
// skipped on read. key_epoch is read as u32 but written with the u64 writer.
constexpr auto kNodeRecord = json::codec<NodeRecord>(
    "struct NodeRecord",
    {
        json::required<&NodeRecord::node_id, &read_node_id, &write_node_id>("node_id"),
        json::required<&NodeRecord::ed25519_public_key, &read_bytes32, &write_bytes32>("ed25519_public_key"),
        json::required<&NodeRecord::wireguard_public_key, read_text, &write_text>("wireguard_public_key"),
        json::required<&NodeRecord::key_epoch, &record::read_u32, write_u64>("key_epoch"),
        json::required<&NodeRecord::node_name, read_text, &write_text>("node_name"),
        json::defaulted<&NodeRecord::roles, read_strings, &write_texts>("roles"),
        json::defaulted<&NodeRecord::capabilities, read_strings, &write_texts>("capabilities"),
        json::required<&NodeRecord::mesh_ip, &read_mesh_ip, &write_mesh_ip>("mesh_ip"),
        json::required<&NodeRecord::advertised_routes, read_strings, &write_texts>("advertised_routes"),
        json::required<&NodeRecord::first_seen_unix, &record::read_u64, write_u64>("first_seen_unix"),
        json::required<&NodeRecord::last_seen_unix, &record::read_u64, write_u64>("last_seen_unix"),
        json::required<&NodeRecord::allocation_state, &read_allocation_state, &write_allocation_state>(
            "allocation_state"),
        json::optional<&NodeRecord::disabled_at_unix, &record::read_u64, write_u64>("disabled_at_unix"),
        json::optional<&NodeRecord::disabled_reason, read_text, &write_text>("disabled_reason"),
    },
    record::UnknownKeys::Skip);

using Spec = JoinTokenSpecRecord;
constexpr auto kJoinTokenSpecRecord = json::codec<Spec>(
    "struct JoinTokenSpecRecord",
    {
        json::required<&Spec::schema_version, &record::read_u32, write_u64>("schema_version"),
        json::required<&Spec::token_id, read_text, &write_text>("token_id"),
        json::required<&Spec::token_hash, &read_bytes32, &write_bytes32>("token_hash"),
        json::required<&Spec::created_at_unix_seconds, &record::read_u64, write_u64>("created_at_unix_seconds"),
        json::required<&Spec::created_by, read_text, &write_text>("created_by"),
        json::optional<&Spec::label, read_text, &write_text>("label"),
        json::required<&Spec::reusable, &record::read_bool, &json::write_bool>("reusable"),
        json::optional<&Spec::max_uses, &record::read_u32, write_u64>("max_uses"),
        json::required<&Spec::expires_at_unix_seconds, &record::read_u64, write_u64>("expires_at_unix_seconds"),
        json::required<&Spec::bind_roles, read_strings, &write_texts>("bind_roles"),
        json::optional<&Spec::revoked_at_unix_seconds, &record::read_u64, write_u64>("revoked_at_unix_seconds"),
        json::optional<&Spec::revoked_by, read_text, &write_text>("revoked_by"),
        json::optional<&Spec::revoked_reason, read_text, &write_text>("revoked_reason"),
    },
    record::UnknownKeys::Skip);

// used_by_node_ids is the only member holding text or list items, which lets
// UsageRecordBytes::make find its empty brackets by name.
constexpr auto kTokenUsageRecord = json::codec<TokenUsageRecord>(
    "struct TokenUsageRecord",
    {
        json::required<&TokenUsageRecord::token_hash, &read_bytes32, &write_bytes32>("token_hash"),
        json::required<&TokenUsageRecord::use_count, &record::read_u32, write_u64>("use_count"),
        json::required<&TokenUsageRecord::used_by_node_ids, read_ids, &write_ids>("used_by_node_ids"),
        json::optional<&TokenUsageRecord::first_used_unix, &record::read_u64, write_u64>("first_used_unix"),
        json::optional<&TokenUsageRecord::last_used_unix, &record::read_u64, write_u64>("last_used_unix"),
        json::optional<&TokenUsageRecord::revoked_at_unix, &record::read_u64, write_u64>("revoked_at_unix"),
    },
    record::UnknownKeys::Skip);

// The reader's text, the member it concerns and where in the stored bytes.
std::string describe(const ReadError& e) {
  // The keys are joined with dots, so keys "a" and "b" give "in member `a.b`", followed by the
  // byte offset when the error carries a span.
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
std::expected<T, ControlStoreError> read_stored(const json::Codec<T, N>& rec, std::string_view bytes) {
  json::ParseOptions options;
  // The parser is handed the descriptor's member count N as root_members.
  options.root_members = N;
  auto tree = json::parse(bytes, options);
  // A parse failure and a member that fails to read both become JSON errors, the latter with
  // describe's member path and offset.
  if (!tree) return std::unexpected(ControlStoreError::json(tree.error().message()));
  auto out = record::read(rec.reader, *tree);
  if (!out) return std::unexpected(ControlStoreError::json(describe(out.error())));
  return std::move(*out);
}

// Compact JSON, members in their fixed order, absent optionals as null.
template <class T, std::size_t N>
std::expected<std::string, ControlStoreError> write_stored(const json::Codec<T, N>& rec, const T& value,
                                                           std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  // write_record returns the name of a member whose text was invalid; that member's output is
  // discarded with the whole string.
  if (auto invalid = json::write_record(out, rec, value)) {
    return std::unexpected(ControlStoreError::json(fmt::format("text is not valid UTF-8 in member `{}`", *invalid)));
  }
  return out;
}

}  // namespace

std::expected<std::string, ControlStoreError> encode_node_record(const NodeRecord& r) {
  // The reserve is only a capacity hint, scaled with the name and route list; a longer record
  // still encodes.
  return write_stored(kNodeRecord, r, 512 + r.node_name.size() + r.advertised_routes.size() * 24);
}

std::expected<std::string, ControlStoreError> encode_join_token_spec_record(const JoinTokenSpecRecord& r) {
  return write_stored(kJoinTokenSpecRecord, r, 384);
}

std::expected<std::string, ControlStoreError> encode_token_usage_record(const TokenUsageRecord& r) {
  // 130 bytes per identifier cover its 129-character array and a separating comma.
  return write_stored(kTokenUsageRecord, r, 256 + r.used_by_node_ids.size() * 130);
}

// The items carry no enclosing brackets, only comma-separated arrays, the form make and
// append_node_id_item expect.
std::string encode_node_id_items(const std::vector<NodeId>& ids) {
  std::string items;
  items.reserve(ids.size() * 130);
  for (const auto& id : ids) append_node_id_item(items, id);
  return items;
}

void append_node_id_item(std::string& items, const NodeId& id) {
  // A comma goes only between items, so the first item starts the text bare.
  if (!items.empty()) items.push_back(',');
  write_node_id(items, id);
}

std::expected<UsageRecordBytes, ControlStoreError> UsageRecordBytes::make(const TokenUsageRecord& record,
                                                                          std::string_view id_items,
                                                                          const NodeId* appended) {
  // The record with an empty list, whose brackets then take the items: no other member holds
  // text, so the list's member name is found only where it stands.
  TokenUsageRecord head{record.token_hash,      record.use_count,      {},
                        record.first_used_unix, record.last_used_unix, record.revoked_at_unix};
  UsageRecordBytes out;
  auto bare = write_stored(kTokenUsageRecord, head, 256);
  if (!bare) return std::unexpected(std::move(bare).error());
  out.bare_ = std::move(*bare);
  static constexpr std::string_view kEmptyList = "\"used_by_node_ids\":[]";
  // The key text "used_by_node_ids":[] is 21 characters, so find's position plus 20 points at the
  // closing ']'. The items are spliced in just before it.
  out.close_ = out.bare_.find(kEmptyList) + kEmptyList.size() - 1;
  // id_items must already be in encode_node_id_items' comma-separated form, as it is placed
  // between the brackets unchanged.
  out.items_ = id_items;
  if (appended) {
    // The appended identifier needs a leading comma only when existing items precede it; alone it
    // opens the list.
    if (!id_items.empty()) out.appended_.push_back(',');
    write_node_id(out.appended_, *appended);
  }
  return out;
}

// Four pieces are copied in order: the record up to the list's ']', the existing items, the
// appended item, then ']' and the rest. `out` must have room for them all.
void UsageRecordBytes::write_to(std::span<char> out) const {
  char* at = out.data();
  auto put = [&](std::string_view part) { at = std::copy(part.begin(), part.end(), at); };
  std::string_view bare = bare_;
  put(bare.substr(0, close_));
  put(items_);
  put(appended_);
  put(bare.substr(close_));
}

std::expected<std::string, ControlStoreError> encode_token_usage_record(const TokenUsageRecord& record,
                                                                        std::string_view id_items,
                                                                        const NodeId* appended) {
  auto parts = UsageRecordBytes::make(record, id_items, appended);
  if (!parts) return std::unexpected(std::move(parts).error());
  // The buffer is sized by parts->size() before write_to fills it, so no appending or reallocation
  // happens during the copy.
  std::string out(parts->size(), '\0');
  parts->write_to(out);
  return out;
}

// Decoding skips unknown keys and applies defaults for absent roles and capabilities, per
// kNodeRecord.
std::expected<NodeRecord, ControlStoreError> decode_node_record(std::string_view bytes) {
  return read_stored(kNodeRecord, bytes);
}

std::expected<JoinTokenSpecRecord, ControlStoreError> decode_join_token_spec_record(std::string_view bytes) {
  return read_stored(kJoinTokenSpecRecord, bytes);
}

std::expected<TokenUsageRecord, ControlStoreError> decode_token_usage_record(std::string_view bytes) {
  return read_stored(kTokenUsageRecord, bytes);
}

}  // namespace trovane::mesh::store
