/*
 * Tests authorize_admin_request and VerifiedBearer, which turn an Authorization header, or on one
 * path a query token, into the principal token_hash8 of the configured hash. AuthFixture holds a
 * fresh generated token and the configured hash, which tests may reset or replace. Its auth helper
 * routes each call through the stateless check, so the connection-level VerifiedBearer can be
 * compared with it case by case. One test inspects the raw bytes of a VerifiedBearer to see what
 * it keeps of a token.
 */
#include "admin/server/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <new>

#include "admin/admin_token.hpp"

namespace trovane::admin::server {
namespace {

struct AuthFixture : ::testing::Test {
  AdminToken token = generate_admin_token();
  std::optional<config::AdminTokenHash> hash = token.hash;

  // Owns the header and query strings and passes string_view copies of them, so the views stay
  // valid for the whole call.
  std::optional<std::string> auth(std::optional<std::string> header, std::string_view method = "GET",
                                  std::string_view path = "/api/v1/admin/status",
                                  std::optional<std::string> query = std::nullopt) {
    std::optional<std::string_view> h;
    if (header) h = *header;
    std::optional<std::string_view> q;
    if (query) q = *query;
    return authorize_admin_request(h, method, path, q, hash);
  }
};

TEST_F(AuthFixture, AuthorizationHeaderForms) {
  struct Case {
    std::string header;
    bool accepted;
  };
  const std::string t = token.token;
  // The scheme is matched without regard to case, and any run of spaces or a tab may separate it
  // from the token; trailing spaces are ignored. A trailing non-ASCII byte, and a token whose
  // character at index 42 is swapped for another, are both refused.
  const Case cases[] = {
      {"Bearer " + t, true},
      {"bearer   " + t + "  ", true},
      {"BEARER\t" + t, true},
      {"Bearer", false},
      {"Basic " + t, false},
      {"Bearer ", false},
      {"", false},
      {"Bearer " + t + "\x80", false},
      {"Bearer " + t.substr(0, 42) + (t[42] == 'A' ? "B" : "A"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto principal = auth(c.header);
    EXPECT_EQ(principal.has_value(), c.accepted);
    if (principal) {
      EXPECT_EQ(*principal, token_hash8(token.hash));
    }
  }
}

TEST_F(AuthFixture, QueryTokenOnlyForLiveMetricsAndOnlyWithoutHeader) {
  const std::string t = token.token;
  std::string escaped;
  // Percent-encodes every byte of the token, e.g. 'a' becomes "%61", so acceptance proves the
  // query value is form-decoded before it is compared.
  for (char ch : t) escaped += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  struct Case {
    std::optional<std::string> header;
    std::string_view method;
    std::string_view path;
    std::optional<std::string> query;
    bool accepted;
  };
  // Only GET to /api/metrics/live reads the query. An empty or valueless access_token is refused,
  // and a later duplicate with a bad value does not undo a good one.
  const Case cases[] = {
      {std::nullopt, "GET", "/api/metrics/live", "access_token=" + t, true},
      {std::nullopt, "GET", "/api/metrics/live", "x=1&&access_token=" + t + "&access_token=bad", true},
      {std::nullopt, "GET", "/api/metrics/live", "access%5Ftoken=" + escaped, true},
      {std::nullopt, "GET", "/api/metrics/live", "access_token=", false},
      {std::nullopt, "GET", "/api/metrics/live", "access_token", false},
      {std::nullopt, "GET", "/api/metrics/live", std::nullopt, false},
      {std::nullopt, "GET", "/api/v1/admin/status", "access_token=" + t, false},
      {std::nullopt, "POST", "/api/metrics/live", "access_token=" + t, false},
      // A header that fails is never overruled by the query.
      {std::string("Bearer nope"), "GET", "/api/metrics/live", "access_token=" + t, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("(none)"));
    EXPECT_EQ(auth(c.header, c.method, c.path, c.query).has_value(), c.accepted);
  }
}

TEST_F(AuthFixture, NoConfiguredHashRefusesEveryToken) {
  hash.reset();
  EXPECT_FALSE(auth("Bearer " + token.token));
}

// A connection's requests in turn: what it remembers of an authorised header never outlives the
// token hash it was verified against, nor stands in for another header.
TEST_F(AuthFixture, AConnectionReusesAVerifiedHeaderOnlyUnderTheSameHash) {
  const AdminToken other = generate_admin_token();
  const std::string mine = "Bearer " + token.token;
  struct Case {
    std::string_view step;
    std::optional<std::string> header;
    std::optional<config::AdminTokenHash> configured;
    bool accepted;
  };
  const Case cases[] = {
      {"first request", mine, token.hash, true},
      {"same header again", mine, token.hash, true},
      {"token replaced by a reload", mine, other.hash, false},
      {"the new token", "Bearer " + other.token, other.hash, true},
      {"old token after it was put back", mine, token.hash, true},
      {"a wrong token after a verified one", "Bearer " + other.token, token.hash, false},
      {"the verified header one byte longer", mine + "x", token.hash, false},
      {"no token configured any more", mine, std::nullopt, false},
      {"no header, token in the query", std::nullopt, token.hash, false},
  };
  // One VerifiedBearer is kept across every case, as one connection would be, so its memory of an
  // earlier verification is what is being tested.
  VerifiedBearer verified;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    hash = c.configured;
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    // The query always carries a valid token, but the status path never reads it, so the last case
    // must be refused.
    const std::string query = "access_token=" + token.token;
    auto got = verified.authorize(header, "GET", "/api/v1/admin/status", query, c.configured);
    EXPECT_EQ(got.has_value(), c.accepted);
    // Each answer must equal the stateless check's answer, so whatever the connection keeps never
    // changes an outcome.
    EXPECT_EQ(got, auth(c.header, "GET", "/api/v1/admin/status", query));
  }
}

// A token short enough to lie inside the connection's own memory rather than on the heap, so that
// what is left of it can be looked for there: after a reload replaced the hash it was verified
// against, and after the connection has ended.
TEST(AdminAuth, AConnectionKeepsNoTokenItCannotUseAgain) {
  const std::string_view token = "sHoRt";
  const std::string header = fmt::format("Bearer {}", token);
  const std::optional<config::AdminTokenHash> configured = admin_token_hash(token);
  const std::optional<config::AdminTokenHash> reloaded = generate_admin_token().hash;
  auto holds_token = [&](const void* memory) {
    const auto* bytes = static_cast<const char*>(memory);
    return std::string_view(bytes, sizeof(VerifiedBearer)).find(token) != std::string_view::npos;
  };
  // Placement new into a local buffer keeps the object's bytes readable after its destructor has
  // run.
  alignas(VerifiedBearer) unsigned char memory[sizeof(VerifiedBearer)];
  auto* verified = new (memory) VerifiedBearer;
  ASSERT_TRUE(verified->authorize(header, "GET", "/api/v1/admin/status", std::nullopt, configured));
  ASSERT_TRUE(holds_token(memory)) << "the token no longer lies inside the object; the test sees nothing";
  // The hash passed here differs from the one the header was verified against, so the request is
  // refused.
  EXPECT_FALSE(verified->authorize(header, "GET", "/api/v1/admin/status", std::nullopt, reloaded));
  EXPECT_FALSE(holds_token(memory)) << "kept after a reload replaced its hash";

  ASSERT_TRUE(verified->authorize(header, "GET", "/api/v1/admin/status", std::nullopt, configured));
  // Explicit destructor call: the buffer survives, letting the next line search the bytes the
  // object left behind.
  verified->~VerifiedBearer();
  EXPECT_FALSE(holds_token(memory)) << "left behind when the connection ended";
}

TEST(AdminAuth, FormDecodingAndTokenHash8) {
  // '+' becomes a space and %2D a dash, while the malformed escape "%zz" and the truncated "%4"
  // are kept as written.
  EXPECT_EQ(form_decode("a+b%2Dc%zz%4"), "a b-c%zz%4");
  config::AdminTokenHash h{};
  h[0] = 0x0a;
  h[3] = 0xff;
  // Renders the first four hash bytes as lowercase hex: 0x0a, 0, 0, 0xff give "0a0000ff".
  EXPECT_EQ(token_hash8(h), "0a0000ff");
}

}  // namespace
}  // namespace trovane::admin::server
