/*
 * Converts store keys and values between raw bytes, numbers and 32-byte arrays, validates
 * join-token specs, and hashes join tokens. validate_join_token_spec runs its checks in order,
 * returns the first failure, and relies on validate_bind_roles and trim_unicode_space.
 */
#include "mesh/store/records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commons/crypto/blake3.hpp"
#include "commons/crypto/labels.hpp"

namespace trovane::mesh::store {

Bytes32 to_bytes32(std::string_view v) {
  Bytes32 out{};
  // Copies at most 32 bytes: a 20-byte input leaves bytes 20 to 31 zero, and a 40-byte input loses
  // its last 8.
  std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
  return out;
}

std::uint32_t ip_from_index_key(std::string_view key) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < key.size(); ++i) {
    // Each byte shifts the earlier ones up, so key bytes 0a 00 00 01 give 0x0A000001; bytes past
    // the fourth are ignored.
    v = (v << 8) | static_cast<std::uint8_t>(key[i]);
  }
  return v;
}

std::string encode_u32_be(std::uint32_t v) {
  std::string out(4, '\0');
  // Most significant byte first, so 0x0A000001 becomes 0a 00 00 01, and the byte order of two
  // encodings matches their numeric order.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

std::string encode_u64_be(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  return out;
}

std::uint32_t decode_u32_be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  // Reads b[0] to b[3] without a size check, so the span must hold at least four bytes.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t decode_u64_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::expected<void, ControlStoreError> validate_bind_roles(const std::vector<std::string>& roles) {
  auto invalid = [](std::string detail) {
    return std::unexpected(ControlStoreError::with_text(
        ControlStoreError::Kind::JoinTokenSpecInvalid, std::move(detail)));
  };
  if (roles.empty()) return invalid("bind_roles must be non-empty");
  // A sorted copy of views into roles makes the check order-free: {"relay","control"} sorts to
  // {"control","relay"} and matches the third accepted set.
  std::vector<std::string_view> sorted(roles.begin(), roles.end());
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal roles sit next to each other, so any neighbour pair catches a duplicate.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return invalid("bind_roles must not contain duplicates");
  }
  using L = std::vector<std::string_view>;
  // Each accepted set is written in sorted order because it is compared whole against the sorted
  // input.
  static const L kAccepted[] = {{"edge"},
                                {"edge", "gateway"},
                                {"control", "relay"},
                                {"control", "edge", "relay"},
                                {"control", "edge", "gateway", "relay"}};
  for (const auto& accepted : kAccepted) {
    if (accepted == sorted) return {};
  }
  std::string listed = "[";
  // The error text lists the roles in the caller's order, not the sorted one.
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i) listed += ", ";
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
  auto ascii_space = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  };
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
    // A UTF-8 multi-byte sequence ends in a byte of 0x80 or above, so the ASCII test on the last
    // byte cannot cut one in half.
    if (ascii_space(t.back())) return 1;
    for (auto m : kMulti) {
      if (t.ends_with(m)) return m.size();
    }
    return 0;
  };
  while (auto n = space_len_at_start(s)) s.remove_prefix(n);
  while (auto n = space_len_at_end(s)) s.remove_suffix(n);
  // The result is a view into the caller's text, so it lives only as long as that text.
  return s;
}

}  // namespace

std::expected<void, ControlStoreError> validate_join_token_spec(const JoinTokenSpecRecord& spec) {
  auto invalid = [](std::string detail) {
    return std::unexpected(ControlStoreError::with_text(
        ControlStoreError::Kind::JoinTokenSpecInvalid, std::move(detail)));
  };
  // A wrong version is reported as StateCorrupted, not as JoinTokenSpecInvalid like the checks
  // after it.
  if (spec.schema_version != 1) {
    return std::unexpected(ControlStoreError::corrupted(
        fmt::format("join token `{}` has unsupported record schema_version {}", spec.token_id,
                    spec.schema_version)));
  }
  // The bare prefix "jc_" (size 3) fails, as does any id not starting with it.
  if (!spec.token_id.starts_with("jc_") || spec.token_id.size() <= 3) {
    return invalid("token_id must start with `jc_` and include random suffix");
  }
  if (trim_unicode_space(spec.created_by).empty()) return invalid("created_by must be non-empty");
  if (spec.max_uses && *spec.max_uses == 0) return invalid("max_uses must be >= 1 when present");
  if (auto ok = validate_bind_roles(spec.bind_roles); !ok) return ok;
  // A revoked spec needs a non-blank revoked_by, while revoked_reason stays optional; an unrevoked
  // spec may carry neither.
  if (spec.revoked_at_unix_seconds) {
    if (!spec.revoked_by || trim_unicode_space(*spec.revoked_by).empty()) {
      return invalid("revoked_by must be non-empty when revoked_at is set");
    }
  } else if (spec.revoked_by || spec.revoked_reason) {
    return invalid("revoked_by/revoked_reason require revoked_at");
  }
  return {};
}

Bytes32 hash_join_token(std::string_view token) {
  commons::crypto::Blake3Hasher hasher;
  // The label goes in before the token, so the digest differs from blake3_hash of the same token
  // bytes.
  hasher.update(commons::crypto::kJoinTokenHashLabel).update(token);
  return hasher.finalize();
}

Bytes32 blake3_hash(std::span<const std::uint8_t> bytes) { return commons::crypto::blake3(bytes); }

}  // namespace trovane::mesh::store
