#pragma once

// New join tokens and their ids, for the codes the Admin API issues and the server's first code.

#include <string>

namespace trovane::mesh::identity {

// 32 random bytes as unpadded URL-safe base64 (43 characters).
std::string generate_join_token();
// "jc_" and 16 random bytes as unpadded URL-safe base64 (25 characters in all).
std::string generate_join_token_id();

}  // namespace trovane::mesh::identity
