/*
 * Decodes each POST body in two steps: it parses the text into a JSON tree, then reads the tree
 * with the route's declared record reader. A failure at either step becomes one string carrying a
 * text position, so every route receives a single error text.
 */
#include "admin/server/request_bodies.hpp"

#include <fmt/format.h>

#include "formats/json/parser.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"
#include "formats/text_position.hpp"

namespace trovane::admin::server {

namespace record = formats::record;
using formats::Value;

namespace {

template <class T, std::size_t N>
std::expected<T, std::string> decode(const formats::json::Codec<T, N>& declared, std::string_view body) {
  auto tree = formats::json::parse(body);
  // A parse error carries a byte offset into the body, which with_text_position turns into a line
  // and column.
  if (!tree) return std::unexpected(formats::with_text_position(tree.error().reason, body, tree.error().offset));
  auto out = record::read(declared.reader, *tree);
  if (!out) {
    const auto& e = out.error();
    std::string text = e.message;
    // Only the first entry of the error's key list is named in the text.
    if (!e.keys.empty()) text += fmt::format(" in member `{}`", e.keys.front());
    // When the reader's error has no span, the position given is the end of the body.
    return std::unexpected(formats::with_text_position(text, body, e.span ? e.span->begin : body.size()));
  }
  return std::move(*out);
}

// A body of zero bytes stands for an empty object; a body of white space does not.
std::expected<ReasonRequest, std::string> decode_reason(const formats::json::Codec<ReasonRequest, 1>& declared,
                                                        std::string_view body) {
  if (body.empty()) return ReasonRequest{};
  return decode(declared, body);
}

}  // namespace

// The issue, decode-join and rename bodies go straight to decode, so an empty body is a parse
// error for them. Only the three reason routes accept zero bytes.
std::expected<IssueJoinRequest, std::string> decode_issue_join_request(std::string_view body) {
  return decode(api::kIssueJoinRequest, body);
}
std::expected<DecodeJoinRequest, std::string> decode_decode_join_request(std::string_view body) {
  return decode(api::kDecodeJoinRequest, body);
}
std::expected<ReasonRequest, std::string> decode_revoke_token_request(std::string_view body) {
  return decode_reason(api::kRevokeTokenRequest, body);
}
std::expected<ReasonRequest, std::string> decode_disable_node_request(std::string_view body) {
  return decode_reason(api::kDisableNodeRequest, body);
}
std::expected<ReasonRequest, std::string> decode_remove_node_request(std::string_view body) {
  return decode_reason(api::kRemoveNodeRequest, body);
}
std::expected<RenameNodeRequest, std::string> decode_rename_node_request(std::string_view body) {
  return decode(api::kRenameNodeRequest, body);
}

}  // namespace trovane::admin::server
