#include "mesh/control/store/record_decode.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

// Stop-gap reading of the stored records through nlohmann's parser, until the project's strict
// JSON parser and record engine are available; the three functions below are the whole surface.

namespace trovane::mesh::control::store::detail {

namespace {

using nlohmann::json;

struct Fail {
  std::string text;
};

// Parses one JSON value and refuses a member given twice in any object, and text after it.
json parse_strict(std::string_view bytes) {
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) {
          throw Fail{fmt::format("duplicate field `{}`", key)};
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(bytes.begin(), bytes.end(), cb);
  } catch (const json::exception& e) {
    throw Fail{e.what()};
  }
}

const char* type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

class Obj {
 public:
  Obj(const json& v, const char* record) : v_(v), record_(record) {
    if (!v.is_object()) {
      throw Fail{fmt::format("invalid type: {}, expected struct {}", type_word(v), record)};
    }
  }

  const json* find(const char* key) const {
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& need(const char* key) const {
    auto it = v_.find(key);
    if (it == v_.end()) throw Fail{fmt::format("missing field `{}`", key)};
    return *it;
  }

  std::string str(const char* key) const { return as_str(need(key), key); }
  std::optional<std::string> opt_str(const char* key) const {
    auto* v = find(key);
    return v ? std::optional<std::string>(as_str(*v, key)) : std::nullopt;
  }
  std::uint64_t u64(const char* key, std::uint64_t max = UINT64_MAX) const {
    return as_uint(need(key), key, max);
  }
  std::optional<std::uint64_t> opt_u64(const char* key, std::uint64_t max = UINT64_MAX) const {
    auto* v = find(key);
    return v ? std::optional<std::uint64_t>(as_uint(*v, key, max)) : std::nullopt;
  }
  bool boolean(const char* key) const {
    const json& v = need(key);
    if (!v.is_boolean()) throw type_error(v, key, "a boolean");
    return v.get<bool>();
  }
  Bytes32 bytes32(const char* key) const { return as_bytes32(need(key), key); }
  std::vector<std::string> strings(const json& v, const char* key) const {
    if (!v.is_array()) throw type_error(v, key, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(as_str(item, key));
    return out;
  }
  std::vector<Bytes32> bytes32_list(const char* key) const {
    const json& v = need(key);
    if (!v.is_array()) throw type_error(v, key, "a sequence");
    std::vector<Bytes32> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(as_bytes32(item, key));
    return out;
  }

  static Fail type_error(const json& v, const char* key, const char* expected) {
    return Fail{fmt::format("invalid type: {}, expected {} at member `{}`", type_word(v), expected,
                            key)};
  }

 private:
  static std::string as_str(const json& v, const char* key) {
    if (!v.is_string()) throw type_error(v, key, "a string");
    return v.get<std::string>();
  }
  static std::uint64_t as_uint(const json& v, const char* key, std::uint64_t max) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
      throw Fail{fmt::format("invalid value: integer `{}`, expected {} at member `{}`", n,
                             max == UINT32_MAX ? "u32" : "u64", key)};
    }
    if (v.is_number_integer()) {
      throw Fail{fmt::format("invalid value: integer `{}`, expected {} at member `{}`",
                             v.get<std::int64_t>(), max == UINT32_MAX ? "u32" : "u64", key)};
    }
    throw type_error(v, key, max == UINT32_MAX ? "u32" : "u64");
  }
  static Bytes32 as_bytes32(const json& v, const char* key) {
    if (!v.is_array()) throw type_error(v, key, "an array of 32 bytes");
    if (v.size() != 32) {
      throw Fail{fmt::format("invalid length {}, expected an array of 32 bytes at member `{}`",
                             v.size(), key)};
    }
    Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(as_uint(v[i], key, 255));
    return out;
  }

  const json& v_;
  const char* record_;
};

template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), ControlStoreError> {
  try {
    return f();
  } catch (const Fail& fail) {
    return std::unexpected(ControlStoreError::json(fail.text));
  } catch (const std::exception& e) {
    return std::unexpected(ControlStoreError::json(e.what()));
  }
}

}  // namespace

std::expected<NodeRecord, ControlStoreError> read_node_record(std::string_view bytes) {
  return guarded([&] {
    json doc = parse_strict(bytes);
    Obj o(doc, "NodeRecord");
    NodeRecord r;
    r.node_id = o.bytes32("node_id");
    r.ed25519_public_key = o.bytes32("ed25519_public_key");
    r.wireguard_public_key = o.str("wireguard_public_key");
    r.key_epoch = static_cast<std::uint32_t>(o.u64("key_epoch", UINT32_MAX));
    r.node_name = o.str("node_name");
    if (auto* v = o.find("roles")) r.roles = o.strings(*v, "roles");
    if (auto* v = o.find("capabilities")) r.capabilities = o.strings(*v, "capabilities");
    auto ip = o.str("mesh_ip");
    if (!parse_ipv4(ip, r.mesh_ip)) {
      throw Fail{fmt::format("invalid value: string \"{}\", expected an IPv4 address at member "
                             "`mesh_ip`",
                             ip)};
    }
    r.advertised_routes = o.strings(o.need("advertised_routes"), "advertised_routes");
    r.first_seen_unix = o.u64("first_seen_unix");
    r.last_seen_unix = o.u64("last_seen_unix");
    auto state = o.str("allocation_state");
    if (state == "Allocated") {
      r.allocation_state = AllocationState::Allocated;
    } else if (state == "Disabled") {
      r.allocation_state = AllocationState::Disabled;
    } else {
      throw Fail{fmt::format("unknown variant `{}`, expected `Allocated` or `Disabled` at member "
                             "`allocation_state`",
                             state)};
    }
    r.disabled_at_unix = o.opt_u64("disabled_at_unix");
    r.disabled_reason = o.opt_str("disabled_reason");
    return r;
  });
}

std::expected<JoinTokenSpecRecord, ControlStoreError> read_join_token_spec_record(
    std::string_view bytes) {
  return guarded([&] {
    json doc = parse_strict(bytes);
    Obj o(doc, "JoinTokenSpecRecord");
    JoinTokenSpecRecord r;
    r.schema_version = static_cast<std::uint32_t>(o.u64("schema_version", UINT32_MAX));
    r.token_id = o.str("token_id");
    r.token_hash = o.bytes32("token_hash");
    r.created_at_unix_seconds = o.u64("created_at_unix_seconds");
    r.created_by = o.str("created_by");
    r.label = o.opt_str("label");
    r.reusable = o.boolean("reusable");
    if (auto m = o.opt_u64("max_uses", UINT32_MAX)) r.max_uses = static_cast<std::uint32_t>(*m);
    r.expires_at_unix_seconds = o.u64("expires_at_unix_seconds");
    r.bind_roles = o.strings(o.need("bind_roles"), "bind_roles");
    r.revoked_at_unix_seconds = o.opt_u64("revoked_at_unix_seconds");
    r.revoked_by = o.opt_str("revoked_by");
    r.revoked_reason = o.opt_str("revoked_reason");
    return r;
  });
}

std::expected<TokenUsageRecord, ControlStoreError> read_token_usage_record(std::string_view bytes) {
  return guarded([&] {
    json doc = parse_strict(bytes);
    Obj o(doc, "TokenUsageRecord");
    TokenUsageRecord r;
    r.token_hash = o.bytes32("token_hash");
    r.use_count = static_cast<std::uint32_t>(o.u64("use_count", UINT32_MAX));
    r.used_by_node_ids = o.bytes32_list("used_by_node_ids");
    r.first_used_unix = o.opt_u64("first_used_unix");
    r.last_used_unix = o.opt_u64("last_used_unix");
    r.revoked_at_unix = o.opt_u64("revoked_at_unix");
    return r;
  });
}

}  // namespace trovane::mesh::control::store::detail
