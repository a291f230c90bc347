/*
 * Tests the JSON record codecs and validators of the control store. It covers golden encodings and
 * round trips of node, token usage and join token spec records, decoder fallbacks and refusals,
 * rules for bind roles and join token specs, join token hashing, big-endian key bytes, hex
 * prefixes, error display texts and CIDR parsing. Bytes32 fields are written as JSON arrays of 32
 * decimal numbers, so the helpers arr and filled build matching expected text and values inline.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mesh/store/records.hpp"

namespace trovane::mesh::store {
namespace {

// JSON text of 32 copies of v, comma-separated with no spaces; for example, arr(1) is
// "[1,1,...,1]" with 32 ones.
std::string arr(std::uint8_t v) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

NodeRecord sample_node() {
  NodeRecord r;
  r.node_id = NodeId{filled(1)};
  r.ed25519_public_key = filled(2);
  r.wireguard_public_key = std::string(64, 'a');
  r.node_name = "edge-1";
  r.roles = {"edge", "gateway"};
  r.capabilities = {"a", "b"};
  r.mesh_ip = (10u << 24) | 2;
  r.advertised_routes = {"10.1.0.0/16"};
  r.first_seen_unix = 100;
  r.last_seen_unix = 200;
  return r;
}

TEST(StoreRecords, NodeRecordWritesMembersInOrderWithNulls) {
  auto json = encode_node_record(sample_node());
  ASSERT_TRUE(json);
  // Members appear in a fixed order. Unset optional members are written as explicit nulls, not
  // left out.
  EXPECT_EQ(*json, "{\"node_id\":" + arr(1) + ",\"ed25519_public_key\":" + arr(2) +
                       ",\"wireguard_public_key\":\"" + std::string(64, 'a') +
                       "\",\"key_epoch\":1,\"node_name\":\"edge-1\",\"roles\":[\"edge\",\"gateway\"],"
                       "\"capabilities\":[\"a\",\"b\"],\"mesh_ip\":\"10.0.0.2\","
                       "\"advertised_routes\":[\"10.1.0.0/16\"],\"first_seen_unix\":100,"
                       "\"last_seen_unix\":200,\"allocation_state\":\"Allocated\","
                       "\"disabled_at_unix\":null,\"disabled_reason\":null}");
  auto back = decode_node_record(*json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample_node());
}

TEST(StoreRecords, TokenRecordsWriteGoldenBytesAndRoundTrip) {
  TokenUsageRecord usage;
  usage.token_hash = filled(9);
  usage.use_count = 2;
  usage.used_by_node_ids = {NodeId{filled(1)}};
  usage.first_used_unix = 5;
  usage.last_used_unix = 6;
  auto json = encode_token_usage_record(usage);
  ASSERT_TRUE(json);
  // An unset revoked_at_unix is written as null.
  EXPECT_EQ(*json, "{\"token_hash\":" + arr(9) + ",\"use_count\":2,\"used_by_node_ids\":[" + arr(1) +
                       "],\"first_used_unix\":5,\"last_used_unix\":6,\"revoked_at_unix\":null}");
  EXPECT_EQ(*decode_token_usage_record(*json), usage);

  JoinTokenSpecRecord spec;
  spec.token_id = "jc_x";
  spec.token_hash = filled(3);
  spec.created_at_unix_seconds = 7;
  // The quote and the newline check that the encoder escapes them as \" and \n.
  spec.created_by = "admin \"root\"\n";
  spec.reusable = true;
  spec.max_uses = 3;
  spec.bind_roles = {"edge"};
  auto spec_json = encode_join_token_spec_record(spec);
  ASSERT_TRUE(spec_json);
  // Unset defaults appear as schema_version 1, label null and expires_at_unix_seconds 0.
  EXPECT_EQ(*spec_json, "{\"schema_version\":1,\"token_id\":\"jc_x\",\"token_hash\":" + arr(3) +
                            ",\"created_at_unix_seconds\":7,\"created_by\":\"admin \\\"root\\\"\\n\","
                            "\"label\":null,\"reusable\":true,\"max_uses\":3,"
                            "\"expires_at_unix_seconds\":0,\"bind_roles\":[\"edge\"],"
                            "\"revoked_at_unix_seconds\":null,\"revoked_by\":null,"
                            "\"revoked_reason\":null}");
  EXPECT_EQ(*decode_join_token_spec_record(*spec_json), spec);
}

// A usage record whose list is given as its kept text (and maybe one id more) is written byte for
// byte as the whole record is.
TEST(StoreRecords, UsageRecordFromKeptListTextEqualsFullEncoding) {
  struct Case {
    const char* name;
    std::size_t kept;
    bool appended;
    bool optionals;
  };
  // The cases cover 0, 1 and 300 kept ids, with or without an appended id, and with the optional
  // times all set or all unset.
  const Case cases[] = {
      {"first use", 0, true, true},   {"no ids at all", 0, false, false}, {"one kept, one more", 1, true, true},
      {"many kept", 300, false, true}, {"many kept, one more", 300, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenUsageRecord usage;
    usage.token_hash = filled(9);
    // 4'000'000'000 fits in an unsigned 32-bit value but lies beyond the signed 32-bit range.
    usage.use_count = 4'000'000'000u;
    // The cast wraps for 300 kept ids: ids 256 through 299 repeat the fill values 0 through 43, so
    // the list holds duplicates and is still encoded in full.
    for (std::size_t i = 0; i < c.kept; ++i) usage.used_by_node_ids.push_back(NodeId{filled(static_cast<std::uint8_t>(i))});
    if (c.optionals) {
      usage.first_used_unix = 5;
      usage.last_used_unix = 6;
      usage.revoked_at_unix = 7;
    }
    std::string items = encode_node_id_items(usage.used_by_node_ids);
    NodeId more{filled(255)};
    // The spliced encoding takes the pre-encoded item text plus an optional extra id; nullptr
    // means none is added.
    auto spliced = encode_token_usage_record(usage, items, c.appended ? &more : nullptr);
    // The full encoding must see the appended id as the last list element to match the spliced
    // one.
    if (c.appended) usage.used_by_node_ids.push_back(more);
    auto full = encode_token_usage_record(usage);
    ASSERT_TRUE(spliced && full);
    EXPECT_EQ(*spliced, *full);
    // The kept text grows as the list does.
    if (c.appended) append_node_id_item(items, more);
    EXPECT_EQ(items, encode_node_id_items(usage.used_by_node_ids));
  }
}

TEST(StoreRecords, RefusesTextThatIsNotUtf8) {
  NodeRecord r = sample_node();
  // A 0xFF byte can never occur in UTF-8, so encoding refuses the record with Kind::Json.
  r.disabled_reason = std::string("bad \xff byte");
  r.disabled_at_unix = 1;
  auto json = encode_node_record(r);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, ControlStoreError::Kind::Json);
}

// Checks decoder defaults for missing members, the skipping of unknown members, a table of
// refusals, and absent optional members.
TEST(StoreRecords, NodeRecordReadingFallbacksAndRefusals) {
  std::string base = *encode_node_record(sample_node());
  // Cuts from the member's key through the next "]," so it only suits an array member followed by
  // another member. For roles it removes "roles":["edge","gateway"], together with the comma.
  auto without = [&](std::string_view member) {
    auto at = base.find("\"" + std::string(member) + "\":");
    auto end = base.find("],", at);
    return base.substr(0, at) + base.substr(end + 2);
  };
  auto no_roles = decode_node_record(without("roles"));
  ASSERT_TRUE(no_roles) << no_roles.error().message();
  // A record without roles reads as roles ["edge"], not as an empty list.
  EXPECT_EQ(no_roles->roles, std::vector<std::string>{"edge"});
  auto no_caps = decode_node_record(without("capabilities"));
  ASSERT_TRUE(no_caps);
  EXPECT_TRUE(no_caps->capabilities.empty());

  std::string extra = base;
  // Position 1 is just after the opening brace, so the unknown member becomes the first member.
  extra.insert(1, "\"future_member\":{\"x\":[1,2]},");
  EXPECT_TRUE(decode_node_record(extra));

  struct Case {
    std::string name;
    std::string input;
    std::string_view mentions;  // the reader's text names the member or the fault
  };
  // Replaces only the first occurrence of from. arr(1) first occurs at node_id, and arr(2) first
  // occurs at ed25519_public_key.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case refused[] = {
      {"duplicate node_name", replace("\"node_name\":\"edge-1\"",
                                      "\"node_name\":\"edge-1\",\"node_name\":\"x\""), "node_name"},
      {"lower-case state", replace("\"Allocated\"", "\"allocated\""), "allocation_state"},
      {"31-byte node_id", replace(arr(1), arr(1).substr(0, arr(1).size() - 3) + "]"), "node_id"},
      {"hex node_id", replace(arr(1), "\"0101\""), "node_id"},
      {"byte out of range", replace(arr(2), "[256" + arr(2).substr(2)), "ed25519_public_key"},
      {"mesh_ip not an address", replace("\"10.0.0.2\"", "\"10.0.0\""), "mesh_ip"},
      {"missing node_name", replace("\"node_name\":\"edge-1\",", ""), "node_name"},
      {"text after the object", base + " x", "trailing"},
      {"negative key_epoch", replace("\"key_epoch\":1", "\"key_epoch\":-1"), "key_epoch"},
      {"key_epoch above u32", replace("\"key_epoch\":1", "\"key_epoch\":4294967296"), "key_epoch"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = decode_node_record(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ControlStoreError::Kind::Json);
    EXPECT_TRUE(r.error().message().starts_with("json (de)serialize failed: "));
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos) << r.error().message();
  }
  // Absent optional members read as null ones do.
  auto absent = decode_node_record(replace(",\"disabled_at_unix\":null,\"disabled_reason\":null", ""));
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_EQ(*absent, sample_node());
}

// Accepted sets are edge, relay+control, gateway+edge, relay+edge+control and all four; the given
// orders show acceptance does not depend on order. Refusal texts list the given roles in order,
// quoted and separated by ", ". Matching is case-sensitive, so "Edge" is refused.
TEST(StoreRecords, BindRoleRules) {
  struct Case {
    std::vector<std::string> roles;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"edge"}, ""},
      {{"relay", "control"}, ""},
      {{"gateway", "edge"}, ""},
      {{"relay", "edge", "control"}, ""},
      {{"gateway", "relay", "edge", "control"}, ""},
      {{}, "join token spec invalid: bind_roles must be non-empty"},
      {{"edge", "edge"}, "join token spec invalid: bind_roles must not contain duplicates"},
      {{"relay"}, "join token spec invalid: unsupported bind_roles combination: [\"relay\"]"},
      {{"Edge"}, "join token spec invalid: unsupported bind_roles combination: [\"Edge\"]"},
      {{"relay", "gateway"},
       "join token spec invalid: unsupported bind_roles combination: [\"relay\", \"gateway\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = validate_bind_roles(c.roles);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StoreRecords, JoinTokenSpecValidation) {
  // valid() sets only the fields each case leaves alone; every case changes one or two fields.
  auto valid = [] {
    JoinTokenSpecRecord s;
    s.token_id = "jc_a";
    s.created_by = "admin";
    s.bind_roles = {"edge"};
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(JoinTokenSpecRecord&)> change;
    std::string error;
  };
  // A foreign schema_version is reported as state corruption, not as an invalid spec. Whitespace,
  // including U+3000, counts as an empty creator. revoked_at needs revoked_by, while
  // revoked_reason is optional.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"schema 2", [](auto& s) { s.schema_version = 2; },
       "state corrupted: join token `jc_a` has unsupported record schema_version 2"},
      {"bare prefix", [](auto& s) { s.token_id = "jc_"; },
       "join token spec invalid: token_id must start with `jc_` and include random suffix"},
      {"blank creator", [](auto& s) { s.created_by = " \t\u3000"; },
       "join token spec invalid: created_by must be non-empty"},
      {"zero uses", [](auto& s) { s.max_uses = 0; },
       "join token spec invalid: max_uses must be >= 1 when present"},
      {"bad roles", [](auto& s) { s.bind_roles = {}; },
       "join token spec invalid: bind_roles must be non-empty"},
      {"revoked without by", [](auto& s) { s.revoked_at_unix_seconds = 1; s.revoked_reason = "x"; },
       "join token spec invalid: revoked_by must be non-empty when revoked_at is set"},
      {"revoked with by", [](auto& s) { s.revoked_at_unix_seconds = 1; s.revoked_by = "ops"; }, ""},
      {"by without revoked", [](auto& s) { s.revoked_by = "ops"; },
       "join token spec invalid: revoked_by/revoked_reason require revoked_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = valid();
    c.change(spec);
    auto r = validate_join_token_spec(spec);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StoreRecords, JoinTokenHashIsExactOverTheText) {
  EXPECT_EQ(hash_join_token("token-a"), hash_join_token("token-a"));
  EXPECT_NE(hash_join_token("token-a"), hash_join_token("token-a "));
  // The join token hash differs from the plain BLAKE3 digest of the same 7 bytes. The trailing
  // space case shows the text is not trimmed before hashing.
  EXPECT_NE(hash_join_token("token-a"), blake3_hash(std::span(
                                            reinterpret_cast<const std::uint8_t*>("token-a"), 7)));
}

TEST(StoreRecords, KeyEncodingsAndPrefixes) {
  // Big-endian order makes byte order follow numeric order. For example, ...255 is 0a 00 00 ff and
  // ...256 is 0a 00 01 00, so the keys sort as the numbers do.
  EXPECT_EQ(encode_u32_be((10u << 24) | 2), std::string("\x0a\x00\x00\x02", 4));
  EXPECT_LT(encode_u32_be((10u << 24) | 2), encode_u32_be((10u << 24) | 3));
  EXPECT_LT(encode_u32_be((10u << 24) | 255), encode_u32_be((10u << 24) | 256));
  const std::uint8_t three[] = {0x00, 0xff, 0x10};
  // hex_prefix takes at most n bytes: asking for 4 of 3 bytes gives all 3, and 0 gives an empty
  // string.
  EXPECT_EQ(hex_prefix(three, 4), "00ff10");
  EXPECT_EQ(hex_prefix(three, 0), "");
  EXPECT_EQ(hex_prefix(filled(0xab), 4), "abababab");
}

TEST(StoreErrors, DisplayTexts) {
  using K = ControlStoreError::Kind;
  NodeId id{};
  // node_id_short_hex writes the first 4 bytes as 8 lowercase hex digits, giving 0a1b2c3d.
  id.bytes[0] = 0x0a, id.bytes[1] = 0x1b, id.bytes[2] = 0x2c, id.bytes[3] = 0x3d;
  struct Case {
    ControlStoreError error;
    std::string text;
  };
  const Case cases[] = {
      {ControlStoreError::schema_mismatch(2, 1),
       "state schema mismatch: found 2, expected 1 \u2014 schema upgrades require offline export "
       "\u2192 upgrade \u2192 import migration (\u00a76.5.8)"},
      {ControlStoreError::with_text(K::NodeNotFound, node_id_short_hex(id)), "node 0a1b2c3d not found"},
      {ControlStoreError::with_text(K::JoinTokenSpecInvalid, "max_uses must be >= 1 when present"),
       "join token spec invalid: max_uses must be >= 1 when present"},
      {ControlStoreError::pool_too_small(Ipv4Network{10u << 24, 31}),
       "address pool 10.0.0.0/31 is too small (prefix must allow at least 3 usable addresses)"},
      {ControlStoreError::pool_exhausted(Ipv4Network{10u << 24, 30}, 4),
       "address pool 10.0.0.0/30 has no free slot (all 4 usable addresses taken)"},
      {ControlStoreError::identity_changed("aaaaaaaa", "bbbbbbbb"),
       "control identity changed: stored NodeId hex prefix `aaaaaaaa` does not match current "
       "identity prefix `bbbbbbbb` \u2014 restoring control state requires the matching "
       "mesh-identity.key (\u00a76.5.7)"},
      {ControlStoreError::mesh_ip_taken((10u << 24) | 7),
       "mesh IP 10.0.0.7 already allocated to a different NodeId (\u00a76.5.4)"},
      {ControlStoreError::simple(K::NodeDisabled), "node is disabled (\u00a76.5.6)"},
      {ControlStoreError::with_text(K::JoinTokenHashConflict, "00ff10aa"),
       "join token hash conflict for token hash prefix `00ff10aa`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(StoreAddresses, CidrTextRules) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Host bits may be set and /0 is allowed. Refused are prefixes above 32, a missing or empty
  // prefix, three octets, surrounding text, leading zeros in the prefix and octets above 255.
  const Case cases[] = {{"10.0.0.0/8", true},  {"10.1.2.3/8", true},  {"0.0.0.0/0", true},
                        {"10.0.0.0/33", false}, {"10.0.0.0", false},  {"10.0.0.0/", false},
                        {"10.0.0/8", false},    {" 10.0.0.0/8", false}, {"10.0.0.0/008", false},
                        {"10.0.0.256/8", false}, {"10.0.0.0/8x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ipv4Network net;
    EXPECT_EQ(parse_cidr(c.text, net), c.ok);
  }
}

}  // namespace
}  // namespace trovane::mesh::store
