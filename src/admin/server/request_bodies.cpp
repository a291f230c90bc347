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

constexpr record::Record<IssueJoinRequest, 6> kIssueJoinRequest{
    "struct IssueJoinRequest",
    {{
        record::array_required<&IssueJoinRequest::roles, &record::read_list<&record::read_string>>("roles"),
        record::array_required<&IssueJoinRequest::label, &record::read_string>("label"),
        record::array_required<&IssueJoinRequest::expires_in_secs, &record::read_u64>("expires_in_secs"),
        record::array_required<&IssueJoinRequest::max_uses, &record::read_u32>("max_uses"),
        record::array_required<&IssueJoinRequest::reusable, &record::read_bool>("reusable"),
        record::array_required<&IssueJoinRequest::trust_mode, &record::read_string>("trust_mode"),
    }}};

constexpr record::Record<DecodeJoinRequest, 1> kDecodeJoinRequest{
    "struct DecodeJoinRequest",
    {{record::required<&DecodeJoinRequest::join_code, &record::read_string>("join_code")}}};

constexpr record::Record<ReasonRequest, 1> kRevokeTokenRequest{
    "struct RevokeTokenRequest", {{record::array_required<&ReasonRequest::reason, &record::read_string>("reason")}}};
constexpr record::Record<ReasonRequest, 1> kDisableNodeRequest{
    "struct DisableNodeRequest", {{record::array_required<&ReasonRequest::reason, &record::read_string>("reason")}}};
constexpr record::Record<ReasonRequest, 1> kRemoveNodeRequest{
    "struct RemoveNodeRequest", {{record::array_required<&ReasonRequest::reason, &record::read_string>("reason")}}};

constexpr record::Record<RenameNodeRequest, 1> kRenameNodeRequest{
    "struct RenameNodeRequest",
    {{record::required<&RenameNodeRequest::node_name, &record::read_string>("node_name")}}};

template <class T, std::size_t N>
std::expected<T, std::string> decode(const record::Record<T, N>& rec, std::string_view body) {
  auto tree = formats::json::parse(body);
  if (!tree) return std::unexpected(formats::with_text_position(tree.error().reason, body, tree.error().offset));
  auto out = record::read(rec, *tree);
  if (!out) {
    const auto& e = out.error();
    std::string text = e.message;
    if (!e.keys.empty()) text += fmt::format(" in member `{}`", e.keys.front());
    return std::unexpected(formats::with_text_position(text, body, e.span ? e.span->begin : body.size()));
  }
  return std::move(*out);
}

// A body of zero bytes stands for an empty object; a body of white space does not.
std::expected<ReasonRequest, std::string> decode_reason(const record::Record<ReasonRequest, 1>& rec,
                                                        std::string_view body) {
  if (body.empty()) return ReasonRequest{};
  return decode(rec, body);
}

}  // namespace

std::expected<IssueJoinRequest, std::string> decode_issue_join_request(std::string_view body) {
  return decode(kIssueJoinRequest, body);
}
std::expected<DecodeJoinRequest, std::string> decode_decode_join_request(std::string_view body) {
  return decode(kDecodeJoinRequest, body);
}
std::expected<ReasonRequest, std::string> decode_revoke_token_request(std::string_view body) {
  return decode_reason(kRevokeTokenRequest, body);
}
std::expected<ReasonRequest, std::string> decode_disable_node_request(std::string_view body) {
  return decode_reason(kDisableNodeRequest, body);
}
std::expected<ReasonRequest, std::string> decode_remove_node_request(std::string_view body) {
  return decode_reason(kRemoveNodeRequest, body);
}
std::expected<RenameNodeRequest, std::string> decode_rename_node_request(std::string_view body) {
  return decode(kRenameNodeRequest, body);
}

}  // namespace trovane::admin::server
