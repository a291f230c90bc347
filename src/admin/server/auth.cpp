/*
 * Decides whether an Admin API request carries the configured admin token and names an accepted
 * one by the first bytes of the configured hash. authorize_admin_request parses a bearer header,
 * or, only for the live-metrics GET without a header, the form-decoded access_token query
 * parameter, and checks the token with verify_admin_token. VerifiedBearer sits in front of it per
 * connection and keeps the last authorised header, so repeating that header under an unchanged
 * hash skips the check.
 */
#include "admin/server/auth.hpp"

#include <sodium.h>

#include "admin/admin_token.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/secure.hpp"

namespace trovane::admin::server {

namespace {

constexpr std::string_view kLiveMetricsPath = "/api/metrics/live";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The token of a bearer header value, or nothing when the value is not one.
std::optional<std::string_view> bearer_token(std::string_view value) {
  // Any byte outside printable ASCII other than tab refuses the whole header before it is parsed.
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  std::size_t space = 0;
  while (space < value.size() && !is_space(value[space])) ++space;
  // The scheme runs up to the first space or tab, so "Bearer" alone has no token. For "  bearer
  // abc " the scheme is "bearer", matched case-insensitively, and the trimmed token is "abc".
  if (space == value.size()) return std::nullopt;
  if (!iequals_ascii(value.substr(0, space), "bearer")) return std::nullopt;
  std::string_view token = trim(value.substr(space));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> query_token(std::string_view query) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces, from "&&" or a trailing "&", are skipped.
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // The first piece whose decoded key is access_token wins, so "x=1&access_token=a%2Bb" yields
    // "a+b". A key with no "=" yields an empty value, which the caller refuses.
    if (form_decode(key) == "access_token") return form_decode(value);
  }
  return std::nullopt;
}

}  // namespace

std::string token_hash8(const config::AdminTokenHash& hash) {
  // This is derived from the configured hash, never from the presented token, so the principal
  // does not echo the credential.
  return commons::crypto::hex_encode(commons::crypto::ByteView(hash.data(), 4));
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      int hi = commons::crypto::hex_digit_value(text[i + 1]);
      int lo = commons::crypto::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) {
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> authorize_admin_request(std::optional<std::string_view> authorization,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<std::string_view> query,
                                                   const std::optional<config::AdminTokenHash>& token_hash) {
  // With no configured hash every request is refused.
  if (!token_hash) return std::nullopt;
  if (authorization) {
    auto token = bearer_token(*authorization);
    // A present header decides alone: a malformed or wrong header is refused even when the query
    // also carries a token.
    if (!token || !verify_admin_token(*token_hash, *token)) return std::nullopt;
    return token_hash8(*token_hash);
  }
  if (method != "GET" || path != kLiveMetricsPath || !query) return std::nullopt;
  auto token = query_token(*query);
  // An empty access_token, including a key with no "=", is refused before verification.
  if (!token || token->empty() || !verify_admin_token(*token_hash, *token)) return std::nullopt;
  return token_hash8(*token_hash);
}

bool VerifiedBearer::holds(std::string_view authorization, const config::AdminTokenHash& token_hash) const {
  // Compared in constant time: the header carries the token.
  return hash_ && *hash_ == token_hash && header_.size() == authorization.size() &&
         sodium_memcmp(header_.data(), authorization.data(), header_.size()) == 0;
}

VerifiedBearer::~VerifiedBearer() { forget(); }

void VerifiedBearer::forget() {
  commons::crypto::secure_wipe(header_.data(), header_.size());
  header_.clear();
  hash_.reset();
}

std::optional<std::string> VerifiedBearer::authorize(std::optional<std::string_view> authorization,
                                                     std::string_view method, std::string_view path,
                                                     std::optional<std::string_view> query,
                                                     const std::optional<config::AdminTokenHash>& token_hash) {
  // Fast path: the same header bytes under the same configured hash return the principal stored
  // when that header was first verified.
  if (authorization && token_hash && holds(*authorization, *token_hash)) return principal_;
  // A reload that changed or removed the hash wipes the kept header, even when this request is
  // then refused.
  if (hash_ && hash_ != token_hash) forget();
  auto principal = authorize_admin_request(authorization, method, path, query, token_hash);
  // Only header-authorised requests are kept; a grant through the query token is never remembered.
  if (principal && authorization) {
    // Wiped first: a longer header would otherwise free the old bytes unwiped.
    forget();
    hash_ = *token_hash;
    header_.assign(*authorization);
    principal_ = *principal;
  }
  return principal;
}

}  // namespace trovane::admin::server
