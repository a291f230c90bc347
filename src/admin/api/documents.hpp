/*
 * Declares each Admin API request, answer and error body as a plain struct paired with one inline
 * constexpr codec, so the same declaration drives both JSON writing and record reading. A codec is
 * an ordered list of Field entries, each built from a member pointer, a reader from
 * formats::record and a writer from formats::json. The helper templates at the top bundle the
 * common reader and writer pairings. Nested records and lists reach another codec by reference, so
 * a codec must be declared above any codec that embeds it. Request codecs are declared without an
 * unknown-key setting, while every answer codec passes kSkip. write_document turns any codec and
 * value into compact JSON.
 */
#pragma once

// The Admin API's JSON bodies, each declared once: the server writes its answers and reads its
// requests through these declarations, the operator client writes its requests and the reports
// read the answers through the same ones. Key order, null for an absent value and left-out keys
// are all the declaration's, so the bytes on the wire follow from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/readers.hpp"

namespace trovane::admin::api {

namespace json = formats::json;
namespace record = formats::record;

// These are function-pointer constants for the string and string-list pair. kReadTexts
// instantiates read_list with read_string, so a list is read element by element through the same
// text reader used for a single string.
inline constexpr auto kReadText = &record::read_string;
inline constexpr auto kReadTexts = &record::read_list<&record::read_string>;
inline constexpr auto kWriteText = &json::write_string;
inline constexpr auto kWriteTexts = json::write_list<&json::write_string>;

// Shorthands for the common kinds of key; the status documents are mostly made of these.
inline constexpr auto kReadU64 = &record::read_u64;
// Only the u64 pair gets named shorthands. The other scalar kinds are spelled out inside their
// helper or at each use.
inline constexpr auto kWriteU64 = &json::write_u64;

// Each helper fixes the reader and writer for one kind of value, so a declaration names only the
// member and the key. All of these helpers produce a required key.
template <auto Member>
constexpr json::Field u64_key(std::string_view name) {
  return json::required<Member, kReadU64, kWriteU64>(name);
}
template <auto Member>
constexpr json::Field bool_key(std::string_view name) {
  return json::required<Member, &record::read_bool, &json::write_bool>(name);
}
template <auto Member>
constexpr json::Field text_key(std::string_view name) {
  return json::required<Member, kReadText, kWriteText>(name);
}
// Nullable: written as null when the member holds nothing.
template <auto Member>
constexpr json::Field nullable_u64_key(std::string_view name) {
  // Contrast with section_key below: this Field has no omit_when_absent wrapper, so an empty
  // member still produces the key, holding null.
  return json::optional<Member, kReadU64, kWriteU64>(name);
}
// A nested record.
template <auto Member, const auto& Declared>
constexpr json::Field record_key(std::string_view name) {
  // Declared is a reference template parameter, so it must name a codec with static storage, such
  // as the inline constexpr constants below. The nested object is read and written through that
  // codec's own key list and unknown-key setting.
  return json::required<Member, &json::read_record_value<Declared>, json::write_record_value<Declared>>(name);
}
// A nested record left out when the member holds nothing.
template <auto Member, const auto& Declared>
constexpr json::Field section_key(std::string_view name) {
  // This is the same optional record Field that StunStatus::server uses directly, but wrapped in
  // omit_when_absent. That wrapper is what drops the key instead of writing null.
  return json::omit_when_absent(
      json::optional<Member, &json::read_record_value<Declared>, json::write_record_value<Declared>>(name));
}
// A list of nested records.
template <auto Member, const auto& Declared>
constexpr json::Field records_key(std::string_view name) {
  // read_record_value is nested inside read_list, so each element is read as a full record under
  // Declared. The key is required even when the vector holds no elements.
  return json::required<Member, &record::read_list<&json::read_record_value<Declared>>,
                        json::write_list<json::write_record_value<Declared>>>(name);
}

// ---- requests ---------------------------------------------------------------------------------
// Read strictly: the positional form must give every member, so they are all `array_required`.

struct IssueJoinRequest {
  // All six members are std::optional, so a parsed request keeps a value that was given apart from
  // a position left empty.
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> label;
  std::optional<std::uint64_t> expires_in_secs;
  // Here max_uses is 32 bits and read with read_u32, while TokenEntry::max_uses is 64 bits. The
  // same writer, write_u64, serves both widths.
  std::optional<std::uint32_t> max_uses;
  std::optional<bool> reusable;
  std::optional<std::string> trust_mode;
};

// The quoted name is the record name this codec cites. The field order is the key order, so moving
// a field also moves its position in the body.
inline constexpr auto kIssueJoinRequest = json::codec<IssueJoinRequest>(
    "struct IssueJoinRequest",
    {
        json::array_required<&IssueJoinRequest::roles, kReadTexts, kWriteTexts>("roles"),
        json::array_required<&IssueJoinRequest::label, kReadText, kWriteText>("label"),
        json::array_required<&IssueJoinRequest::expires_in_secs, &record::read_u64, &json::write_u64>(
            "expires_in_secs"),
        json::array_required<&IssueJoinRequest::max_uses, &record::read_u32, &json::write_u64>("max_uses"),
        json::array_required<&IssueJoinRequest::reusable, &record::read_bool, &json::write_bool>("reusable"),
        json::array_required<&IssueJoinRequest::trust_mode, kReadText, kWriteText>("trust_mode"),
    });

struct DecodeJoinRequest {
  std::string join_code;
};

// Unlike the other requests, join_code is a plain required key over a non-optional string.
inline constexpr auto kDecodeJoinRequest = json::codec<DecodeJoinRequest>(
    "struct DecodeJoinRequest", {json::required<&DecodeJoinRequest::join_code, kReadText, kWriteText>("join_code")});

// Revoke, disable and remove: one optional reason. Each route names its own record in errors.
struct ReasonRequest {
  std::optional<std::string> reason;
};

// One Field object is shared by three codecs, which keeps the key name, reader and writer
// identical across those routes. Only the record name passed to codec differs.
inline constexpr json::Field kReasonField =
    json::array_required<&ReasonRequest::reason, kReadText, kWriteText>("reason");
inline constexpr auto kRevokeTokenRequest = json::codec<ReasonRequest>("struct RevokeTokenRequest", {kReasonField});
inline constexpr auto kDisableNodeRequest = json::codec<ReasonRequest>("struct DisableNodeRequest", {kReasonField});
inline constexpr auto kRemoveNodeRequest = json::codec<ReasonRequest>("struct RemoveNodeRequest", {kReasonField});

struct RenameNodeRequest {
  std::string node_name;
};

// node_name is a required key over a plain string, as in DecodeJoinRequest, rather than an
// array_required optional.
inline constexpr auto kRenameNodeRequest = json::codec<RenameNodeRequest>(
    "struct RenameNodeRequest", {json::required<&RenameNodeRequest::node_name, kReadText, kWriteText>("node_name")});

// ---- answers (the `data` of the success envelope) ---------------------------------------------
// Read tolerantly by the reports (record::read_partial): an older or newer server may differ.

constexpr auto kSkip = record::UnknownKeys::Skip;

// expires_at_unix_seconds defaults to 0. The key is required, not nullable, so a member left unset
// is written as 0.
struct JoinCodeIssued {
  std::string join_code;
  std::string token_id;
  std::uint64_t expires_at_unix_seconds = 0;
  std::vector<std::string> roles;
};

inline constexpr auto kJoinCodeIssued = json::codec<JoinCodeIssued>(
    "struct JoinCodeIssued",
    {
        json::required<&JoinCodeIssued::join_code, kReadText, kWriteText>("join_code"),
        json::required<&JoinCodeIssued::token_id, kReadText, kWriteText>("token_id"),
        json::required<&JoinCodeIssued::expires_at_unix_seconds, &record::read_u64, &json::write_u64>(
            "expires_at_unix_seconds"),
        json::required<&JoinCodeIssued::roles, kReadTexts, kWriteTexts>("roles"),
    },
    kSkip);

struct TokenRevoked {
  std::string token_id;
  std::uint64_t revoked_at_unix_seconds = 0;
  std::optional<std::string> revoked_reason;
};

// revoked_reason is the only nullable key here; token_id and the revocation time are required.
inline constexpr auto kTokenRevoked = json::codec<TokenRevoked>(
    "struct TokenRevoked",
    {
        json::required<&TokenRevoked::token_id, kReadText, kWriteText>("token_id"),
        json::required<&TokenRevoked::revoked_at_unix_seconds, &record::read_u64, &json::write_u64>(
            "revoked_at_unix_seconds"),
        json::optional<&TokenRevoked::revoked_reason, kReadText, kWriteText>("revoked_reason"),
    },
    kSkip);

// The three node changes answer with the node's ids first and the peer-map epoch they produced.
// The control hub has broadcast the change when they answer; relays follow within a bounded delay.
inline constexpr std::string_view kRelayConvergence = "bounded_delay";

// control_converged and relay_convergence carry defaults (true and kRelayConvergence). A server
// that fills only the ids and the epoch still writes both of those keys.
struct NodeDisabled {
  std::string node_id;
  std::string node_id_short;
  bool control_converged = true;
  std::string relay_convergence{kRelayConvergence};
  std::uint64_t peer_map_epoch = 0;
};

inline constexpr auto kNodeDisabled = json::codec<NodeDisabled>(
    "struct NodeDisabled",
    {
        json::required<&NodeDisabled::node_id, kReadText, kWriteText>("node_id"),
        json::required<&NodeDisabled::node_id_short, kReadText, kWriteText>("node_id_short"),
        json::required<&NodeDisabled::control_converged, &record::read_bool, &json::write_bool>("control_converged"),
        json::required<&NodeDisabled::relay_convergence, kReadText, kWriteText>("relay_convergence"),
        json::required<&NodeDisabled::peer_map_epoch, &record::read_u64, &json::write_u64>("peer_map_epoch"),
    },
    kSkip);

struct NodeRemoved {
  std::string node_id;
  std::string node_id_short;
  std::string released_node_name;
  std::string released_mesh_ip;
  std::uint64_t peer_map_epoch = 0;
  bool control_converged = true;
  std::string relay_convergence{kRelayConvergence};
};

// The key order differs from NodeDisabled: here peer_map_epoch comes before control_converged and
// relay_convergence, because each codec's list fixes its own order.
inline constexpr auto kNodeRemoved = json::codec<NodeRemoved>(
    "struct NodeRemoved",
    {
        json::required<&NodeRemoved::node_id, kReadText, kWriteText>("node_id"),
        json::required<&NodeRemoved::node_id_short, kReadText, kWriteText>("node_id_short"),
        json::required<&NodeRemoved::released_node_name, kReadText, kWriteText>("released_node_name"),
        json::required<&NodeRemoved::released_mesh_ip, kReadText, kWriteText>("released_mesh_ip"),
        json::required<&NodeRemoved::peer_map_epoch, &record::read_u64, &json::write_u64>("peer_map_epoch"),
        json::required<&NodeRemoved::control_converged, &record::read_bool, &json::write_bool>("control_converged"),
        json::required<&NodeRemoved::relay_convergence, kReadText, kWriteText>("relay_convergence"),
    },
    kSkip);

struct NodeRenamed {
  std::string node_id;
  std::string node_id_short;
  std::string old_node_name;
  std::string node_name;
  // changed defaults to false and is a required bool. old_node_name and node_name are both always
  // written, even when they are equal.
  bool changed = false;
  std::uint64_t peer_map_epoch = 0;
};

inline constexpr auto kNodeRenamed = json::codec<NodeRenamed>(
    "struct NodeRenamed",
    {
        json::required<&NodeRenamed::node_id, kReadText, kWriteText>("node_id"),
        json::required<&NodeRenamed::node_id_short, kReadText, kWriteText>("node_id_short"),
        json::required<&NodeRenamed::old_node_name, kReadText, kWriteText>("old_node_name"),
        json::required<&NodeRenamed::node_name, kReadText, kWriteText>("node_name"),
        json::required<&NodeRenamed::changed, &record::read_bool, &json::write_bool>("changed"),
        json::required<&NodeRenamed::peer_map_epoch, &record::read_u64, &json::write_u64>("peer_map_epoch"),
    },
    kSkip);

struct NodeEntry {
  std::string node_id_short;
  std::optional<std::string> node_id;  // with `?full=true` only
  std::string node_name;
  std::string mesh_ip;
  std::vector<std::string> roles;
  std::vector<std::string> capabilities;
  std::uint64_t last_seen_unix = 0;
  std::optional<bool> online;  // only while the control hub runs
  bool disabled = false;
  std::optional<std::string> disabled_reason;
  std::vector<std::string> advertised_routes;
};

// Two kinds of absent value meet here. node_id and online are dropped when empty, while
// disabled_reason stays as null. Example: an enabled node listed without ?full=true while the hub
// is stopped writes no node_id key and no online key, but it does write "disabled_reason":null.
inline constexpr auto kNodeEntry = json::codec<NodeEntry>(
    "struct NodeEntry",
    {
        json::required<&NodeEntry::node_id_short, kReadText, kWriteText>("node_id_short"),
        json::omit_when_absent(json::optional<&NodeEntry::node_id, kReadText, kWriteText>("node_id")),
        json::required<&NodeEntry::node_name, kReadText, kWriteText>("node_name"),
        json::required<&NodeEntry::mesh_ip, kReadText, kWriteText>("mesh_ip"),
        json::required<&NodeEntry::roles, kReadTexts, kWriteTexts>("roles"),
        json::required<&NodeEntry::capabilities, kReadTexts, kWriteTexts>("capabilities"),
        json::required<&NodeEntry::last_seen_unix, &record::read_u64, &json::write_u64>("last_seen_unix"),
        json::omit_when_absent(json::optional<&NodeEntry::online, &record::read_bool, &json::write_bool>("online")),
        json::required<&NodeEntry::disabled, &record::read_bool, &json::write_bool>("disabled"),
        json::optional<&NodeEntry::disabled_reason, kReadText, kWriteText>("disabled_reason"),
        json::required<&NodeEntry::advertised_routes, kReadTexts, kWriteTexts>("advertised_routes"),
    },
    kSkip);

struct NodeListing {
  std::vector<NodeEntry> nodes;
};

// Entries go through kNodeEntry, whose own kSkip governs unknown keys inside each entry,
// separately from this outer record's kSkip.
inline constexpr auto kNodeListing = json::codec<NodeListing>(
    "struct NodeListing",
    {json::required<&NodeListing::nodes, &record::read_list<&json::read_record_value<kNodeEntry>>,
                    json::write_list<json::write_record_value<kNodeEntry>>>("nodes")},
    kSkip);

struct TokenEntry {
  std::string token_id;
  std::optional<std::string> label;
  std::vector<std::string> roles;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t expires_at_unix_seconds = 0;
  bool reusable = false;
  std::optional<std::uint64_t> max_uses;  // null: unlimited
  std::uint64_t use_count = 0;
  std::optional<std::uint64_t> revoked_at_unix_seconds;
  std::optional<std::string> revoked_reason;
};

// label, max_uses, revoked_at_unix_seconds and revoked_reason are nullable rather than omitted.
// Every TokenEntry object therefore carries all ten keys, with null wherever a member is empty.
inline constexpr auto kTokenEntry = json::codec<TokenEntry>(
    "struct TokenEntry",
    {
        json::required<&TokenEntry::token_id, kReadText, kWriteText>("token_id"),
        json::optional<&TokenEntry::label, kReadText, kWriteText>("label"),
        json::required<&TokenEntry::roles, kReadTexts, kWriteTexts>("roles"),
        json::required<&TokenEntry::created_at_unix_seconds, &record::read_u64, &json::write_u64>(
            "created_at_unix_seconds"),
        json::required<&TokenEntry::expires_at_unix_seconds, &record::read_u64, &json::write_u64>(
            "expires_at_unix_seconds"),
        json::required<&TokenEntry::reusable, &record::read_bool, &json::write_bool>("reusable"),
        json::optional<&TokenEntry::max_uses, &record::read_u64, &json::write_u64>("max_uses"),
        json::required<&TokenEntry::use_count, &record::read_u64, &json::write_u64>("use_count"),
        json::optional<&TokenEntry::revoked_at_unix_seconds, &record::read_u64, &json::write_u64>(
            "revoked_at_unix_seconds"),
        json::optional<&TokenEntry::revoked_reason, kReadText, kWriteText>("revoked_reason"),
    },
    kSkip);

struct TokenListing {
  std::vector<TokenEntry> tokens;
};

// This mirrors kNodeListing: a single required list, with each element read and written through
// kTokenEntry.
inline constexpr auto kTokenListing = json::codec<TokenListing>(
    "struct TokenListing",
    {json::required<&TokenListing::tokens, &record::read_list<&json::read_record_value<kTokenEntry>>,
                    json::write_list<json::write_record_value<kTokenEntry>>>("tokens")},
    kSkip);

// ---- the envelope of a refusal ----------------------------------------------------------------

struct ErrorBody {
  std::string code;
  std::string message;
  // retryable defaults to false, so an ErrorBody built without setting it writes
  // "retryable":false.
  bool retryable = false;
};

inline constexpr auto kErrorBody = json::codec<ErrorBody>(
    "struct ErrorBody",
    {
        json::required<&ErrorBody::code, kReadText, kWriteText>("code"),
        json::required<&ErrorBody::message, kReadText, kWriteText>("message"),
        json::required<&ErrorBody::retryable, &record::read_bool, &json::write_bool>("retryable"),
    },
    kSkip);

struct ErrorEnvelope {
  // ok defaults to false, so an envelope written without touching it starts with "ok":false ahead
  // of the nested error object.
  bool ok = false;
  ErrorBody error;
};

// The error key is a required nested record read through kErrorBody, so that codec's kSkip also
// applies inside the error object.
inline constexpr auto kErrorEnvelope = json::codec<ErrorEnvelope>(
    "struct ErrorEnvelope",
    {
        json::required<&ErrorEnvelope::ok, &record::read_bool, &json::write_bool>("ok"),
        json::required<&ErrorEnvelope::error, &json::read_record_value<kErrorBody>, json::write_record_value<kErrorBody>>(
            "error"),
    },
    kSkip);

// The document as compact JSON. Every value these declarations hold is writable: a text that is
// not UTF-8 is caught where the whole body is checked (the success envelope refuses it).
template <class T, std::size_t N>
std::string write_document(const json::Codec<T, N>& declared, const T& value) {
  // out starts empty, so the returned string holds just this one document. The status that
  // write_record returns is not looked at.
  std::string out;
  (void)json::write_record(out, declared, value);
  return out;
}

}  // namespace trovane::admin::api
