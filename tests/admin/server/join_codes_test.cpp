#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/server/join_codes.hpp"
#include "admin/server/mesh_support.hpp"
#include "app/join_codes/admin_join_code_codec.hpp"
#include "app/join_codes/join_code.hpp"
#include "support/log_capture.hpp"

namespace trovane::admin::server {
namespace {

namespace store = mesh::control::store;

// Encodes the payload as readable text; remembers what it was asked to encode.
class RecordingCodec : public JoinCodeCodec {
 public:
  std::expected<std::vector<std::string>, std::string> normalize_roles(
      const std::vector<std::string>& roles) const override {
    bool edge = false, gateway = false;
    for (const auto& r : roles) {
      bool& seen = r == "edge" ? edge : gateway;
      if (r != "edge" && r != "gateway") return std::unexpected(R"(invalid join-code field: roles must be ["edge"] or ["edge","gateway"])");
      if (seen) return std::unexpected("invalid join-code field: roles must not contain duplicates");
      seen = true;
    }
    if (!edge) return std::unexpected(R"(invalid join-code field: roles must be ["edge"] or ["edge","gateway"])");
    if (gateway) return std::vector<std::string>{"edge", "gateway"};
    return std::vector<std::string>{"edge"};
  }
  std::expected<std::string, std::string> encode(const JoinCodePayload& p) const override {
    last = p;
    return "qmesh1_" + p.token_id + "." + p.token;
  }
  std::expected<JoinCodePayload, std::string> decode(std::string_view text) const override {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!text.starts_with("qmesh1_")) return std::unexpected("join-code must start with qmesh1_");
    JoinCodePayload p = *last;
    p.checksum = "0123456789abcdef";
    return p;
  }
  mutable std::optional<JoinCodePayload> last;
};

struct JoinCodes : ::testing::Test, testing::MeshFixture {
  std::shared_ptr<RecordingCodec> codec = std::make_shared<RecordingCodec>();
  JoinCodes() {
    serve_join_codes(codec);
  }
  AdminResponse issue(std::string body) { return request("POST", "/api/v1/mesh/join-codes", std::move(body)); }
};

nlohmann::json json_of(const AdminResponse& r) { return nlohmann::json::parse(r.body); }

TEST_F(JoinCodes, EmptyRequestIssuesAnEdgeCodeValidForAnHourPinnedToTheServedCertificates) {
  trovane::testing::CapturedLog log;
  auto r = issue("{}");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto d = json_of(r)["data"];
  EXPECT_TRUE(d["join_code"].get<std::string>().starts_with("qmesh1_"));
  EXPECT_EQ(d["roles"], nlohmann::json::array({"edge"}));
  const std::uint64_t expiry = clock->unix_seconds() + 3600;
  EXPECT_EQ(d["expires_at_unix_seconds"], expiry);
  const JoinCodePayload& p = *codec->last;
  EXPECT_EQ(p.expires_at_unix_seconds, expiry);
  EXPECT_EQ(p.control, "https://203.0.113.7:8088");
  EXPECT_EQ(p.relay_hint->relay_id, "203.0.113.7:51820");
  EXPECT_EQ(p.trust.mode, "pin");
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
  EXPECT_EQ(specs[0].created_by, "admin-token:" + principal);
  EXPECT_EQ(specs[0].token_hash, store::hash_join_token(p.token));
  for (const auto& line : log.lines()) EXPECT_EQ(line.dump().find(p.token), std::string::npos);
  auto audit = log.lines().back()["fields"];
  EXPECT_EQ(audit["target"], d["token_id"]);
  EXPECT_EQ(audit["status"], 201);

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
  EXPECT_EQ(codec->last->roles, (std::vector<std::string>{"edge"}));
}

TEST_F(JoinCodes, PinTrustWaitsForTheListenersButWebpkiDoesNot) {
  state.mesh->served_certificates = std::make_shared<ServedCertificates>();
  auto r = issue("{}");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json_of(r)["error"]["retryable"], true);
  auto web = issue(R"({"trust_mode":"webpki"})");
  ASSERT_EQ(web.status, 201u) << web.body;
  EXPECT_FALSE(codec->last->trust.control_cert_sha256);
}

TEST_F(JoinCodes, ControlUrlTakesTheRelayHostAndTheControlPort) {
  config->mesh->relay->public_endpoint = "[2001:db8::1]:51820";
  config->mesh->relay->id = "relay-a";
  ASSERT_EQ(issue("{}").status, 201u);
  EXPECT_EQ(codec->last->control, "https://[2001:db8::1]:8088");
  EXPECT_EQ(codec->last->relay_hint->relay_id, "relay-a");
  config->mesh->relay->public_endpoint = ":51820";
  EXPECT_EQ(json_of(issue("{}"))["error"]["message"], "relay public endpoint has no host");
}

TEST_F(JoinCodes, RelayOnlyNodesDecodeButDoNotIssue) {
  state.mesh->server_handles->control_store.reset();
  EXPECT_EQ(issue("{}").status, 403u);
  codec->last = JoinCodePayload{};
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":"qmesh1_x"})").status, 200u);
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":"nope"})").status, 400u);
  EXPECT_EQ(request("POST", "/api/v1/mesh/join-codes/decode", R"({})").status, 400u);
  state.mesh.reset();
  EXPECT_EQ(issue("[]").status, 400u);
  EXPECT_EQ(issue("{}").status, 503u);
}

TEST_F(JoinCodes, TheMeshCodecIssuesCodesTheMeshDecoderReadsAndDecodesThemRedacted) {
  state.mesh->join_codes = app::join_codes::make_admin_join_code_codec();
  auto r = issue(R"({"roles":["gateway","edge"]})");
  ASSERT_EQ(r.status, 201u) << r.body;
  const std::string code = json_of(r)["data"]["join_code"];
  auto payload = app::join_codes::decode_join_code(code);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->control, "https://203.0.113.7:8088");
  EXPECT_EQ(payload->roles, (std::vector<std::string>{"edge", "gateway"}));
  EXPECT_EQ(payload->trust.mode, app::join_codes::JoinCodeTrustMode::Pin);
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
  altered.back() = altered.back() == 'A' ? 'Q' : 'A';
  auto refused = request("POST", "/api/v1/mesh/join-codes/decode", R"({"join_code":")" + altered + R"("})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(json_of(refused)["error"]["message"].get<std::string>().starts_with("join-code ")) << refused.body;
  EXPECT_EQ(json_of(issue(R"({"roles":["relay"]})"))["error"]["message"],
            R"(invalid join-code field: roles must be ["edge"] or ["edge","gateway"])");
}

}  // namespace
}  // namespace trovane::admin::server
