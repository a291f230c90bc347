#pragma once

// Bearer authorisation of Admin API requests. The token comes from the `authorization` header,
// or, for GET "/api/metrics/live" alone and only without that header, from the query parameter
// `access_token` (browsers cannot set headers on an event source).

#include <optional>
#include <string>
#include <string_view>

#include "config/admin_config.hpp"

namespace trovane::admin::server {

// The first 4 bytes of the configured hash as 8 lowercase hexadecimal digits: names the token in
// audit lines and the token rate limit without revealing anything usable as a credential.
std::string token_hash8(const config::AdminTokenHash& hash);

// The principal (`token_hash8`) of an authorised request; nothing for every kind of refusal.
// `authorization` is the first such header, `query` the text after "?" when the target has one.
std::optional<std::string> authorize_admin_request(std::optional<std::string_view> authorization,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<std::string_view> query,
                                                   const std::optional<config::AdminTokenHash>& token_hash);

// The `authorization` header one connection last had authorised, with the token hash it was
// verified against. With the header present nothing else decides, so the same header under the
// same hash is authorised again without hashing its token; another header, or a hash a reload
// replaced, is verified afresh, so a revoked token is refused at its very next request.
class VerifiedBearer {
 public:
  VerifiedBearer() = default;
  // The header carries the token: it is wiped when the connection ends, when another header
  // replaces it, and once the hash it was verified against is gone.
  ~VerifiedBearer();
  VerifiedBearer(const VerifiedBearer&) = delete;
  VerifiedBearer& operator=(const VerifiedBearer&) = delete;

  // As authorize_admin_request.
  std::optional<std::string> authorize(std::optional<std::string_view> authorization, std::string_view method,
                                       std::string_view path, std::optional<std::string_view> query,
                                       const std::optional<config::AdminTokenHash>& token_hash);

 private:
  bool holds(std::string_view authorization, const config::AdminTokenHash& token_hash) const;
  void forget();

  std::optional<config::AdminTokenHash> hash_;  // set while `header_` holds an authorised header
  std::string header_;
  std::string principal_;
};

// Form decoding of one query key or value: "+" is a space, then "%XY" escapes are decoded; an
// escape without two hexadecimal digits stays as written.
std::string form_decode(std::string_view text);

}  // namespace trovane::admin::server
