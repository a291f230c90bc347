#include "mesh/acl/acl_policy.hpp"

#include "mesh/control/wire/field_codec.hpp"

namespace trovane::mesh::acl {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

void append_acl_destination_canonical(std::vector<std::uint8_t>& out, const AclDestination& d) {
  if (d.kind == AclDestination::Kind::Cidr) {
    const Ipv4Network n = control::wire::masked(d.network);
    put_u32(out, n.address.bits);
    out.push_back(n.prefix_len);
  } else {
    put_text(out, d.name);
  }
  if (d.port) {
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(*d.port >> 8));
    out.push_back(static_cast<std::uint8_t>(*d.port));
  } else {
    out.push_back(0);
  }
}

std::vector<std::uint8_t> encode_acl_rule_canonical(const AclRule& rule) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  out.push_back(static_cast<std::uint8_t>(rule.to_kind));
  if (rule.protocols.kind == AclProtocols::Kind::IcmpEcho) {
    out.push_back(1);
    put_u32(out, 0);
  } else {
    out.push_back(0);
    put_u32(out, static_cast<std::uint32_t>(rule.protocols.values.size()));
    for (const AclProtocol p : rule.protocols.values) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(p) + 1));
  }
  put_u32(out, static_cast<std::uint32_t>(rule.from.size()));
  for (const AclPrincipal& p : rule.from) {
    out.push_back(static_cast<std::uint8_t>(p.kind));
    put_text(out, p.name);
  }
  put_u32(out, static_cast<std::uint32_t>(rule.to.size()));
  for (const AclDestination& d : rule.to) append_acl_destination_canonical(out, d);
  if (rule.via) {
    put_u32(out, 1);
    put_text(out, *rule.via);
  } else {
    put_u32(out, 0);
  }
  return out;
}

}  // namespace trovane::mesh::acl
