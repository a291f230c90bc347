#pragma once

// `mesh decode-join`: shows what a join code holds without its secret. The code is read from
// exactly one source, decoded and verified locally, and printed as indented JSON with the token
// replaced by "<redacted>". Nothing is written and no instance is contacted.

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "cli/mesh_commands/mesh_commands.hpp"
#include "mesh/identity/join_code.hpp"

namespace trovane::cli::mesh_commands::client {

// Every member in its place, absent pins and relay hint as null; no line break at the end.
std::string write_join_code_payload_json(const mesh::identity::JoinCodePayload& payload);

// Surrounding white space and one byte order mark removed.
std::string_view normalize_join_code_input(std::string_view text);

std::expected<void, std::string> run_mesh_decode_join(const MeshDecodeJoinCommand& command, std::FILE* in,
                                                      std::FILE* out);

}  // namespace trovane::cli::mesh_commands::client
