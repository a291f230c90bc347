/*
 * Writes the three control-store records as compact JSON and reads them back through
 * record_decode. It also holds the big-endian key helpers, the checks on join-token specs and the
 * token hashing. Each encoder drives a private Writer, calling its members in a fixed order
 * between begin and end. The Writer appends to a single buffer and remembers the first member
 * whose text is not UTF-8, and only finish reports that, so an encode returns either the whole
 * object or an error. The member names and enum texts written here must match the reader tables in
 * record_decode.cpp, or stored records would no longer read back.
 */
#include "mesh/control/store/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commons/crypto/blake3.hpp"
#include "commons/crypto/labels.hpp"
#include "formats/json/utf8.hpp"
#include "formats/json/writer.hpp"
#include "mesh/control/store/record_decode.hpp"

namespace trovane::mesh::control::store {

namespace json = formats::json;

namespace {

// Appends the members of one record in the order the caller gives, through the shared compact
// JSON pieces. Text that is not UTF-8 would be stored but never read back: it fails the encode.
class Writer {
 public:
  // The reserve is only a capacity hint; the output grows past it when needed.
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void begin() { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  void u64(std::string_view name, std::uint64_t v) {
    key(name);
    json::write_u64(out_, v);
  }
  // An absent value is still written, as the key with null, rather than leaving the member out.
  void opt_u64(std::string_view name, const std::optional<std::uint64_t>& v) {
    key(name);
    if (v) {
      json::write_u64(out_, *v);
    } else {
      json::write_null(out_);
    }
  }
  void boolean(std::string_view name, bool v) {
    key(name);
    json::write_bool(out_, v);
  }
  void string(std::string_view name, std::string_view v) {
    key(name);
    text(name, v);
  }
  void opt_string(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (v) {
      text(name, *v);
    } else {
      json::write_null(out_);
    }
  }
  // Each element is checked separately, and a bad element is reported under the name of the list
  // member.
  void strings(std::string_view name, const std::vector<std::string>& items) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      text(name, items[i]);
    }
    out_.push_back(']');
  }
  void bytes32(std::string_view name, const Bytes32& b) {
    key(name);
    raw_bytes32(b);
  }
  void bytes32_list(std::string_view name, const std::vector<Bytes32>& items) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      raw_bytes32(items[i]);
    }
    out_.push_back(']');
  }

  // Because this is rvalue-qualified, it is called as std::move(w).finish(), which moves the
  // buffer out. When a bad member was seen, the partly written JSON is discarded and only the
  // error is returned.
  std::expected<std::string, ControlStoreError> finish() && {
    if (!bad_member_.empty()) {
      return std::unexpected(ControlStoreError::json(
          fmt::format("text is not valid UTF-8 in member `{}`", bad_member_)));
    }
    return std::move(out_);
  }

 private:
  // Before the first member, out_ holds only "{", so a size above 1 means a member came before and
  // a comma is needed. This is why begin must be called before any member is written.
  void key(std::string_view name) {
    if (out_.size() > 1) out_.push_back(',');
    json::write_key(out_, name);
  }
  void text(std::string_view member, std::string_view v) {
    // Only the first bad member is recorded. The text is still written, so the output stays well
    // formed until finish throws it away.
    if (bad_member_.empty() && !json::is_valid_utf8(v)) bad_member_ = member;
    json::write_string(out_, v);
  }
  // Identifiers are most of a usage record's bytes, and a token shared by every node rewrites
  // its whole list on each join: each byte's text comes from a table.
  void raw_bytes32(const Bytes32& b) {
    // The table is built once, on the first call. b[i] is a uint8_t, so the index is always below
    // 256.
    static const auto kByteText = [] {
      std::array<std::string, 256> t;
      for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
      return t;
    }();
    out_.push_back('[');
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out_.push_back(',');
      // Each byte is written as decimal text, so 7 becomes "7" and 200 becomes "200": the integers
      // 0..255 that read_bytes32 accepts.
      out_ += kByteText[b[i]];
    }
    out_.push_back(']');
  }

  std::string out_;
  std::string bad_member_;
};

}  // namespace

// At most 32 bytes are copied. Shorter input leaves the rest zero and longer input is cut off, so
// "abc" gives those three bytes followed by 29 zeros.
Bytes32 to_bytes32(std::string_view v) {
  Bytes32 out{};
  std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
  return out;
}

std::uint32_t ip_from_index_key(std::string_view key) {
  std::uint32_t v = 0;
  // The first four bytes are read most significant first. A key shorter than four bytes shifts
  // only for the bytes it has, so a two-byte key gives a 16-bit value.
  for (std::size_t i = 0; i < 4 && i < key.size(); ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(key[i]);
  }
  return v;
}

std::string encode_u32_be(std::uint32_t v) {
  std::string out(4, '\0');
  // The most significant byte comes first, so 0x01020304 becomes the bytes 01 02 03 04, and
  // byte-wise comparison of these fixed-width keys orders them the same way as the numbers.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

std::string encode_u64_be(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  return out;
}

// Reads b[0..3] without a size check, so the caller must pass at least four bytes; decode_u64_be
// needs eight.
std::uint32_t decode_u32_be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t decode_u64_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::expected<std::string, ControlStoreError> encode_node_record(const NodeRecord& r) {
  // The estimate covers the fixed members plus the node name and about 24 bytes per route.
  Writer w(512 + r.node_name.size() + r.advertised_routes.size() * 24);
  w.begin();
  w.bytes32("node_id", r.node_id);
  w.bytes32("ed25519_public_key", r.ed25519_public_key);
  w.string("wireguard_public_key", r.wireguard_public_key);
  w.u64("key_epoch", r.key_epoch);
  w.string("node_name", r.node_name);
  w.strings("roles", r.roles);
  w.strings("capabilities", r.capabilities);
  // Written as dotted text, the form read_mesh_ip parses back.
  w.string("mesh_ip", format_ipv4(r.mesh_ip));
  w.strings("advertised_routes", r.advertised_routes);
  w.u64("first_seen_unix", r.first_seen_unix);
  w.u64("last_seen_unix", r.last_seen_unix);
  // Any state other than Allocated is written as "Disabled"; both texts must match
  // read_allocation_state.
  w.string("allocation_state",
           r.allocation_state == AllocationState::Allocated ? "Allocated" : "Disabled");
  w.opt_u64("disabled_at_unix", r.disabled_at_unix);
  w.opt_string("disabled_reason", r.disabled_reason);
  w.end();
  return std::move(w).finish();
}

std::expected<std::string, ControlStoreError> encode_join_token_spec_record(
    const JoinTokenSpecRecord& r) {
  Writer w(384);
  w.begin();
  w.u64("schema_version", r.schema_version);
  w.string("token_id", r.token_id);
  w.bytes32("token_hash", r.token_hash);
  w.u64("created_at_unix_seconds", r.created_at_unix_seconds);
  w.string("created_by", r.created_by);
  w.opt_string("label", r.label);
  w.boolean("reusable", r.reusable);
  // The u32 is widened to reuse opt_u64. On reading, the value goes back through read_u32, so it
  // always fits.
  w.opt_u64("max_uses", r.max_uses ? std::optional<std::uint64_t>(*r.max_uses) : std::nullopt);
  w.u64("expires_at_unix_seconds", r.expires_at_unix_seconds);
  w.strings("bind_roles", r.bind_roles);
  w.opt_u64("revoked_at_unix_seconds", r.revoked_at_unix_seconds);
  w.opt_string("revoked_by", r.revoked_by);
  w.opt_string("revoked_reason", r.revoked_reason);
  w.end();
  return std::move(w).finish();
}

std::expected<std::string, ControlStoreError> encode_token_usage_record(
    const TokenUsageRecord& r) {
  // 130 bytes per id: 32 bytes of up to three digits each plus a comma is 128, minus the last
  // comma and plus the brackets is 129, and the comma between list items makes 130.
  Writer w(256 + r.used_by_node_ids.size() * 130);
  w.begin();
  w.bytes32("token_hash", r.token_hash);
  w.u64("use_count", r.use_count);
  w.bytes32_list("used_by_node_ids", r.used_by_node_ids);
  w.opt_u64("first_used_unix", r.first_used_unix);
  w.opt_u64("last_used_unix", r.last_used_unix);
  w.opt_u64("revoked_at_unix", r.revoked_at_unix);
  w.end();
  return std::move(w).finish();
}

// Delegates to detail::read_node_record, which holds the reader table.
std::expected<NodeRecord, ControlStoreError> decode_node_record(std::string_view bytes) {
  return detail::read_node_record(bytes);
}

std::expected<JoinTokenSpecRecord, ControlStoreError> decode_join_token_spec_record(
    std::string_view bytes) {
  return detail::read_join_token_spec_record(bytes);
}

std::expected<TokenUsageRecord, ControlStoreError> decode_token_usage_record(
    std::string_view bytes) {
  return detail::read_token_usage_record(bytes);
}

// The check ignores order. Roles are sorted and compared with the sorted allowed sets, so
// {"relay", "control"} matches {"control", "relay"}. Duplicates are checked first, so {"edge",
// "edge"} is reported as a duplicate rather than as unsupported.
std::expected<void, ControlStoreError> validate_bind_roles(const std::vector<std::string>& roles) {
  auto invalid = [](std::string detail) {
    return std::unexpected(ControlStoreError::with_text(
        ControlStoreError::Kind::JoinTokenSpecInvalid, std::move(detail)));
  };
  if (roles.empty()) return invalid("bind_roles must be non-empty");
  // These views point into roles, which outlives this call.
  std::vector<std::string_view> sorted(roles.begin(), roles.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return invalid("bind_roles must not contain duplicates");
  }
  using L = std::vector<std::string_view>;
  // Each allowed set must itself be sorted, since == compares it with the sorted input element by
  // element.
  static const L kAccepted[] = {{"edge"},
                                {"edge", "gateway"},
                                {"control", "relay"},
                                {"control", "edge", "relay"},
                                {"control", "edge", "gateway", "relay"}};
  for (const auto& accepted : kAccepted) {
    if (accepted == sorted) return {};
  }
  std::string listed = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i) listed += ", ";
    // The error lists the roles in the caller's order, not the sorted one.
    listed += fmt::format("\"{}\"", roles[i]);
  }
  listed += "]";
  return invalid(fmt::format("unsupported bind_roles combination: {}", listed));
}

namespace {

// Leading and trailing Unicode white space removed (the ASCII blanks and the UTF-8 encodings of
// the other White_Space code points).
std::string_view trim_unicode_space(std::string_view s) {
  // The White_Space code points beyond ASCII, as UTF-8.
  static constexpr std::string_view kMulti[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Space and the bytes tab through carriage return (0x09..0x0d) count as ASCII white space.
  auto ascii_space = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  };
  // Returns the byte length of the white space at the start, 0 when there is none; a multi-byte
  // sequence is matched as a whole.
  auto space_len_at_start = [&](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    if (ascii_space(t.front())) return 1;
    for (auto m : kMulti) {
      if (t.starts_with(m)) return m.size();
    }
    return 0;
  };
  auto space_len_at_end = [&](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    if (ascii_space(t.back())) return 1;
    for (auto m : kMulti) {
      if (t.ends_with(m)) return m.size();
    }
    return 0;
  };
  while (auto n = space_len_at_start(s)) s.remove_prefix(n);
  while (auto n = space_len_at_end(s)) s.remove_suffix(n);
  // Both loops stop at the first byte that is not white space, so a string of nothing but white
  // space trims to empty.
  return s;
}

}  // namespace

std::expected<void, ControlStoreError> validate_join_token_spec(const JoinTokenSpecRecord& spec) {
  auto invalid = [](std::string detail) {
    return std::unexpected(ControlStoreError::with_text(
        ControlStoreError::Kind::JoinTokenSpecInvalid, std::move(detail)));
  };
  // A wrong schema_version is reported as corruption of the stored record, not as
  // JoinTokenSpecInvalid.
  if (spec.schema_version != 1) {
    return std::unexpected(ControlStoreError::corrupted(
        fmt::format("join token `{}` has unsupported record schema_version {}", spec.token_id,
                    spec.schema_version)));
  }
  // "jc_" on its own fails because its size is 3; "jc_x" passes.
  if (!spec.token_id.starts_with("jc_") || spec.token_id.size() <= 3) {
    return invalid("token_id must start with `jc_` and include random suffix");
  }
  // A created_by of only white space, such as "  ", counts as empty.
  if (trim_unicode_space(spec.created_by).empty()) return invalid("created_by must be non-empty");
  if (spec.max_uses && *spec.max_uses == 0) return invalid("max_uses must be >= 1 when present");
  // The bind_roles error is returned as it is.
  if (auto ok = validate_bind_roles(spec.bind_roles); !ok) return ok;
  // Once revoked_at is set, revoked_by must hold text but revoked_reason may still be absent.
  // Without revoked_at, neither of the other two may be present.
  if (spec.revoked_at_unix_seconds) {
    if (!spec.revoked_by || trim_unicode_space(*spec.revoked_by).empty()) {
      return invalid("revoked_by must be non-empty when revoked_at is set");
    }
  } else if (spec.revoked_by || spec.revoked_reason) {
    return invalid("revoked_by/revoked_reason require revoked_at");
  }
  return {};
}

// Hashes the label followed by the token, so the result is not blake3_hash of the token alone.
Bytes32 hash_join_token(std::string_view token) {
  commons::crypto::Blake3Hasher hasher;
  hasher.update(commons::crypto::kJoinTokenHashLabel).update(token);
  return hasher.finalize();
}

// A plain hash with no label.
Bytes32 blake3_hash(std::span<const std::uint8_t> bytes) { return commons::crypto::blake3(bytes); }

}  // namespace trovane::mesh::control::store
