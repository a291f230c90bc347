/*
 * Builds and reads join codes: a fixed prefix followed by unpadded base64url of a compact JSON
 * payload that carries a checksum. Encoding normalises the roles, validates the payload, computes
 * the checksum over canonical bytes separate from the JSON text, writes the JSON through the
 * record codec, and base64-encodes it. Decoding reverses this. A strict pass rejects repeated
 * keys, floats and deep nesting, the codec refuses unknown members, and the payload is validated
 * before the checksum is compared. The file also blanks a legacy join_token line in a config text
 * and renders payloads with absent members either left out or shown as null.
 */
#include "mesh/identity/join_code.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/blake3.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/labels.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/unicode.hpp"
#include "formats/json/parser.hpp"
#include "formats/json/record_codec.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "formats/text_position.hpp"
#include "mesh/identity/control_url.hpp"
#include "mesh/wire/strict.hpp"

namespace trovane::mesh::identity {
namespace {

namespace json = formats::json;
namespace record = formats::record;
namespace crypto = commons::crypto;
namespace wire = mesh::wire;
using Kind = JoinCodeError::Kind;

constexpr std::string_view kRolesMessage = R"(roles must be ["edge"] or ["edge","gateway"])";
static_assert(kRolesMessage.size() == 44);
// Both bounds are inclusive, matching the "1200..=1420" message in validation.
constexpr std::uint16_t kMinMtu = 1200;
constexpr std::uint16_t kMaxMtu = 1420;

// Every field failure uses the InvalidField kind; its version is 0 because only UnsupportedVersion
// reads that field.
std::unexpected<JoinCodeError> invalid(std::string message) {
  return std::unexpected(JoinCodeError{Kind::InvalidField, std::move(message), 0});
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return crypto::hex_digit_value(c) >= 0; });
}
// A pin must be present and exactly 64 characters, each accepted by hex_digit_value.
bool is_hex_pin(const std::optional<std::string>& pin) { return pin && pin->size() == 64 && all_hex(*pin); }

// ---- the compact JSON form ------------------------------------------------------------------

std::string payload_json(const JoinCodePayload& p) { return join_code_payload_json(p, AbsentMembers::Omit); }

// ---- the checksum's canonical bytes ---------------------------------------------------------
// Objects list their members in ascending byte order of the names, each name and value followed
// by a zero byte; array elements are each followed by a zero byte; strings are JSON literals.

std::string canonical_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Members are sorted by name as bytes, so in the trust object "control_cert_sha256" comes before
// "mode". Names go in unquoted, values as already-canonical text, each followed by a zero byte.
// For example, {v: 1} becomes "{v", NUL, "1", NUL, "}".
std::string canonical_object(std::vector<std::pair<std::string_view, std::string>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    out += name;
    out.push_back('\0');
    out += value;
    out.push_back('\0');
  }
  out.push_back('}');
  return out;
}

// Covers every payload member except checksum. The checksum is therefore the same whether the
// payload's checksum field is empty or set. Optional members count only when present, and numbers
// enter as decimal text.
std::string canonical_checksum_bytes(const JoinCodePayload& p) {
  std::string roles = "[";
  for (const std::string& role : p.roles) {
    roles += canonical_string(role);
    roles.push_back('\0');
  }
  roles.push_back(']');
  // The two pins are included only when present, so in webpki mode the trust object holds mode
  // alone.
  std::vector<std::pair<std::string_view, std::string>> trust{{"mode", canonical_string(join_code_trust_mode_text(p.trust.mode))}};
  if (p.trust.control_cert_sha256) trust.emplace_back("control_cert_sha256", canonical_string(*p.trust.control_cert_sha256));
  if (p.trust.relay_cert_sha256) trust.emplace_back("relay_cert_sha256", canonical_string(*p.trust.relay_cert_sha256));
  std::vector<std::pair<std::string_view, std::string>> members{
      {"v", std::to_string(p.v)},
      {"control", canonical_string(p.control)},
      {"token", canonical_string(p.token)},
      {"token_id", canonical_string(p.token_id)},
      {"roles", std::move(roles)},
      {"domain", canonical_string(p.domain)},
      {"address_pool", canonical_string(p.address_pool)},
      {"wireguard_mtu", std::to_string(p.wireguard_mtu)},
      {"trust", canonical_object(std::move(trust))},
      {"expires_at_unix_seconds", std::to_string(p.expires_at_unix_seconds)},
  };
  // An absent relay hint adds no member at all, so it hashes differently from a present hint with
  // empty strings.
  if (p.relay_hint) {
    members.emplace_back("relay_hint", canonical_object({{"relay_id", canonical_string(p.relay_hint->relay_id)},
                                                         {"public_endpoint", canonical_string(p.relay_hint->public_endpoint)}}));
  }
  return canonical_object(std::move(members));
}

// ---- the declared form: read and written ------------------------------------------------

constexpr record::Enumeration<JoinCodeTrustMode, 2> kTrustMode{{{
    {"pin", JoinCodeTrustMode::Pin},
    {"webpki", JoinCodeTrustMode::Webpki},
}}};
record::Result<JoinCodeTrustMode> read_trust_mode(const formats::Value& v) { return record::read_enum(kTrustMode, v); }

void write_trust_mode(std::string& out, JoinCodeTrustMode mode) { json::write_string(out, join_code_trust_mode_text(mode)); }

constexpr auto kReadText = &record::read_string;
constexpr auto kWriteText = &json::write_string;
// Every record codec here refuses members it does not declare and extra list elements, so an
// unknown key in a code fails decoding.
constexpr auto kReject = record::UnknownKeys::Reject;
constexpr auto kRejectSurplus = record::SurplusElements::Reject;

// A code leaves an absent optional member out; the displays of a decoded code show it as null.
// The forms differ in nothing else, so each is the one declaration with that choice made.
constexpr json::Field omit_if(bool omit, json::Field field) { return omit ? json::omit_when_absent(field) : field; }

// Builds the trust codec once with the pins omitted when absent and once with them written as
// null. The field list is otherwise shared, so the two forms cannot drift apart.
constexpr auto trust_codec(bool omit_absent) {
  const json::Field fields[] = {
      json::required<&JoinCodeTrust::mode, &read_trust_mode, &write_trust_mode>("mode"),
      omit_if(omit_absent, json::optional<&JoinCodeTrust::control_cert_sha256, kReadText, kWriteText>(
                               "control_cert_sha256")),
      omit_if(omit_absent,
              json::optional<&JoinCodeTrust::relay_cert_sha256, kReadText, kWriteText>("relay_cert_sha256")),
  };
  return json::codec<JoinCodeTrust>("struct JoinCodeTrust", fields, kReject, kRejectSurplus);
}
constexpr auto kTrustOmitted = trust_codec(true);
constexpr auto kTrustNull = trust_codec(false);

constexpr auto kRelayHint = json::codec<JoinCodeRelayHint>(
    "struct JoinCodeRelayHint",
    {
        json::required<&JoinCodeRelayHint::relay_id, kReadText, kWriteText>("relay_id"),
        json::required<&JoinCodeRelayHint::public_endpoint, kReadText, kWriteText>("public_endpoint"),
    },
    kReject, kRejectSurplus);

constexpr auto kReadTexts = &record::read_list<&record::read_string>;
constexpr auto kWriteTexts = json::write_list<&json::write_string>;

// The trust codec is a template argument because it is referenced from the payload's trust field.
// The relay hint's absent form is chosen at run time.
template <const auto& Trust>
constexpr auto payload_codec(bool omit_absent_relay_hint) {
  const json::Field fields[] = {
      json::required<&JoinCodePayload::v, &record::read_u32, &json::write_u64>("v"),
      json::required<&JoinCodePayload::control, kReadText, kWriteText>("control"),
      json::required<&JoinCodePayload::token, kReadText, kWriteText>("token"),
      json::required<&JoinCodePayload::token_id, kReadText, kWriteText>("token_id"),
      json::required<&JoinCodePayload::roles, kReadTexts, kWriteTexts>("roles"),
      json::required<&JoinCodePayload::domain, kReadText, kWriteText>("domain"),
      json::required<&JoinCodePayload::address_pool, kReadText, kWriteText>("address_pool"),
      json::required<&JoinCodePayload::wireguard_mtu, &record::read_u16, &json::write_u64>("wireguard_mtu"),
      json::required<&JoinCodePayload::trust, &json::read_record_value<Trust>, json::write_record_value<Trust>>(
          "trust"),
      omit_if(omit_absent_relay_hint,
              json::optional<&JoinCodePayload::relay_hint, &json::read_record_value<kRelayHint>,
                             json::write_record_value<kRelayHint>>("relay_hint")),
      json::required<&JoinCodePayload::expires_at_unix_seconds, &record::read_u64, &json::write_u64>(
          "expires_at_unix_seconds"),
      json::required<&JoinCodePayload::checksum, kReadText, kWriteText>("checksum"),
  };
  return json::codec<JoinCodePayload>("struct JoinCodePayload", fields, kReject, kRejectSurplus);
}
// The code's own form; its reader reads every form.
constexpr auto kPayload = payload_codec<kTrustOmitted>(true);
// Both trust pins and the relay hint are shown as null when absent.
constexpr auto kPayloadNull = payload_codec<kTrustNull>(false);
// The trust pins are left out and only the relay hint is shown as null.
constexpr auto kPayloadNullRelayHint = payload_codec<kTrustOmitted>(false);

// The offset of the first number that is not a 64-bit integer, in document order.
std::optional<std::size_t> first_float(const formats::Value& v) {
  switch (v.kind) {
    case formats::ValueKind::Float: return v.span.begin;
    case formats::ValueKind::Array:
      for (const auto& item : v.items) {
        if (auto found = first_float(item)) return found;
      }
      return std::nullopt;
    case formats::ValueKind::Table:
      for (const auto& entry : v.entries) {
        if (auto found = first_float(entry.value)) return found;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// One failure found by either check, kept with its offset so that the earliest can be chosen.
struct Fault {
  std::size_t offset;
  std::string message;
};

// The strict syntax pass and the parse. A single forward reading reports the fault that comes
// first in the text, whichever check finds it: a repeated key, a non-integer number, a syntax
// error or nesting beyond 127 levels.
std::expected<formats::Value, std::string> parse_strict(std::string_view text) {
  // A later fault replaces the kept one only at a strictly smaller offset. On a tie the strict
  // pass, which is considered first, wins.
  std::optional<Fault> fault;
  auto consider = [&](std::size_t offset, std::string message) {
    if (!fault || offset < fault->offset) fault = Fault{offset, std::move(message)};
  };
  // The strict pass runs even when the parse below will fail. Whichever fault sits earlier in the
  // text is the one reported.
  if (auto strict = wire::check_strict_json(text); !strict) {
    const auto& e = strict.error();
    using SK = wire::StrictJsonError::Kind;
    switch (e.kind) {
      case SK::Duplicate: consider(e.offset, fmt::format("duplicate JSON object key `{}`", e.key)); break;
      case SK::Malformed: consider(e.offset, std::string(e.reason)); break;
      case SK::UnterminatedString: consider(e.offset, "EOF while parsing a string"); break;
    }
  }
  json::ParseOptions options;
  options.max_depth = 127;
  options.check_duplicate_keys = false;  // the strict pass above reports repeats with their key
  auto tree = json::parse(text, options);
  // The float check needs a tree, so it runs only when the parse succeeds; a syntax error takes
  // its place otherwise.
  if (!tree) {
    consider(tree.error().offset, tree.error().reason);
  } else if (auto offset = first_float(*tree)) {
    consider(*offset, "float values are not allowed");
  }
  // The message gains the position of the offset within the decoded JSON text, not within the
  // base64.
  if (fault) return std::unexpected(formats::with_text_position(fault->message, text, fault->offset));
  return std::move(*tree);
}

std::string base64_message(const crypto::Base64Error& e, std::string_view text) {
  using BK = crypto::Base64Error::Kind;
  switch (e.kind) {
    case BK::InvalidCharacter: return fmt::format("Invalid symbol {}, offset {}.", e.byte, e.offset);
    case BK::NonZeroTrailingBits:
      // Reads the offending symbol from the encoded text at the error's offset and prints it as a
      // number.
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[e.offset]), e.offset);
    case BK::InvalidLength: return fmt::format("Invalid input length: {}", e.length);
    case BK::InvalidPadding: return "Invalid padding";
  }
  // Reached only for a kind outside the switch; the result is an empty message.
  return {};
}

}  // namespace

std::string_view join_code_trust_mode_text(JoinCodeTrustMode mode) {
  // Every mode other than Pin is written as "webpki".
  return mode == JoinCodeTrustMode::Pin ? "pin" : "webpki";
}

std::optional<JoinCodeTrustMode> parse_join_code_trust_mode(std::string_view text) {
  if (text == "pin") return JoinCodeTrustMode::Pin;
  if (text == "webpki") return JoinCodeTrustMode::Webpki;
  return std::nullopt;
}

std::string JoinCodeError::message() const {
  switch (kind) {
    case Kind::MissingPrefix: return fmt::format("join-code must start with {}", kJoinCodePrefix);
    case Kind::Base64: return fmt::format("join-code base64 decode failed: {}", detail);
    case Kind::Json: return fmt::format("join-code JSON decode failed: {}", detail);
    case Kind::UnsupportedVersion: return fmt::format("unsupported join-code version {}", version);
    case Kind::InvalidField: return fmt::format("invalid join-code field: {}", detail);
    case Kind::ChecksumMismatch: return "join-code checksum mismatch";
  }
  return {};
}

// Only "edge" and "gateway" are allowed, each at most once, and "edge" is required. The result is
// always in the fixed order, so ["gateway","edge"] gives ["edge","gateway"], [] fails with the
// roles message, and ["edge","edge"] fails as a duplicate.
std::expected<std::vector<std::string>, std::string> normalize_join_code_roles(const std::vector<std::string>& roles) {
  bool edge = false, gateway = false;
  for (const std::string& role : roles) {
    bool* flag = role == "edge" ? &edge : role == "gateway" ? &gateway : nullptr;
    if (flag == nullptr) return std::unexpected(std::string(kRolesMessage));
    if (*flag) return std::unexpected(std::string("roles must not contain duplicates"));
    *flag = true;
  }
  if (!edge) return std::unexpected(std::string(kRolesMessage));
  if (gateway) return std::vector<std::string>{"edge", "gateway"};
  return std::vector<std::string>{"edge"};
}

std::expected<std::pair<std::uint32_t, std::uint8_t>, std::string> parse_canonical_ipv4_cidr(std::string_view text,
                                                                                             std::string_view name) {
  auto network = commons::net::parse_ip_network(text);
  if (!network || !network->address().is_v4()) return std::unexpected(fmt::format("{} must be an IPv4 CIDR", name));
  const std::uint32_t address = network->address().v4_bits();
  const std::uint32_t canonical = network->network().v4_bits();
  if (address != canonical) {
    return std::unexpected(fmt::format("{} must be a canonical IPv4 CIDR; use {}/{}", name, network->network().to_string(),
                                       network->prefix_len()));
  }
  return std::pair{address, network->prefix_len()};
}

// Checks run in a fixed order and the first failure is returned, so a payload with several faults
// reports the earliest of them.
std::expected<void, JoinCodeError> validate_join_code_payload(const JoinCodePayload& p) {
  if (p.v != 1) return std::unexpected(JoinCodeError{Kind::UnsupportedVersion, {}, p.v});
  auto url = parse_url(p.control);
  if (!url) return invalid("control must be a URL");
  if (url->scheme != "https") return invalid("control URL must use https");
  // A URL with no authority, such as "https:" followed by nothing, has no host or an empty one and
  // is refused here.
  if (!url->host || url->host->empty()) return invalid("control URL must include host");
  // The length counts bytes of the token string, not characters.
  if (p.token.size() < 32) return invalid("token must be at least 32 bytes");
  // The prefix alone, "jc_", is refused; at least one character must follow it.
  if (!p.token_id.starts_with("jc_") || p.token_id == "jc_") return invalid("token_id must start with jc_");
  if (auto roles = normalize_join_code_roles(p.roles); !roles) return invalid(roles.error());
  if (commons::unicode_trim(p.domain).empty()) return invalid("domain is empty");
  if (auto pool = parse_canonical_ipv4_cidr(p.address_pool, "address_pool"); !pool) return invalid(pool.error());
  if (p.wireguard_mtu < kMinMtu || p.wireguard_mtu > kMaxMtu) return invalid("wireguard_mtu must be in 1200..=1420");
  if (p.trust.mode == JoinCodeTrustMode::Pin) {
    if (!is_hex_pin(p.trust.control_cert_sha256)) {
      return invalid("trust.control_cert_sha256 must be 64 hex chars in pin mode");
    }
    if (!is_hex_pin(p.trust.relay_cert_sha256)) return invalid("trust.relay_cert_sha256 must be 64 hex chars in pin mode");
  } else if (p.trust.control_cert_sha256 || p.trust.relay_cert_sha256) {
    return invalid("trust cert pins must be omitted in webpki mode");
  }
  // An empty checksum passes, because encoding validates before it computes one. A non-empty
  // checksum must be exactly 16 hex characters.
  if (!p.checksum.empty() && !(p.checksum.size() == 16 && all_hex(p.checksum))) {
    return invalid("checksum must be 16 hex chars");
  }
  return {};
}

// BLAKE3 over the checksum label followed by the canonical bytes, truncated to the first 8 bytes
// of the digest and hex-encoded. That gives the 16 characters the validation expects.
std::string compute_join_code_checksum(const JoinCodePayload& payload) {
  crypto::Blake3Hasher hasher;
  hasher.update(crypto::kJoinCodeChecksumLabel).update(canonical_checksum_bytes(payload));
  const crypto::Bytes32 digest = hasher.finalize();
  return crypto::hex_encode(crypto::ByteView(digest).first(8));
}

// Takes the payload by value, so the caller's copy keeps its roles and checksum. The normalised
// roles are stored back before validation and hashing, so ["gateway","edge"] and
// ["edge","gateway"] produce the same code.
std::expected<std::string, JoinCodeError> encode_join_code(JoinCodePayload payload) {
  auto roles = normalize_join_code_roles(payload.roles);
  if (!roles) return invalid(roles.error());
  payload.roles = std::move(*roles);
  // Clearing the checksum lets a stale or malformed one from the caller pass validation; it is
  // then replaced by the computed value.
  payload.checksum.clear();
  if (auto ok = validate_join_code_payload(payload); !ok) return std::unexpected(ok.error());
  payload.checksum = compute_join_code_checksum(payload);
  // The code's own form leaves absent optional members out instead of writing null.
  const std::string body = payload_json(payload);
  std::string out(kJoinCodePrefix);
  crypto::base64_encode_append(out, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                               crypto::Base64Variant::UrlNoPadding);
  return out;
}

std::expected<JoinCodePayload, JoinCodeError> decode_join_code(std::string_view text) {
  // Surrounding whitespace is trimmed, so a code pasted with a trailing newline still decodes.
  text = commons::unicode_trim(text);
  if (text.size() < kJoinCodePrefix.size() || !text.starts_with(kJoinCodePrefix)) {
    return std::unexpected(JoinCodeError{Kind::MissingPrefix, {}, 0});
  }
  const std::string_view encoded = text.substr(kJoinCodePrefix.size());
  auto bytes = crypto::base64url_decode(encoded);
  // Base64 errors give offsets into the text after the prefix, not into the full code.
  if (!bytes) return std::unexpected(JoinCodeError{Kind::Base64, base64_message(bytes.error(), encoded), 0});
  const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto tree = parse_strict(json_text);
  if (!tree) return std::unexpected(JoinCodeError{Kind::Json, std::move(tree.error()), 0});
  auto payload = record::read(kPayload.reader, *tree);
  if (!payload) {
    const auto& e = payload.error();
    // An error without a span is placed at the end of the JSON text.
    const std::size_t offset = e.span ? e.span->begin : json_text.size();
    return std::unexpected(JoinCodeError{Kind::Json, formats::with_text_position(e.message, json_text, offset), 0});
  }
  if (auto ok = validate_join_code_payload(*payload); !ok) return std::unexpected(ok.error());
  // An empty checksum passes validation but never matches the 16-character computed value, so a
  // code without one fails here.
  if (compute_join_code_checksum(*payload) != payload->checksum) {
    return std::unexpected(JoinCodeError{Kind::ChecksumMismatch, {}, 0});
  }
  return std::move(*payload);
}

// Only the token is replaced; token_id, the control URL and the checksum are kept.
JoinCodePayload redact_join_code_payload(const JoinCodePayload& payload) {
  JoinCodePayload out = payload;
  out.token = "<redacted>";
  return out;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blank(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// `join_token`, then a blank or "=", blanks, "=", blanks, and a quoted value that is not empty and
// does not open a multi-line string.
bool is_join_token_candidate(std::string_view body) {
  constexpr std::string_view kKey = "join_token";
  if (!body.starts_with(kKey)) return false;
  std::string_view rest = body.substr(kKey.size());
  if (rest.empty() || !(is_blank(rest.front()) || rest.front() == '=')) return false;
  rest = skip_blank(rest);
  if (rest.empty() || rest.front() != '=') return false;
  rest = skip_blank(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return false;
  const char quote = rest.front();
  if (rest.size() >= 3 && rest[1] == quote && rest[2] == quote) return false;
  const std::size_t close = rest.find(quote, 1);
  return close != std::string_view::npos && close > 1;
}

}  // namespace

// Goes line by line, keeping each line's newline, and tracks whether the current table is [mesh].
// The first join_token candidate inside it is replaced by an empty value with a marker comment,
// and every other line is copied unchanged. The flag tells whether a line was rewritten; at most
// one ever is.
std::pair<std::string, bool> migrate_join_token_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool in_mesh = false;
  bool rewritten = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    const bool has_newline = line.ends_with('\n');
    const std::string_view content = has_newline ? line.substr(0, line.size() - 1) : line;
    const std::string_view body = skip_blank(content);
    if (body.starts_with('[')) {
      // An array-of-tables header always leaves the mesh table, whatever its name.
      if (body.starts_with("[[")) {
        in_mesh = false;
      } else if (const std::size_t close = body.find(']'); close != std::string_view::npos) {
        std::string_view name = body.substr(1, close - 1);
        while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        in_mesh = name == "mesh";
      }
    } else if (in_mesh && !rewritten && is_join_token_candidate(body)) {
      // Keeps the line's leading blanks, so the rewritten line stays indented as before.
      out += content.substr(0, content.size() - body.size());
      out += R"(join_token = ""  # migrated by trovane mesh migrate-config)";
      if (has_newline) out.push_back('\n');
      rewritten = true;
      // Skips the copy below, so the original line with the token is not written as well.
      continue;
    }
    out += line;
  }
  return {std::move(out), rewritten};
}

// Picks one of the three payload codecs: the code's own form, all absent members as null, or only
// the relay hint as null.
std::string join_code_payload_json(const JoinCodePayload& p, AbsentMembers absent) {
  std::string out;
  out.reserve(512);
  switch (absent) {
    case AbsentMembers::Omit: (void)json::write_record(out, kPayload, p); break;
    case AbsentMembers::Null: (void)json::write_record(out, kPayloadNull, p); break;
    case AbsentMembers::NullRelayHint: (void)json::write_record(out, kPayloadNullRelayHint, p); break;
  }
  return out;
}

}  // namespace trovane::mesh::identity
