#pragma once

// STUN datagrams as tests need them: the mesh's own Binding request and any message laid out
// from a list of attributes, with or without a FINGERPRINT.

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/stun/stun_message.hpp"

namespace trovane::mesh::stun::testing {

struct Attr {
  std::uint16_t type;
  std::string value;
};

std::vector<std::uint8_t> build_message(std::uint16_t type, const TransactionId& tid, const std::vector<Attr>& attrs,
                                        bool fingerprint);

// A Binding request with the mesh's SOFTWARE tag and a FINGERPRINT.
std::vector<std::uint8_t> binding_request(const TransactionId& tid);

}  // namespace trovane::mesh::stun::testing
