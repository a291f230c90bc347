#pragma once

// The JSON bodies of the Admin API's POST routes, read strictly: an unknown member, a member given
// twice, a value of another type or anything after the object is refused. The error is the
// reader's own text with its line and column, which the routes answer after "invalid JSON body: ".
// An array of all the members in order stands for the object; a member left out of it is an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/api/documents.hpp"

namespace trovane::admin::server {

using api::DecodeJoinRequest;
using api::IssueJoinRequest;
using api::ReasonRequest;  // a body of zero bytes means no reason
using api::RenameNodeRequest;

std::expected<IssueJoinRequest, std::string> decode_issue_join_request(std::string_view body);
std::expected<DecodeJoinRequest, std::string> decode_decode_join_request(std::string_view body);
std::expected<ReasonRequest, std::string> decode_revoke_token_request(std::string_view body);
std::expected<ReasonRequest, std::string> decode_disable_node_request(std::string_view body);
std::expected<ReasonRequest, std::string> decode_remove_node_request(std::string_view body);
std::expected<RenameNodeRequest, std::string> decode_rename_node_request(std::string_view body);

}  // namespace trovane::admin::server
