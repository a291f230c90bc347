/*
 * These tests cover the join-code codec. A payload is validated, written as compact JSON with a
 * checksum, base64url-encoded behind the qmesh1_ prefix, then decoded back under strict JSON rules
 * and a checksum check. The helpers build a valid payload, wrap or unwrap raw JSON as a code, and
 * rewrite single members, so tests can build codes the encoder would never produce. Fixture
 * recomputes the checksum after such an edit, so decoding fails at the fault under test rather
 * than at the checksum. The rest covers role normalisation, per-field validation text, redaction,
 * how absent members are written, token generation, control URL hosts and a config-line migration.
 */
#include "mesh/identity/join_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/crypto/base64.hpp"
#include "mesh/identity/control_url.hpp"

namespace trovane::mesh::identity {
namespace {

namespace crypto = commons::crypto;
using Strings = std::vector<std::string>;

// Every field is set to a value that passes validation: pin mode with two 64-character hex pins,
// an MTU at the 1420 upper bound and the single role "edge".
JoinCodePayload valid_payload() {
  JoinCodePayload p;
  p.v = 1;
  p.control = "https://control.example.net:8443";
  p.token = "tok_0123456789abcdefghijklmnopqrstuv";
  p.token_id = "jc_first";
  p.roles = {"edge"};
  p.domain = "mesh.example";
  p.address_pool = "100.64.0.0/10";
  p.wireguard_mtu = 1420;
  // Each pin is exactly 64 characters, the length pin mode requires, and 'a' and 'b' are both hex
  // digits.
  p.trust = {JoinCodeTrustMode::Pin, std::string(64, 'a'), std::string(64, 'b')};
  p.expires_at_unix_seconds = 1700000000;
  return p;
}

// Prefixes kJoinCodePrefix and base64url-encodes the raw bytes with no validation or checksum, so
// a test can hand the decoder any text at all.
std::string code_of_json(std::string_view json) {
  return std::string(kJoinCodePrefix) +
         crypto::base64url_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Undoes code_of_json by skipping the prefix by its length, so the code must already carry the
// prefix.
std::string json_of_code(std::string_view code) {
  auto bytes = crypto::base64url_decode(code.substr(kJoinCodePrefix.size()));
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// Only the first occurrence is replaced; a missing needle fails the test and the text comes back
// unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The JSON of a valid code and the same JSON with one member rewritten and the checksum redone.
struct Fixture {
  // Members initialise in declaration order, so json and decoded are both built from code;
  // reordering these fields would read an empty string.
  std::string code = *encode_join_code(valid_payload());
  std::string json = json_of_code(code);
  JoinCodePayload decoded = *decode_join_code(code);

  // Swaps the old checksum text inside the edited JSON for the checksum of the edited payload. The
  // caller must pass a payload matching the edit, or decoding stops at a checksum mismatch instead
  // of the fault the test is aiming at.
  std::string rechecked(std::string edited_json, const JoinCodePayload& edited) const {
    return replaced(std::move(edited_json), decoded.checksum, compute_join_code_checksum(edited));
  }
};

TEST(JoinCode, EncodesDeterministicallyAndDecodesToThePayloadWithItsChecksum) {
  const auto first = encode_join_code(valid_payload());
  ASSERT_TRUE(first) << first.error().message();
  // Two encodings compare equal, so encoding takes nothing from a clock or a random source.
  EXPECT_EQ(encode_join_code(valid_payload()), first);
  EXPECT_TRUE(first->starts_with("qmesh1_"));
  const std::string json = json_of_code(*first);
  // Members are written in declaration order with no whitespace between them.
  EXPECT_TRUE(json.starts_with(R"({"v":1,"control":"https://control.example.net:8443","token":"tok_)")) << json;
  EXPECT_NE(json.find(R"("trust":{"mode":"pin","control_cert_sha256":")"), std::string::npos) << json;
  EXPECT_EQ(json.find("relay_hint"), std::string::npos) << "an absent hint is left out";

  // Leading and trailing spaces, CR, LF and tab are trimmed before the prefix is checked.
  auto decoded = decode_join_code("  \n" + *first + "\r\n\t");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The checksum comes out as 16 lower-case hex characters.
  ASSERT_EQ(decoded->checksum.size(), 16u);
  EXPECT_EQ(decoded->checksum.find_first_not_of("0123456789abcdef"), std::string::npos) << decoded->checksum;
  JoinCodePayload expected = valid_payload();
  // The input carried no checksum, so the decoded payload should equal it plus the checksum that
  // encoding filled in.
  expected.checksum = decoded->checksum;
  EXPECT_EQ(*decoded, expected);

  JoinCodePayload hinted = valid_payload();
  hinted.relay_hint = JoinCodeRelayHint{"relay-1", "relay.example.net:7443"};
  // Non-ASCII text and quotes in control must survive JSON escaping and still pass URL validation.
  hinted.control = "https://contr\u00f4le.example/\"x\"";
  auto hinted_code = encode_join_code(hinted);
  ASSERT_TRUE(hinted_code) << hinted_code.error().message();
  auto back = decode_join_code(*hinted_code);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->relay_hint, hinted.relay_hint);
  EXPECT_EQ(back->control, hinted.control);
}

// Pins the output byte for byte, so any change to member order, spacing, checksum input or hash
// breaks this test.
TEST(JoinCode, EncodingMatchesACodeBuiltIndependently) {
  // Written by a separate Python computation of the compact JSON, the canonical checksum bytes,
  // the checksum label and BLAKE3, for valid_payload().
  const std::string_view expected =
      "qmesh1_eyJ2IjoxLCJjb250cm9sIjoiaHR0cHM6Ly9jb250cm9sLmV4YW1wbGUubmV0Ojg0NDMiLCJ0b2tlbiI6InRva18wMTIzNDU2Nzg5YWJjZGVmZ2hpamtsbW5vcHFyc3R1diIsInRva2VuX2lkIjoiamNfZmlyc3QiLCJyb2xlcyI6WyJlZGdlIl0sImRvbWFpbiI6Im1lc2guZXhhbXBsZSIsImFkZHJlc3NfcG9vbCI6IjEwMC42NC4wLjAvMTAiLCJ3aXJlZ3VhcmRfbXR1IjoxNDIwLCJ0cnVzdCI6eyJtb2RlIjoicGluIiwiY29udHJvbF9jZXJ0X3NoYTI1NiI6ImFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWEiLCJyZWxheV9jZXJ0X3NoYTI1NiI6ImJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmIifSwiZXhwaXJlc19hdF91bml4X3NlY29uZHMiOjE3MDAwMDAwMDAsImNoZWNrc3VtIjoiYjQwOWQyZjFlYTljMTRlOSJ9";
  EXPECT_EQ(encode_join_code(valid_payload()), expected);
}

TEST(JoinCode, NormalisesRolesOnEncodeAndChecksTheirSet) {
  JoinCodePayload p = valid_payload();
  p.roles = {"gateway", "edge"};
  auto code = encode_join_code(p);
  ASSERT_TRUE(code);
  // Encoding sorts the roles, so ["gateway","edge"] decodes as edge then gateway.
  EXPECT_EQ(decode_join_code(*code)->roles, (Strings{"edge", "gateway"}));

  const std::string set_message = R"(roles must be ["edge"] or ["edge","gateway"])";
  // Duplicates get their own message ahead of the set check, and matching is case-sensitive, as
  // the "Edge" case shows.
  const std::pair<Strings, std::string> refused[] = {
      {{"edge", "edge"}, "roles must not contain duplicates"},
      {{}, set_message},
      {{"gateway"}, set_message},
      {{"Edge"}, set_message},
      {{"edge", "relay"}, set_message},
  };
  for (const auto& [roles, message] : refused) {
    SCOPED_TRACE(roles.size());
    EXPECT_EQ(normalize_join_code_roles(roles).error(), message);
    p.roles = roles;
    // Encoding reports the same text behind the "invalid join-code field: " prefix.
    EXPECT_EQ(encode_join_code(p).error().message(), "invalid join-code field: " + message);
  }
}

TEST(JoinCode, ValidatesEachFieldWithItsOwnMessage) {
  struct Case {
    std::string_view what;
    void (*edit)(JoinCodePayload&);
    std::string_view error;  // empty: valid
  };
  // The empty-error cases show that "https:" without slashes is accepted, that scheme and host
  // case is ignored, and that bracketed IPv6 hosts pass.
  const Case cases[] = {
      {"version", [](JoinCodePayload& p) { p.v = 2; }, "unsupported join-code version 2"},
      {"no scheme", [](JoinCodePayload& p) { p.control = "control.example"; }, "control must be a URL"},
      {"empty host", [](JoinCodePayload& p) { p.control = "https://"; }, "control must be a URL"},
      {"bad port", [](JoinCodePayload& p) { p.control = "https://h:65536"; }, "control must be a URL"},
      {"bad IPv4", [](JoinCodePayload& p) { p.control = "https://1.2.3.256/"; }, "control must be a URL"},
      {"space in host", [](JoinCodePayload& p) { p.control = "https://exa mple"; }, "control must be a URL"},
      {"other scheme", [](JoinCodePayload& p) { p.control = "ftp://h"; }, "control URL must use https"},
      {"plain http", [](JoinCodePayload& p) { p.control = "http://h"; }, "control URL must use https"},
      {"no slashes", [](JoinCodePayload& p) { p.control = "https:host"; }, ""},
      {"upper case", [](JoinCodePayload& p) { p.control = "HTTPS://Control.EXAMPLE:443/x"; }, ""},
      {"IPv6 host", [](JoinCodePayload& p) { p.control = "https://[fd00::1]:8443"; }, ""},
      {"short token", [](JoinCodePayload& p) { p.token = std::string(31, 't'); }, "token must be at least 32 bytes"},
      {"token of 32", [](JoinCodePayload& p) { p.token = std::string(32, 't'); }, ""},
      {"bare token id", [](JoinCodePayload& p) { p.token_id = "jc_"; }, "token_id must start with jc_"},
      {"token id prefix", [](JoinCodePayload& p) { p.token_id = "jx_1"; }, "token_id must start with jc_"},
      {"token id", [](JoinCodePayload& p) { p.token_id = "jc_1"; }, ""},
      {"blank domain", [](JoinCodePayload& p) { p.domain = " \t\u3000"; }, "domain is empty"},
      {"host bits", [](JoinCodePayload& p) { p.address_pool = "10.1.2.0/16"; },
       "address_pool must be a canonical IPv4 CIDR; use 10.1.0.0/16"},
      {"no prefix", [](JoinCodePayload& p) { p.address_pool = "10.1.2.0"; }, "address_pool must be an IPv4 CIDR"},
      {"IPv6 pool", [](JoinCodePayload& p) { p.address_pool = "fd00::/8"; }, "address_pool must be an IPv4 CIDR"},
      {"whole space", [](JoinCodePayload& p) { p.address_pool = "0.0.0.0/0"; }, ""},
      {"mtu 1199", [](JoinCodePayload& p) { p.wireguard_mtu = 1199; }, "wireguard_mtu must be in 1200..=1420"},
      {"mtu 1200", [](JoinCodePayload& p) { p.wireguard_mtu = 1200; }, ""},
      {"mtu 1421", [](JoinCodePayload& p) { p.wireguard_mtu = 1421; }, "wireguard_mtu must be in 1200..=1420"},
      {"missing control pin", [](JoinCodePayload& p) { p.trust.control_cert_sha256.reset(); },
       "trust.control_cert_sha256 must be 64 hex chars in pin mode"},
      {"short relay pin", [](JoinCodePayload& p) { p.trust.relay_cert_sha256 = std::string(63, 'a'); },
       "trust.relay_cert_sha256 must be 64 hex chars in pin mode"},
      {"upper-case pin", [](JoinCodePayload& p) { p.trust.control_cert_sha256 = std::string(64, 'F'); }, ""},
      {"webpki with a pin", [](JoinCodePayload& p) {
         // The relay pin 'b' is still set here, so any pin left in webpki mode is refused, not
         // just the control pin.
         p.trust.mode = JoinCodeTrustMode::Webpki;
         p.trust.control_cert_sha256.reset();
       },
       "trust cert pins must be omitted in webpki mode"},
      {"webpki", [](JoinCodePayload& p) { p.trust = {JoinCodeTrustMode::Webpki, {}, {}}; }, ""},
      {"checksum", [](JoinCodePayload& p) { p.checksum = "0123"; }, "checksum must be 16 hex chars"},
      {"upper-case checksum", [](JoinCodePayload& p) { p.checksum = "0123456789ABCDEF"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JoinCodePayload p = valid_payload();
    c.edit(p);
    auto ok = validate_join_code_payload(p);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      // Of these cases, only the version error is reported without the field prefix.
      const std::string prefix = c.what == "version" ? "" : "invalid join-code field: ";
      EXPECT_EQ(ok.error().message(), prefix + std::string(c.error));
    }
  }
}

TEST(JoinCode, ChecksumCoversEveryMemberButTreatsAnAbsentHintAsNull) {
  const Fixture f;
  // Adding "relay_hint":null while keeping the old checksum still decodes to the same payload, so
  // the checksum treats an absent hint and a null one alike.
  const std::string with_null = replaced(f.json, R"(,"expires_at)", R"(,"relay_hint":null,"expires_at)");
  auto decoded = decode_join_code(code_of_json(with_null));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, f.decoded);

  JoinCodePayload swapped = f.decoded;
  swapped.roles = {"edge", "gateway"};
  JoinCodePayload reversed = swapped;
  reversed.roles = {"gateway", "edge"};
  // compute_join_code_checksum hashes roles in the order given; only encoding sorts them first.
  EXPECT_NE(compute_join_code_checksum(swapped), compute_join_code_checksum(reversed));
  JoinCodePayload later = f.decoded;
  later.expires_at_unix_seconds += 1;
  EXPECT_NE(compute_join_code_checksum(later), f.decoded.checksum);
  JoinCodePayload other_checksum = f.decoded;
  other_checksum.checksum = "ffffffffffffffff";
  // The checksum member itself is left out of the hash, so changing it does not change the result.
  EXPECT_EQ(compute_join_code_checksum(other_checksum), f.decoded.checksum);

  // A code written with the roles the other way round keeps that order when decoded.
  const std::string reordered = f.rechecked(replaced(f.json, R"(["edge"])", R"(["gateway","edge"])"), reversed);
  // Decoding keeps the roles in written order and does not re-sort them.
  auto kept = decode_join_code(code_of_json(reordered));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->roles, (Strings{"gateway", "edge"}));
}

TEST(JoinCode, DecodingRefusesWithTheFirstFaultsExactText) {
  const Fixture f;
  JoinCodePayload v2 = f.decoded;
  v2.v = 2;
  const std::string body = f.code.substr(kJoinCodePrefix.size());
  // Gives the 1-based column of the first match in the single-line JSON; for example, a needle at
  // offset 200 is reported as column 201.
  auto column_of = [&](std::string_view needle) { return std::to_string(f.json.find(needle) + 1); };
  struct Case {
    std::string_view what;
    std::string code;
    std::string error;
  };
  // Each case breaks one layer (prefix, base64, JSON shape, version, checksum), and the message
  // must be that layer's exact text. In "duplicate inside trust" the inserted "mode":"pin", is 13
  // characters, so the column (first key offset + 14) is the opening quote of the duplicate key.
  // In "trailing value" the JSON fills columns 1 to size, the space is size+1 and the stray brace
  // is size+2. 2^64 is refused as a float. 128 nested arrays hit the depth limit, while 127 are
  // parsed and fail on the type of v. An upper-case checksum passes validation but does not match
  // the lower-case one that is computed.
  const Case cases[] = {
      {"other prefix", "qmesh2_" + body, "join-code must start with qmesh1_"},
      {"short", "qmesh1", "join-code must start with qmesh1_"},
      {"padding", f.code + "=", "join-code base64 decode failed: Invalid padding"},
      {"standard alphabet", "qmesh1_ab+c", "join-code base64 decode failed: Invalid symbol 43, offset 2."},
      {"space inside", "qmesh1_ab cd", "join-code base64 decode failed: Invalid symbol 32, offset 2."},
      {"trailing bits", "qmesh1_QR", "join-code base64 decode failed: Invalid last symbol 82, offset 1."},
      {"float", code_of_json(replaced(f.json, R"("wireguard_mtu":1420)", R"("wireguard_mtu":1420.0)")),
       "join-code JSON decode failed: float values are not allowed at line 1 column " + column_of("1420")},
      {"duplicate inside trust",
       code_of_json(replaced(f.json, R"({"mode":"pin")", R"({"mode":"pin","mode":"pin")")),
       "join-code JSON decode failed: duplicate JSON object key `mode` at line 1 column " +
           std::to_string(f.json.find(R"("mode")") + 14)},
      {"unknown field", code_of_json(replaced(f.json, R"({"v":1,)", R"({"v":1,"foo":1,)")),
       "join-code JSON decode failed: unknown field `foo`, expected one of `v`, `control`, `token`, `token_id`, "
       "`roles`, `domain`, `address_pool`, `wireguard_mtu`, `trust`, `relay_hint`, `expires_at_unix_seconds`, "
       "`checksum` at line 1 column 8"},
      {"short array", code_of_json(R"([1,"https://h"])"),
       "join-code JSON decode failed: invalid length 2, expected struct JoinCodePayload with 12 elements at line 1 "
       "column 1"},
      {"bad mode", code_of_json(replaced(f.json, R"("mode":"pin")", R"("mode":"pinned")")),
       "join-code JSON decode failed: unknown variant `pinned`, expected `pin` or `webpki` at line 1 column " +
           column_of(R"("pin")")},
      {"integer beyond 64 bits",
       code_of_json(replaced(f.json, "1700000000", "18446744073709551616")),
       "join-code JSON decode failed: float values are not allowed at line 1 column " + column_of("1700000000")},
      {"nested 128 deep", code_of_json(std::string(128, '[') + std::string(128, ']')),
       "join-code JSON decode failed: recursion limit exceeded at line 1 column 128"},
      {"nested 127 deep is read", code_of_json(std::string(127, '[') + std::string(127, ']')),
       "join-code JSON decode failed: invalid type: sequence, expected u32 at line 1 column 2"},
      {"trailing value", code_of_json(f.json + " {}"),
       "join-code JSON decode failed: trailing characters at line 1 column " + std::to_string(f.json.size() + 2)},
      {"version 2", code_of_json(f.rechecked(replaced(f.json, R"({"v":1,)", R"({"v":2,)"), v2)),
       "unsupported join-code version 2"},
      {"changed checksum",
       code_of_json(replaced(f.json, f.decoded.checksum,
                             f.decoded.checksum.substr(0, 15) + (f.decoded.checksum[15] == '0' ? "1" : "0"))),
       "join-code checksum mismatch"},
      {"upper-case checksum",
       code_of_json(replaced(f.json, f.decoded.checksum, "0123456789ABCDEF")), "join-code checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_join_code(c.code);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

// The array form lists all 12 members in declaration order, uses null for the absent hint and a
// three-element array for trust, and checks against the same checksum.
TEST(JoinCode, ReadsThePositionalFormOfEachRecord) {
  const Fixture f;
  const std::string positional = R"([1,"https://control.example.net:8443","tok_0123456789abcdefghijklmnopqrstuv",)"
                                 R"("jc_first",["edge"],"mesh.example","100.64.0.0/10",1420,)"
                                 R"(["pin",")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') +
                                 R"("],null,1700000000,")" + f.decoded.checksum + R"("])";
  auto decoded = decode_join_code(code_of_json(positional));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, f.decoded);
}

TEST(JoinCode, RedactsOnlyTheToken) {
  const Fixture f;
  JoinCodePayload redacted = redact_join_code_payload(f.decoded);
  EXPECT_EQ(redacted.token, "<redacted>");
  redacted.token = f.decoded.token;
  // Once the token is put back the payloads match, so redaction touched nothing else.
  EXPECT_EQ(redacted, f.decoded);
}

TEST(JoinCode, WritesAbsentPinsAndHintAsEachReaderExpects) {
  JoinCodePayload p = valid_payload();
  p.trust = {JoinCodeTrustMode::Webpki, std::nullopt, std::nullopt};
  // join_code_payload_json writes this checksum as given and does not compute it.
  p.checksum = "0123456789abcdef";
  const std::string head = R"({"v":1,"control":"https://control.example.net:8443","token":")" + p.token +
                           R"(","token_id":"jc_first","roles":["edge"],"domain":"mesh.example",)"
                           R"("address_pool":"100.64.0.0/10","wireguard_mtu":1420,"trust":{"mode":"webpki")";
  const std::string tail = R"("expires_at_unix_seconds":1700000000,"checksum":"0123456789abcdef"})";
  struct Case {
    AbsentMembers absent;
    std::string middle;
  };
  // Omit drops every absent member, Null writes both pins and the hint as null, and NullRelayHint
  // writes only the hint as null while leaving out the pins.
  const Case cases[] = {
      {AbsentMembers::Omit, "},"},
      {AbsentMembers::Null, R"(,"control_cert_sha256":null,"relay_cert_sha256":null},"relay_hint":null,)"},
      {AbsentMembers::NullRelayHint, R"(},"relay_hint":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.absent));
    EXPECT_EQ(join_code_payload_json(p, c.absent), head + c.middle + tail);
  }
}

TEST(JoinCode, GeneratesTokensAndTokenIdsFromTheUrlSafeAlphabet) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string token = generate_join_token();
  // 43 characters is the unpadded base64url length of 32 bytes, and an id is "jc_" plus 22
  // characters.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos);
  // Two calls differ, which shows the token is not fixed.
  EXPECT_NE(generate_join_token(), token);
  const std::string id = generate_join_token_id();
  EXPECT_EQ(id.size(), 25u);
  EXPECT_TRUE(id.starts_with("jc_"));
  EXPECT_EQ(id.substr(3).find_first_not_of(alphabet), std::string::npos);
}

TEST(JoinCode, ControlUrlHostIsSerialisedTheWayClientsSeeIt) {
  struct Case {
    std::string_view url;
    std::string_view host;
  };
  // Hosts are lower-cased, backslashes count as slashes, user info, port, path, query and fragment
  // are dropped, 0x7f.1 becomes a dotted IPv4 address, non-ASCII labels become punycode, and outer
  // spaces and tabs inside the host are removed.
  const Case cases[] = {
      {"https://Control.EXAMPLE.net", "control.example.net"},
      {"https:\\\\h\\path", "h"},
      {"https://user:pw@h:8443/x?y#z", "h"},
      {"https://0x7f.1", "127.0.0.1"},
      {"https://b\u00fccher.example", "xn--bcher-kva.example"},
      {"  https://h\t.example  ", "h.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, c.host);
  }
  // Refused: a non-numeric port, an empty host, an unclosed IPv6 bracket, a scheme starting with a
  // digit and a percent-encoded slash in the host.
  for (std::string_view bad : {"https://h:port", "https://@/", "https://[fd00::1", "1https://h", "https://a%2fb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
}

TEST(JoinTokenLineMigration, RewritesTheFirstQuotedTokenOfTheMeshTableOnly) {
  struct Case {
    std::string_view what;
    std::string_view input;
    std::string output;  // empty: unchanged
  };
  // Every migrated line becomes this empty, marked assignment, and it drops the old trailing
  // comment.
  const std::string_view marked = R"(join_token = ""  # migrated by trovane mesh migrate-config)";
  const std::string rewritten = "[mesh]\n  " + std::string(marked) + "\nname = \"x\"\n";
  // Only a single- or double-quoted non-empty value directly under the [mesh] table is rewritten,
  // and only the first one. Sub-tables, arrays of tables, top-level keys, longer key names, empty
  // values and triple-quoted strings are left alone, and a malformed header line does not end the
  // table.
  const Case cases[] = {
      {"indented, comment dropped", "[mesh]\n  join_token='abc' # old\nname = \"x\"\n", rewritten},
      {"no final newline", "[ mesh ]\njoin_token\t=  \"abc\"", "[ mesh ]\n" + std::string(marked)},
      {"only the first", "[mesh]\njoin_token = \"a\"\njoin_token = \"b\"\n",
       "[mesh]\n" + std::string(marked) + "\njoin_token = \"b\"\n"},
      {"empty value", "[mesh]\njoin_token = \"\"\n", ""},
      {"triple quote", "[mesh]\njoin_token = \"\"\"abc\"\"\"\n", ""},
      {"top level", "join_token = \"abc\"\n[mesh]\n", ""},
      {"sub-table", "[mesh.control]\njoin_token = \"abc\"\n", ""},
      {"array of tables", "[mesh]\n[[mesh]]\njoin_token = \"abc\"\n", ""},
      {"longer key", "[mesh]\njoin_tokens = \"abc\"\n", ""},
      {"unclosed header keeps the table", "[mesh]\n[broken\njoin_token = \"abc\"\n", "[mesh]\n[broken\n" + std::string(marked) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [text, changed] = migrate_join_token_line(c.input);
    // changed is true exactly when the text was rewritten, and otherwise the input comes back
    // unchanged.
    EXPECT_EQ(changed, !c.output.empty());
    EXPECT_EQ(text, c.output.empty() ? c.input : c.output);
  }
}

}  // namespace
}  // namespace trovane::mesh::identity
