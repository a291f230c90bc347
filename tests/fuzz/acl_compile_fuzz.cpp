// Groups and ACL rules as an operator could write them, one per line:
//   g NAME MEMBER...            a group
//   r FROM,... | TO,... | PROTO,... [| VIA]   a rule
// Whatever compiles must compile to the same policy whatever the rule order, and every list of the
// policy must be in its fixed order.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/acl/acl_compiler.hpp"

using namespace trovane;
using namespace trovane::mesh::acl;

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string> list(std::string_view text) {
  if (text.empty()) return {};
  return split(text, ',');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::MeshGroups groups;
  std::vector<config::MeshAclRule> rules;
  for (const std::string& line : split(text, '\n')) {
    if (line.starts_with("g ")) {
      auto words = split(std::string_view(line).substr(2), ' ');
      groups[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    } else if (line.starts_with("r ")) {
      auto parts = split(std::string_view(line).substr(2), '|');
      parts.resize(std::max<std::size_t>(parts.size(), 3));
      config::MeshAclRule rule{list(parts[0]), list(parts[1]), std::nullopt, list(parts[2])};
      if (parts.size() > 3) rule.via = parts[3];
      rules.push_back(std::move(rule));
    }
  }
  auto policy = compile_acl_policy(groups, rules);
  if (!policy) {
    (void)display_acl_policy_error(policy.error());
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> keys;
  for (const AclRule& rule : policy->rules) keys.push_back(acl_rule_canonical_bytes(rule));
  if (!std::is_sorted(keys.begin(), keys.end())) std::abort();
  for (const AclGroup& group : policy->groups) {
    if (std::adjacent_find(group.members.begin(), group.members.end(), std::greater_equal<>()) != group.members.end()) {
      std::abort();
    }
  }
  std::reverse(rules.begin(), rules.end());
  auto reversed = compile_acl_policy(groups, rules);
  if (!reversed || acl_policy_fingerprint("fuzz", *reversed) != acl_policy_fingerprint("fuzz", *policy)) std::abort();
  for (const AclRule& rule : policy->rules) {
    for (const AclDestination& d : rule.to) (void)find_acl_references(*policy, d.name);
  }
  return 0;
}
