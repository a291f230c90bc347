#pragma once

// The offline rewrite of configuration documents written in the pre-release layout of document
// version 1: flat WireGuard upstream settings, the old routing key and `resolve_ip` on rules that
// never used it. Everything the rewrite does not touch — comments, blank lines, key order, quoting
// — comes back byte for byte; anything it cannot rewrite without guessing is refused with a text
// that says what to change by hand.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/proxy_config.hpp"
#include "config/rules.hpp"

namespace trovane::app::config_migration {

struct MigrationOutcome {
  std::string text;
  std::vector<std::string> moved_wireguard_upstreams;
  std::optional<config::ResolveForIpRules> routing_rewrite;
  std::vector<std::size_t> removed_resolve_ip_rules;
  std::vector<std::string> warnings;  // filled by the command from the rule checks
};

inline constexpr std::string_view WIREGUARD_INTERFACE_FIELDS[] = {"private_key", "address", "dns", "mtu"};
inline constexpr std::string_view WIREGUARD_PEER_FIELDS[] = {"public_key", "endpoint", "allowed_ips"};
inline constexpr std::string_view WIREGUARD_REQUIRED_INTERFACE_FIELDS[] = {"private_key", "address"};

// The rewritten document and what changed, or the one refusal text.
std::expected<MigrationOutcome, std::string> migrate_config_document(std::string_view text);

// The comment lines of a key's preceding text, trimmed, each ended by one line feed.
std::string comment_lines(std::string_view leading);
// The comment of a value's trailing text with one line feed, or nothing.
std::string trailing_comment(std::string_view trailing);
// Whether the rule matches by IP address, the only rules on which `resolve_ip` has an effect.
bool is_ip_matching_rule(const config::ProxyRule& rule);

}  // namespace trovane::app::config_migration
