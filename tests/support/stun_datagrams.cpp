/*
 * Lays out STUN messages for tests: a header of type, length, magic cookie and transaction ID,
 * then each attribute as type, unpadded length and value zero-padded to a multiple of four. The
 * length field, counting the bytes after the first 20, is patched in last.
 */
#include "support/stun_datagrams.hpp"

#include "mesh/wire/constants.hpp"

namespace trovane::mesh::stun::testing {
namespace {

// Writes only the low 16 bits of v, high byte first.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> build_message(std::uint16_t type, const TransactionId& tid, const std::vector<Attr>& attrs,
                                        bool fingerprint) {
  std::vector<std::uint8_t> out;
  put16(out, type);
  put16(out, 0);
  put16(out, kMagicCookie >> 16);
  put16(out, kMagicCookie & 0xFFFF);
  out.insert(out.end(), tid.begin(), tid.end());
  for (const Attr& a : attrs) {
    put16(out, a.type);
    put16(out, static_cast<std::uint32_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  auto set_length = [&](std::size_t length) {
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
  };
  if (fingerprint) {
    // The length already counts the 8-byte FINGERPRINT, because the CRC covers a header that must
    // match the finished message.
    set_length(out.size() - 20 + 8);
    const std::uint32_t crc = stun_crc32(out) ^ kFingerprintXor;
    put16(out, kAttrFingerprint);
    put16(out, 4);
    put16(out, crc >> 16);
    put16(out, crc & 0xFFFF);
  } else {
    set_length(out.size() - 20);
  }
  return out;
}

std::vector<std::uint8_t> binding_request(const TransactionId& tid) {
  return build_message(kBindingRequest, tid, {{kAttrSoftware, std::string(wire::kStunSoftwareTag)}}, true);
}

}  // namespace trovane::mesh::stun::testing
