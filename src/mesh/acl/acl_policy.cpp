/*
 * Builds a canonical byte form of ACL rules and of a whole policy, and hashes that form into a
 * fingerprint. Every count and length is written as four big-endian bytes by put_u32, and every
 * string as such a length followed by its raw bytes. Each rule is serialised on its own and then
 * nested in the policy bytes as one length-prefixed string. The fingerprint feeds a fixed label
 * and then the policy bytes into one BLAKE3 hasher.
 */
#include "mesh/acl/acl_policy.hpp"

#include <algorithm>

#include "commons/crypto/blake3.hpp"
#include "commons/crypto/labels.hpp"
#include "mesh/wire/field_codec.hpp"

namespace trovane::mesh::acl {
namespace {

// Most significant byte first: 0x0A000001 is written as 0A 00 00 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A template, so both strings and the rule byte vectors nested in the policy can be written with
// the same length prefix.
template <typename Text>
void put_text(std::vector<std::uint8_t>& out, const Text& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

bool is_dns_safe_label(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  // Only lowercase letters are accepted, so "Web" fails while "web-1" passes.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

void append_acl_destination_canonical(std::vector<std::uint8_t>& out, const AclDestination& d) {
  if (d.kind == AclDestination::Kind::Cidr) {
    const Ipv4Network n = d.network.masked();
    // The CIDR form takes five bytes: four for the address and one for the prefix length.
    put_u32(out, n.address);
    out.push_back(n.prefix_len);
  } else {
    put_text(out, d.name);
  }
  // One presence byte, then the port big-endian: port 443 is written as 01 01 BB, and no port as a
  // single 00.
  if (d.port) {
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(*d.port >> 8));
    out.push_back(static_cast<std::uint8_t>(*d.port));
  } else {
    out.push_back(0);
  }
}

std::vector<std::uint8_t> acl_rule_canonical_bytes(const AclRule& rule) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  out.push_back(static_cast<std::uint8_t>(rule.to_kind));
  // ICMP echo writes marker 1 and a zero count. An empty TCP/UDP list writes marker 0 and a zero
  // count, so the two never share bytes.
  if (rule.protocols.kind == AclProtocols::Kind::IcmpEcho) {
    out.push_back(1);
    put_u32(out, 0);
  } else {
    out.push_back(0);
    put_u32(out, static_cast<std::uint32_t>(rule.protocols.values.size()));
    // Each protocol is stored as its enum value plus one.
    for (const AclProtocol p : rule.protocols.values) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(p) + 1));
  }
  put_u32(out, static_cast<std::uint32_t>(rule.from.size()));
  for (const AclPrincipal& p : rule.from) {
    out.push_back(static_cast<std::uint8_t>(p.kind));
    put_text(out, p.name);
  }
  put_u32(out, static_cast<std::uint32_t>(rule.to.size()));
  for (const AclDestination& d : rule.to) append_acl_destination_canonical(out, d);
  // The via field is written as a count of 0 or 1, followed by the name when present.
  if (rule.via) {
    put_u32(out, 1);
    put_text(out, *rule.via);
  } else {
    put_u32(out, 0);
  }
  return out;
}

std::vector<std::uint8_t> acl_policy_canonical_bytes(std::string_view mesh_domain, const AclPolicy& policy) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + 64 * policy.rules.size());
  put_text(out, mesh_domain);
  put_u32(out, static_cast<std::uint32_t>(policy.groups.size()));
  for (const AclGroup& group : policy.groups) {
    put_text(out, group.name);
    put_u32(out, static_cast<std::uint32_t>(group.members.size()));
    for (const std::string& member : group.members) put_text(out, member);
  }
  put_u32(out, static_cast<std::uint32_t>(policy.rules.size()));
  // Each rule is written with its length in front, so the boundary between two rules is explicit
  // in the policy bytes.
  for (const AclRule& rule : policy.rules) put_text(out, acl_rule_canonical_bytes(rule));
  return out;
}

commons::crypto::Bytes32 acl_policy_fingerprint(std::string_view mesh_domain, const AclPolicy& policy) {
  commons::crypto::Blake3Hasher hasher;
  // Because the label goes in first, the same bytes hashed under a different label give a
  // different digest.
  hasher.update(commons::crypto::kAclPolicyFingerprintLabel);
  hasher.update(commons::crypto::ByteView(acl_policy_canonical_bytes(mesh_domain, policy)));
  return hasher.finalize();
}

}  // namespace trovane::mesh::acl
