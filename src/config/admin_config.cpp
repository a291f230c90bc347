/*
 * Reads the admin section of the configuration through table-driven records. Each Record lists its
 * keys with a reader and marks each one required, defaulted or optional; record::read applies the
 * record to a Value. The nested tables auth, probes and metrics_live are read by their own
 * deserialize functions, which the parent record refers to. The record_of specializations expose
 * the same descriptions. The token hash is parsed by hand from "blake3:" followed by hex digits
 * into a byte array.
 */
#include "config/admin_config.hpp"

#include <fmt/format.h>

#include "commons/crypto/hex.hpp"
#include "config/key_names.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr std::string_view kTokenHashPrefix = "blake3:";
// Two hex digits make one byte of the hash in the loop below.
constexpr std::size_t kTokenHashDigits = 64;

// "bearer" is the only name this enumeration accepts.
constexpr record::Enumeration<AdminAuthMode, 1> kAdminAuthMode{{{{"bearer", AdminAuthMode::Bearer}}}};

// Both keys are required, so an auth table missing either mode or token_hash fails. The auth table
// itself is optional in kAdminRecord.
constexpr record::Record<AdminAuthConfig, 2> kAdminAuthRecord{
    "struct AdminAuthConfig",
    {{
        record::required<&AdminAuthConfig::mode, &deserialize_admin_auth_mode>("mode"),
        record::required<&AdminAuthConfig::token_hash, &parse_admin_token_hash>("token_hash"),
    }}};

constexpr record::Record<AdminProbesConfig, 2> kAdminProbesRecord{
    "struct AdminProbesConfig",
    {{
        record::defaulted<&AdminProbesConfig::public_livez, &record::read_bool>("public_livez"),
        record::defaulted<&AdminProbesConfig::public_readyz, &record::read_bool>("public_readyz"),
    }}};

constexpr record::Record<AdminMetricsLiveConfig, 1> kAdminMetricsLiveRecord{
    "struct AdminMetricsLiveConfig",
    {{
        record::defaulted<&AdminMetricsLiveConfig::interval_ms, &record::read_u64>("interval_ms"),
    }}};

// auth is the only optional key; probes and metrics_live are nested tables read through their own
// records.
constexpr record::Record<AdminConfig, 6> kAdminRecord{
    "struct AdminConfig",
    {{
        record::defaulted<&AdminConfig::request_body_limit_bytes, &record::read_u64>("request_body_limit_bytes"),
        record::defaulted<&AdminConfig::rate_limit_per_minute, &record::read_u32>("rate_limit_per_minute"),
        record::defaulted<&AdminConfig::max_join_code_ttl_secs, &record::read_u64>("max_join_code_ttl_secs"),
        record::optional<&AdminConfig::auth, &deserialize_admin_auth_config>("auth"),
        record::defaulted<&AdminConfig::probes, &deserialize_admin_probes_config>("probes"),
        record::defaulted<&AdminConfig::metrics_live, &deserialize_admin_metrics_live_config>("metrics_live"),
    }}};

}  // namespace

// Maps each fault to its operator message; length is used only by the PayloadLength text. NonHex
// breaks out to the shared return after the switch, which also covers any value the cases do not
// name.
ConfigReadError admin_token_hash_error(AdminTokenHashFault fault, std::size_t length) {
  switch (fault) {
    case AdminTokenHashFault::MissingPrefix:
      return record::errors::custom("admin.auth.token_hash must start with `blake3:`");
    case AdminTokenHashFault::PayloadLength:
      return record::errors::custom(
          fmt::format("admin.auth.token_hash hex payload must be exactly 64 chars, got {}", length));
    case AdminTokenHashFault::NonHex: break;
  }
  return record::errors::custom("admin.auth.token_hash contains non-hex characters");
}

ReadResult<AdminTokenHash> parse_admin_token_hash_text(std::string_view text) {
  // No trimming or case folding of the prefix: the text must be exactly what the generator writes,
  // except that either case of hex digit is accepted.
  if (!text.starts_with(kTokenHashPrefix)) {
    return std::unexpected(admin_token_hash_error(AdminTokenHashFault::MissingPrefix));
  }
  const std::string_view payload = text.substr(kTokenHashPrefix.size());
  // The length is checked on the payload after the prefix, so the message counts digits only.
  // Example: 63 digits gives "got 63".
  if (payload.size() != kTokenHashDigits) {
    return std::unexpected(admin_token_hash_error(AdminTokenHashFault::PayloadLength, payload.size()));
  }
  AdminTokenHash hash{};
  // Each byte is built high nibble first: "a1" becomes 0xA1. The first non-hex digit ends the
  // parse with NonHex, and no partial hash is returned.
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int hi = commons::crypto::hex_digit_value(payload[2 * i]);
    if (hi < 0) return std::unexpected(admin_token_hash_error(AdminTokenHashFault::NonHex));
    const int lo = commons::crypto::hex_digit_value(payload[2 * i + 1]);
    if (lo < 0) return std::unexpected(admin_token_hash_error(AdminTokenHashFault::NonHex));
    hash[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return hash;
}

ReadResult<AdminTokenHash> parse_admin_token_hash(const formats::Value& value) {
  if (value.kind != formats::ValueKind::String) {
    // A value that is not a string, such as an integer, fails with a type error before any prefix
    // or length check.
    return std::unexpected(record::errors::invalid_type(value, "a string"));
  }
  return parse_admin_token_hash_text(value.text);
}

ReadResult<AdminConfig> deserialize_admin_config(const formats::Value& value) {
  return record::read(kAdminRecord, value);
}

ReadResult<AdminAuthConfig> deserialize_admin_auth_config(const formats::Value& value) {
  return record::read(kAdminAuthRecord, value);
}

ReadResult<AdminAuthMode> deserialize_admin_auth_mode(const formats::Value& value) {
  return record::read_enum(kAdminAuthMode, value);
}

// Looks the mode up by name, without a Value, in the same table that deserialize_admin_auth_mode
// uses, so both accept the same names.
ReadResult<AdminAuthMode> admin_auth_mode_from_name(std::string_view name) {
  return record::enum_from_name(kAdminAuthMode, name);
}

ReadResult<AdminProbesConfig> deserialize_admin_probes_config(const formats::Value& value) {
  return record::read(kAdminProbesRecord, value);
}

ReadResult<AdminMetricsLiveConfig> deserialize_admin_metrics_live_config(const formats::Value& value) {
  return record::read(kAdminMetricsLiveRecord, value);
}

// These descriptions come from the same record tables that reading uses, so the described keys and
// the read keys stay the same.
template <>
formats::record::RecordDesc record_of<AdminConfig>() {
  return kAdminRecord.desc();
}
template <>
formats::record::RecordDesc record_of<AdminAuthConfig>() {
  return kAdminAuthRecord.desc();
}
template <>
formats::record::RecordDesc record_of<AdminMetricsLiveConfig>() {
  return kAdminMetricsLiveRecord.desc();
}

}  // namespace trovane::config
