/*
 * Decodes a control frame's JSON body into a ControlMessage. The body is parsed into a Value tree,
 * and its tag is read by read_tag: the member "type", or the first element of the positional array
 * form. control_message_kind then picks the record descriptor whose reader fills the message. The
 * value readers in `fields` decode coded strings (base64url, IPv4, CIDR, hex) and the internally
 * tagged ACL unions. decode_strict_checked_body parses with options built from these records: a
 * key predicate covering every member name any record declares, and a root member count.
 * read_relay_ticket reads a bare ticket outside any message.
 */
#include "mesh/wire/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "formats/json/parser.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "mesh/wire/field_codec.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/message_fields.hpp"

namespace trovane::mesh::wire {

namespace record = formats::record;
using formats::ValueKind;
using record::ReadError;

namespace {

using fields::kRejectSurplus;
using fields::kSkip;
using fields::read_string;

// Turns a message into a custom ReadError located at `v`, unless the error already carries a span.
// Used when a string has the right type but content that a codec rejects.
template <class T>
ReadResult<T> refuse(const Value& v, std::string message) {
  ReadError err = record::errors::custom(std::move(message));
  err.set_span_if_none(v);
  return std::unexpected(std::move(err));
}

// A string member decoded by one of the field codecs; a non-string is the reader's type error.
template <class T, auto Decode>
ReadResult<T> read_coded(const Value& v) {
  // A non-string fails with a type error before the codec sees it. Only a codec's own error text
  // goes through `refuse`, located at this value.
  if (v.kind != ValueKind::String) return std::unexpected(record::errors::invalid_type(v, "a string"));
  auto decoded = Decode(v.text);
  if (!decoded) return refuse<T>(v, std::move(decoded).error());
  return T(std::move(*decoded));
}

// ---- enumerations -----------------------------------------------------------------------------

constexpr record::Enumeration<CandidateSource, 2> kCandidateSource{{{
    {"self_reported", CandidateSource::SelfReported},
    {"server_reflexive_stun", CandidateSource::ServerReflexiveStun},
}}};
constexpr record::Enumeration<AclToKind, 2> kAclToKind{{{{"node", AclToKind::Node}, {"cidr", AclToKind::Cidr}}}};
constexpr record::Enumeration<AclProtocol, 3> kAclProtocol{{{
    {"tcp", AclProtocol::Tcp},
    {"udp", AclProtocol::Udp},
    {"icmp-echo", AclProtocol::IcmpEcho},
}}};
// Defined outside `fields` so that kTcpUdp below can name it as the element reader of its `values`
// list.
ReadResult<AclProtocol> read_acl_protocol(const Value& v) { return record::read_enum(kAclProtocol, v); }

// ---- internally tagged unions -----------------------------------------------------------------

// The tag of an internally tagged value: the member `tag_key` of an object (anywhere in it), or
// the first element of the positional form. `rest` receives the positional form's other elements.
ReadResult<std::string_view> read_tag(const Value& v, std::string_view tag_key, std::string_view union_name,
                                      Value* rest) {
  // Points into `v` in both forms, so the string_view returned at the end stays valid as long as
  // `v` does, not `rest`.
  const Value* tag = nullptr;
  // In the object form the tag stays among the members; the variant record then skips it as
  // undeclared.
  if (v.kind == ValueKind::Table) {
    tag = v.find(tag_key);
    if (!tag) {
      ReadError err = record::errors::missing_field(tag_key);
      err.set_span_if_none(v);
      return std::unexpected(std::move(err));
    }
  } else if (v.kind == ValueKind::Array) {
    // An array with no elements has no tag: it is reported as a length error of 0 against the
    // union's name.
    if (v.items.empty()) {
      ReadError err = record::errors::invalid_length(0, union_name);
      err.set_span_if_none(v);
      return std::unexpected(std::move(err));
    }
    tag = &v.items.front();
    // `rest` copies every element after the tag but keeps the whole array's span, so errors in its
    // members point at the array. For example, ["node","alice"] gives the tag "node" and rest
    // ["alice"].
    if (rest) {
      rest->kind = ValueKind::Array;
      rest->span = v.span;
      rest->items.assign(v.items.begin() + 1, v.items.end());
    }
  } else {
    // A scalar or any other kind is neither form of a tagged union.
    ReadError err = record::errors::invalid_type(v, union_name);
    err.set_span_if_none(v);
    return std::unexpected(std::move(err));
  }
  // The key is pushed in front so that the error's path names the tag member, also in the
  // positional form.
  if (tag->kind != ValueKind::String) {
    ReadError err = record::errors::invalid_type(*tag, "a string");
    err.set_span_if_none(*tag);
    err.push_key_front(tag_key);
    return std::unexpected(std::move(err));
  }
  return std::string_view(tag->text);
}

// Reads the variant's members from the object (the tag is skipped as undeclared) or from the
// positional form's remaining elements.
template <class T, std::size_t N>
ReadResult<T> read_variant_members(const record::Record<T, N>& rec, const Value& v, const Value& rest) {
  // After read_tag only a table or an array gets here. A table reads members by name, an array
  // reads them by position from `rest`.
  auto out = v.kind == ValueKind::Table ? record::read_table(rec, v) : record::read_array(rec, rest);
  // A member error without a location of its own is located at the whole variant value.
  if (!out) out.error().set_span_if_none(v);
  return out;
}

// Gives the tag's position in `names`. Callers cast that position straight to their Kind enum, so
// the order of their kNames must follow the enum's order.
ReadResult<std::size_t> tag_index(const Value& v, std::string_view tag, std::span<const std::string_view> names) {
  auto index = record::detail::variant_index_from_name(names, tag);
  if (!index) index.error().set_span_if_none(v);
  return index;
}

// Shared by both principal records, which differ only in the record's name. Both read a single
// "name".
struct NamedMembers {
  std::string name;
};
constexpr record::Record<NamedMembers, 1> kPrincipalNode{"struct variant WireAclPrincipal::Node",
                                                         {{record::required<&NamedMembers::name, read_string>("name")}},
                                                         kSkip, kRejectSurplus};
constexpr record::Record<NamedMembers, 1> kPrincipalGroup{
    "struct variant WireAclPrincipal::Group", {{record::required<&NamedMembers::name, read_string>("name")}}, kSkip,
    kRejectSurplus};

// `text` holds the "name" of a Node destination or the "cidr" of a Cidr one; read_destination
// moves it into the matching field.
struct DestinationMembers {
  std::string text;
  std::optional<std::uint16_t> port;
};
constexpr record::Record<DestinationMembers, 2> kDestinationNode{
    "struct variant WireAclDestination::Node",
    {{
        record::required<&DestinationMembers::text, read_string>("name"),
        record::optional<&DestinationMembers::port, &record::read_u16>("port"),
    }},
    kSkip, kRejectSurplus};
constexpr record::Record<DestinationMembers, 2> kDestinationCidr{
    "struct variant WireAclDestination::Cidr",
    {{
        record::required<&DestinationMembers::text, read_string>("cidr"),
        record::optional<&DestinationMembers::port, &record::read_u16>("port"),
    }},
    kSkip, kRejectSurplus};

struct ProtocolValues {
  std::vector<AclProtocol> values;
};
constexpr record::Record<ProtocolValues, 1> kTcpUdp{
    "struct variant WireAclRuleProtocols::TcpUdp",
    {{record::required<&ProtocolValues::values, &record::read_list<&read_acl_protocol>>("values")}},
    kSkip, kRejectSurplus};

// The alternative is chosen by the record's type T through in_place_type. The case number in
// read_control_message only selects which record to read.
template <class T, std::size_t N>
ReadResult<ControlMessage> body(const record::Record<T, N>& rec, const Value& v, const Value& rest) {
  auto b = read_variant_members(rec, v, rest);
  if (!b) return std::unexpected(std::move(b).error());
  return ControlMessage{ControlMessageBody(std::in_place_type<T>, std::move(*b))};
}

}  // namespace

// ---- value readers of the record descriptors ---------------------------------------------------

namespace fields {

ReadResult<std::vector<std::uint8_t>> read_bytes(const Value& v) {
  return read_coded<std::vector<std::uint8_t>, &decode_base64url_bytes>(v);
}
ReadResult<Ipv4Address> read_ipv4(const Value& v) { return read_coded<Ipv4Address, &decode_ipv4>(v); }
ReadResult<Ipv4Network> read_cidr(const Value& v) { return read_coded<Ipv4Network, &decode_cidr>(v); }
ReadResult<CandidateSource> read_candidate_source(const Value& v) { return record::read_enum(kCandidateSource, v); }
ReadResult<AclToKind> read_acl_to_kind(const Value& v) { return record::read_enum(kAclToKind, v); }

// For example, {"kind":"group","name":"ops"} gives index 1, which is cast to the Group kind with
// the name "ops".
ReadResult<WireAclPrincipal> read_principal(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"node", "group"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclPrincipal", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  auto members = read_variant_members(*index == 0 ? kPrincipalNode : kPrincipalGroup, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  return WireAclPrincipal{static_cast<WireAclPrincipal::Kind>(*index), std::move(members->name)};
}

ReadResult<WireAclDestination> read_destination(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"node", "cidr"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclDestination", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  auto members = read_variant_members(*index == 0 ? kDestinationNode : kDestinationCidr, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  // Only the field that matches the kind is filled; the other keeps its default value.
  WireAclDestination d;
  d.kind = static_cast<WireAclDestination::Kind>(*index);
  (d.kind == WireAclDestination::Kind::Node ? d.name : d.cidr) = std::move(members->text);
  d.port = members->port;
  return d;
}

ReadResult<WireAclRuleProtocols> read_protocols(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"tcp_udp", "icmp_echo"};
  Value rest;
  auto tag = read_tag(v, "kind", "internally tagged enum WireAclRuleProtocols", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto index = tag_index(v, *tag, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  // icmp_echo carries no members. It returns without reading anything else in the value, so
  // members beside the tag are not checked.
  if (*index == 1) return WireAclRuleProtocols{WireAclRuleProtocols::Kind::IcmpEcho, {}};
  auto members = read_variant_members(kTcpUdp, v, rest);
  if (!members) return std::unexpected(std::move(members).error());
  return WireAclRuleProtocols{WireAclRuleProtocols::Kind::TcpUdp, std::move(members->values)};
}

// Each of these reads the value through the reader of a descriptor from message_fields.hpp. The
// same readers also decode the nested values of messages.
ReadResult<ControlBindingMsg> read_control_binding(const Value& v) { return record::read(kControlBinding.reader, v); }
ReadResult<PeerEntry> read_peer_entry(const Value& v) { return record::read(kPeerEntry.reader, v); }
ReadResult<AclGroupMsg> read_acl_group(const Value& v) { return record::read(kAclGroup.reader, v); }
ReadResult<AclRuleEncoded> read_acl_rule(const Value& v) { return record::read(kAclRule.reader, v); }
ReadResult<DirectCandidate> read_direct_candidate(const Value& v) { return record::read(kDirectCandidate.reader, v); }
ReadResult<DirectEndpointEntry> read_direct_entry(const Value& v) { return record::read(kDirectEntry.reader, v); }
ReadResult<HeartbeatPathEntry> read_path_entry(const Value& v) { return record::read(kPathEntry.reader, v); }
ReadResult<ReportedDirectCandidate> read_reported_candidate(const Value& v) {
  return record::read(kReportedCandidate.reader, v);
}
ReadResult<LivenessPeerEntry> read_liveness_peer(const Value& v) { return record::read(kLivenessPeer.reader, v); }

}  // namespace fields

ReadResult<Bytes32> read_hex32(const Value& v) { return read_coded<Bytes32, &decode_hex32>(v); }

ReadResult<NodeId> read_node_id(const Value& v) {
  auto bytes = read_hex32(v);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return NodeId{*bytes};
}

ReadResult<Bytes64> read_signature64(const Value& v) { return read_coded<Bytes64, &decode_signature64>(v); }

// A non-integer is a type error. An integer that to_u64 cannot give, or one above 255, is a value
// error: 255 reads, 256 does not.
ReadResult<std::uint8_t> read_u8(const Value& v) {
  if (v.kind != ValueKind::Integer) return std::unexpected(record::errors::invalid_type(v, "u8"));
  const auto u = v.integer.to_u64();
  if (!u || *u > 255) return std::unexpected(record::errors::invalid_value(v, "u8"));
  return static_cast<std::uint8_t>(*u);
}

ReadResult<Endpoint> read_endpoint(const Value& v) { return record::read(fields::kEndpoint.reader, v); }
ReadResult<PeerMapSnapshot> read_peer_map_snapshot(const Value& v) { return record::read(fields::kPeerMapSnapshot.reader, v); }
ReadResult<AclSnapshot> read_acl_snapshot(const Value& v) { return record::read(fields::kAclSnapshot.reader, v); }
ReadResult<RelayTicket> read_relay_ticket_value(const Value& v) { return record::read(fields::kRelayTicket.reader, v); }
ReadResult<DirectEndpointSnapshot> read_direct_endpoint_snapshot(const Value& v) {
  return record::read(fields::kDirectSnapshot.reader, v);
}

// Each case number must match the numbering of control_message_kind. Any other number yields
// Unknown{} without reading further members, so an unrecognised type decodes successfully.
ReadResult<ControlMessage> read_control_message(const Value& v) {
  Value rest;
  auto tag = read_tag(v, "type", "internally tagged enum ControlMessage", &rest);
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (control_message_kind(*tag)) {
    case 0: return body(fields::kHello.reader, v, rest);
    case 1: return body(fields::kChallenge.reader, v, rest);
    case 2: return body(fields::kJoin.reader, v, rest);
    case 3: return body(fields::kResume.reader, v, rest);
    case 4: return body(fields::kJoinResult.reader, v, rest);
    case 5: return body(fields::kPeerMapSnapshot.reader, v, rest);
    case 6: return body(fields::kAclSnapshot.reader, v, rest);
    case 7: return body(fields::kRelayTicket.reader, v, rest);
    case 8: return body(fields::kHeartbeat.reader, v, rest);
    case 9: return body(fields::kRouteAdvertise.reader, v, rest);
    case 10: return body(fields::kLeave.reader, v, rest);
    case 11: return body(fields::kError.reader, v, rest);
    case 12: return body(fields::kDirectSnapshot.reader, v, rest);
    case 13: return body(fields::kReportDirectEndpoints.reader, v, rest);
    case 14: return body(fields::kDisco.reader, v, rest);
    case 15: return body(fields::kLivenessUpdate.reader, v, rest);
    default: return ControlMessage{Unknown{}};
  }
}

// Appends the byte offset where the error's span begins, when it has one; otherwise the message
// stands alone.
std::string json_error_text(const ReadError& error) {
  if (!error.span) return error.message;
  return fmt::format("{} at byte offset {}", error.message, error.span->begin);
}

namespace {

// Parse failures return the parser's own message. Read failures return the ReadError text with its
// offset.
std::expected<ControlMessage, std::string> decode_body(std::string_view body, const formats::json::ParseOptions& options) {
  auto tree = formats::json::parse(body, options);
  if (!tree) return std::unexpected(tree.error().message());
  auto message = read_control_message(*tree);
  if (!message) return std::unexpected(json_error_text(message.error()));
  return std::move(*message);
}

}  // namespace

// Default parse options: every member is kept and no root member count is given.
std::expected<ControlMessage, std::string> decode_control_message(std::string_view body) { return decode_body(body, {}); }

namespace {

// Every member name that some record of the protocol reads, grouped by length. Every record skips
// undeclared members, so a member no record declares is never read: the parser checks it without
// building it, and a hostile body hidden in one costs no more than reading past it. A lookup
// compares the key with the few names of its length, first byte first: no hashing, and nothing
// outside this small table is touched, so a body of a hundred thousand keys stays cheap.
class ControlKeys {
 public:
  // "type" and "kind" are added by hand: read_tag reads them, and no record declares them.
  ControlKeys() {
    add("type");
    add("kind");
    // The list must name every record the decoder reads, including the variant records local to
    // this file. Members of a record missing here would fail is_control_key, and so the strict
    // parser would not keep them.
    for (const record::RecordDesc& rec : {
      fields::kHello.reader.desc(),
      fields::kChallenge.reader.desc(),
      fields::kJoin.reader.desc(),
      fields::kResume.reader.desc(),
      fields::kEndpoint.reader.desc(),
      fields::kControlBinding.reader.desc(),
      fields::kPeerEntry.reader.desc(),
      fields::kPeerMapSnapshot.reader.desc(),
      kPrincipalNode.desc(),
      kPrincipalGroup.desc(),
      kDestinationNode.desc(),
      kDestinationCidr.desc(),
      kTcpUdp.desc(),
      fields::kAclGroup.reader.desc(),
      fields::kAclRule.reader.desc(),
      fields::kAclSnapshot.reader.desc(),
      fields::kJoinResult.reader.desc(),
      fields::kRouteAdvertise.reader.desc(),
      fields::kLeave.reader.desc(),
      fields::kError.reader.desc(),
      fields::kRelayTicket.reader.desc(),
      fields::kDirectCandidate.reader.desc(),
      fields::kDirectEntry.reader.desc(),
      fields::kDirectSnapshot.reader.desc(),
      fields::kPathEntry.reader.desc(),
      fields::kHeartbeat.reader.desc(),
      fields::kReportedCandidate.reader.desc(),
      fields::kReportDirectEndpoints.reader.desc(),
      fields::kDisco.reader.desc(),
      fields::kLivenessPeer.reader.desc(),
      fields::kLivenessUpdate.reader.desc(),
         }) {
      for (std::size_t i = 0; i < rec.count; ++i) add(rec.fields[i].name);
    }
  }

  bool contains(std::string_view key) const {
    // `by_length_` is indexed by length, so a key at least as long as its size is longer than
    // every name. An empty key is refused, as `add` never stores an empty name.
    if (key.empty() || key.size() >= by_length_.size()) return false;
    for (std::string_view name : by_length_[key.size()]) {
      // The first-byte test rejects most names of the same length before the full comparison.
      if (name[0] == key[0] && name == key) return true;
    }
    return false;
  }

 private:
  void add(std::string_view name) {
    if (name.empty()) return;
    // Grows the table so that index `name.size()` exists; lengths below it that have no names stay
    // empty.
    if (name.size() >= by_length_.size()) by_length_.resize(name.size() + 1);
    auto& names = by_length_[name.size()];
    // Names shared by several records, such as "name" or "port", are stored once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }

  std::vector<std::vector<std::string_view>> by_length_;
};

// The table is built once, on the first call; C++ guarantees that the static local is initialised
// only once even across threads.
bool is_control_key(std::string_view key) {
  static const ControlKeys keys;
  return keys.contains(key);
}

// The most members a message has at its root: its tag and the members of its largest kind.
std::size_t control_root_members() {
  // Counts only the sixteen message records, not those of nested values. For example, a largest
  // record of 7 members gives 8.
  std::size_t most = 0;
  for (const record::RecordDesc& rec : {
           fields::kHello.reader.desc(),           fields::kChallenge.reader.desc(),
           fields::kJoin.reader.desc(),            fields::kResume.reader.desc(),
           fields::kJoinResult.reader.desc(),      fields::kPeerMapSnapshot.reader.desc(),
           fields::kAclSnapshot.reader.desc(),     fields::kRelayTicket.reader.desc(),
           fields::kHeartbeat.reader.desc(),       fields::kRouteAdvertise.reader.desc(),
           fields::kLeave.reader.desc(),           fields::kError.reader.desc(),
           fields::kDirectSnapshot.reader.desc(),  fields::kReportDirectEndpoints.reader.desc(),
           fields::kDisco.reader.desc(),           fields::kLivenessUpdate.reader.desc(),
       }) {
    most = std::max(most, rec.count);
  }
  return most + 1;
}

}  // namespace

std::expected<ControlMessage, std::string> decode_strict_checked_body(std::string_view body) {
  // Unlike decode_control_message, the parser here passes over members whose key no record
  // declares, instead of keeping them.
  formats::json::ParseOptions options;
  options.check_duplicate_keys = false;
  options.keep_member = &is_control_key;
  // The count (tag plus the largest message kind's members) is computed once and reused for every
  // body.
  static const std::size_t root_members = control_root_members();
  options.root_members = root_members;
  return decode_body(body, options);
}

// Parses with default options and reads the ticket record directly, not through the tagged
// ControlMessage, so the JSON needs no "type" member.
std::expected<RelayTicket, std::string> read_relay_ticket(std::string_view json) {
  auto tree = formats::json::parse(json);
  if (!tree) return std::unexpected(tree.error().message());
  auto ticket = read_relay_ticket_value(*tree);
  if (!ticket) return std::unexpected(json_error_text(ticket.error()));
  return std::move(*ticket);
}

}  // namespace trovane::mesh::wire
