/*
 * Drives the join-code endpoints of the mesh admin server through the MeshFixture request helper.
 * Issuing stores a token spec in the control store and returns a code that the mesh's own decoder
 * must read back. Decoding answers with the payload but shows the token as "<redacted>". The tests
 * follow request validation, pin versus webpki trust, the control URL built from the relay
 * endpoint, and refusals when the node lacks a control store or mesh.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/server/mesh_support.hpp"
#include "mesh/identity/join_code.hpp"
#include "support/log_capture.hpp"

namespace trovane::admin::server {
namespace {

namespace store = mesh::store;
namespace codes = mesh::identity;

nlohmann::json json_of(const AdminResponse& r) { return nlohmann::json::parse(r.body); }

// serve_join_codes is called in the constructor, so the join-code routes are registered before any
// test body sends a request.
struct JoinCodes : ::testing::Test, testing::MeshFixture {
  std::string last_code;  // the last code issued
  JoinCodes() { serve_join_codes(); }
  AdminResponse issue(std::string body) {
    auto r = request("POST", "/api/v1/mesh/join-codes", std::move(body));
    // last_code changes only on a 201, so a refused issue leaves the previous code for last() to
    // read.
    if (r.status == 201) last_code = json_of(r)["data"]["join_code"];
    return r;
  }
  // The last code issued, read back by the mesh's decoder.
  codes::JoinCodePayload last() const {
    auto payload = codes::decode_join_code(last_code);
    if (!payload) ADD_FAILURE() << payload.error().message();
    // On a decode failure the test is marked failed and a default payload returned, so later
    // expectations fail instead of the test aborting.
    return payload.value_or(codes::JoinCodePayload{});
  }
};

TEST_F(JoinCodes, EmptyRequestIssuesAnEdgeCodeValidForAnHourPinnedToTheServedCertificates) {
  trovane::testing::CapturedLog log;
  auto r = issue("{}");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto d = json_of(r)["data"];
  EXPECT_TRUE(d["join_code"].get<std::string>().starts_with("qmesh1_"));
  EXPECT_EQ(d["roles"], nlohmann::json::array({"edge"}));
  // With no expires_in_secs the expiry is the fixture clock's now plus 3600 seconds; the body, the
  // payload and the stored spec must all agree on it.
  const std::uint64_t expiry = clock->unix_seconds() + 3600;
  EXPECT_EQ(d["expires_at_unix_seconds"], expiry);
  const codes::JoinCodePayload p = last();
  EXPECT_EQ(p.expires_at_unix_seconds, expiry);
  EXPECT_EQ(p.control, "https://203.0.113.7:8088");
  EXPECT_EQ(p.relay_hint->relay_id, "203.0.113.7:51820");
  EXPECT_EQ(p.trust.mode, codes::JoinCodeTrustMode::Pin);
  // SHA-256 of the served DER bytes "abc".
  EXPECT_EQ(p.trust.control_cert_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(p.token.size(), 43u);
  EXPECT_EQ(p.token_id.size(), 25u);
  auto specs = *opened.store->list_join_token_specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].token_id, d["token_id"]);
  EXPECT_EQ(specs[0].expires_at_unix_seconds, expiry);
  EXPECT_EQ(specs[0].max_uses, 1u);
  EXPECT_FALSE(specs[0].reusable);
  // Specs record who issued them as "admin-token:" followed by the fixture's principal.
  EXPECT_EQ(specs[0].created_by, "admin-token:" + principal);
  EXPECT_EQ(specs[0].token_hash, store::hash_join_token(p.token));
  // The plaintext token must appear in no log line; the stored spec keeps only its hash, checked
  // above.
  for (const auto& line : log.lines()) EXPECT_EQ(line.dump().find(p.token), std::string::npos);
  // The last log line is the request's audit record, naming the token id as its target.
  auto audit = log.lines().back()["fields"];
  EXPECT_EQ(audit["target"], d["token_id"]);
  EXPECT_EQ(audit["status"], 201);

  // The code is sent with a space on each side, so decode must trim surrounding whitespace before
  // reading it.
  auto decoded = request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":" )" + d["join_code"].get<std::string>() + R"( "})");
  ASSERT_EQ(decoded.status, 200u) << decoded.body;
  EXPECT_EQ(json_of(decoded)["data"]["token"], "<redacted>");
  EXPECT_EQ(decoded.body.find(p.token), std::string::npos);
}

TEST_F(JoinCodes, RequestRules) {
  struct Case {
    std::string body;
    unsigned status;
    std::string message;  // a prefix
  };
  // The TTL limit is inclusive: 604800 is accepted and 604801 refused. max_uses above 1 needs
  // reusable true. Explicit nulls count as absent. Values outside 32 bits, negative numbers and
  // unknown fields fail at JSON parsing.
  const Case cases[] = {
      {R"({"expires_in_secs":604800})", 201, ""},
      {R"({"expires_in_secs":604801})", 400, "expires_in_secs must not exceed admin.max_join_code_ttl_secs (604800)"},
      {R"({"expires_in_secs":0})", 400, "expires_in_secs must be greater than zero"},
      {R"({"max_uses":0})", 400, "max_uses must be greater than zero"},
      {R"({"max_uses":2})", 400, "max_uses greater than 1 requires reusable to be true"},
      {R"({"max_uses":2,"reusable":true})", 201, ""},
      {R"({"roles":["gateway","edge"]})", 201, ""},
      {R"({"roles":["gateway"]})", 400, "invalid join-code field: roles must be"},
      {R"({"trust_mode":"PIN"})", 400, "unsupported trust_mode `PIN`; expected pin or webpki"},
      {R"({"trust_mode":null,"roles":null})", 201, ""},
      {R"({"max_uses":4294967296})", 400, "invalid JSON body: "},
      {R"({"max_uses":-1})", 400, "invalid JSON body: "},
      {R"({"colour":1})", 400, "invalid JSON body: unknown field `colour`"},
      {"", 400, "invalid JSON body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = issue(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_TRUE(json_of(r)["error"]["message"].get<std::string>().starts_with(c.message)) << r.body;
    }
  }
  // The last 201 case sent roles as null, so the code carries the default ["edge"].
  EXPECT_EQ(last().roles, (std::vector<std::string>{"edge"}));
}

TEST_F(JoinCodes, PinTrustWaitsForTheListenersButWebpkiDoesNot) {
  // An empty certificate set means no pin can be computed yet; pin issuing answers 503 marked
  // retryable, while webpki issues without a certificate hash.
  state.mesh->served_certificates = std::make_shared<ServedCertificates>();
  auto r = issue("{}");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json_of(r)["error"]["retryable"], true);
  auto web = issue(R"({"trust_mode":"webpki"})");
  ASSERT_EQ(web.status, 201u) << web.body;
  EXPECT_FALSE(last().trust.control_cert_sha256);
}

TEST_F(JoinCodes, ControlUrlTakesTheRelayHostAndTheControlPort) {
  // The control URL keeps the relay host, brackets included for IPv6, but uses the control port;
  // the relay hint carries the configured relay id.
  config->mesh->relay->public_endpoint = "[2001:db8::1]:51820";
  config->mesh->relay->id = "relay-a";
  ASSERT_EQ(issue("{}").status, 201u);
  EXPECT_EQ(last().control, "https://[2001:db8::1]:8088");
  EXPECT_EQ(last().relay_hint->relay_id, "relay-a");
  // An endpoint with only a port leaves no host to build the URL from, so issuing is refused.
  config->mesh->relay->public_endpoint = ":51820";
  EXPECT_EQ(json_of(issue("{}"))["error"]["message"], "relay public endpoint has no host");
}

TEST_F(JoinCodes, RelayOnlyNodesDecodeButDoNotIssue) {
  ASSERT_EQ(issue("{}").status, 201u);
  // Without a control store the node can still decode, which needs no store, but issuing answers
  // 403; missing or invalid join_code fields answer 400.
  state.mesh->server_handles->control_store.reset();
  EXPECT_EQ(issue("{}").status, 403u);
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":")" + last_code + R"("})").status, 200u);
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":"nope"})").status, 400u);
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({})").status, 400u);
  state.mesh.reset();
  // With no mesh at all, a body that is not a JSON object is still refused with 400, while a valid
  // one gets 503.
  EXPECT_EQ(issue("[]").status, 400u);
  EXPECT_EQ(issue("{}").status, 503u);
}

TEST_F(JoinCodes, DecodeAnswersWithTheRedactedPayloadLeavingAbsentPinsOutAndAnAbsentHintNull) {
  codes::JoinCodePayload p;
  p.control = "https://control.example.net:8443";
  p.token = codes::generate_join_token();
  p.token_id = "jc_webpki";
  p.roles = {"edge"};
  p.domain = "mesh.example";
  p.address_pool = "100.64.0.0/10";
  p.wireguard_mtu = 1420;
  p.trust.mode = codes::JoinCodeTrustMode::Webpki;
  p.expires_at_unix_seconds = 1700000000;
  auto code = codes::encode_join_code(p);
  ASSERT_TRUE(code) << code.error().message();
  auto decoded = request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":")" + *code + R"("})");
  ASSERT_EQ(decoded.status, 200u) << decoded.body;
  // The whole body is compared: members appear in this order, the absent certificate hash is
  // omitted from trust, and the absent relay hint is written as null.
  EXPECT_EQ(decoded.body, R"({"ok":true,"data":{"v":1,"control":"https://control.example.net:8443",)"
                          R"("token":"<redacted>","token_id":"jc_webpki","roles":["edge"],"domain":"mesh.example",)"
                          R"("address_pool":"100.64.0.0/10","wireguard_mtu":1420,"trust":{"mode":"webpki"},)"
                          R"("relay_hint":null,"expires_at_unix_seconds":1700000000,"checksum":")" +
                              codes::compute_join_code_checksum(p) + R"("}})");
}

TEST_F(JoinCodes, TheMeshCodecIssuesCodesTheMeshDecoderReadsAndDecodesThemRedacted) {
  auto r = issue(R"({"roles":["gateway","edge"]})");
  ASSERT_EQ(r.status, 201u) << r.body;
  const std::string code = json_of(r)["data"]["join_code"];
  auto payload = codes::decode_join_code(code);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->control, "https://203.0.113.7:8088");
  // The request listed gateway first, but the payload holds the roles as ["edge","gateway"].
  EXPECT_EQ(payload->roles, (std::vector<std::string>{"edge", "gateway"}));
  EXPECT_EQ(payload->trust.mode, codes::JoinCodeTrustMode::Pin);
  EXPECT_EQ(payload->trust.control_cert_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(payload->relay_hint);
  EXPECT_EQ(payload->relay_hint->public_endpoint, "203.0.113.7:51820");
  EXPECT_EQ(opened.store->list_join_token_specs()->at(0).token_hash, store::hash_join_token(payload->token));

  auto decoded = request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":")" + code + R"("})");
  ASSERT_EQ(decoded.status, 200u) << decoded.body;
  auto d = json_of(decoded)["data"];
  EXPECT_EQ(d["token"], "<redacted>");
  EXPECT_EQ(d["token_id"], payload->token_id);
  EXPECT_EQ(d["checksum"], payload->checksum);
  EXPECT_EQ(d["trust"]["mode"], "pin");
  EXPECT_EQ(d["relay_hint"]["relay_id"], payload->relay_hint->relay_id);

  std::string altered = code;
  // Changing only the last character of the code makes decode refuse it with 400 and a message
  // starting "join-code ".
  altered.back() = altered.back() == 'A' ? 'Q' : 'A';
  auto refused = request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":")" + altered + R"("})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(json_of(refused)["error"]["message"].get<std::string>().starts_with("join-code ")) << refused.body;
  EXPECT_EQ(json_of(issue(R"({"roles":["relay"]})"))["error"]["message"],
            R"(invalid join-code field: roles must be ["edge"] or ["edge","gateway"])");
}

}  // namespace
}  // namespace trovane::admin::server
