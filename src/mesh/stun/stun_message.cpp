/*
 * Reads STUN messages by the service's acceptance rules and writes its one Binding success
 * response, using big-endian helpers for the 16- and 32-bit fields. Decoding checks the 20-byte
 * header first, then a trailing FINGERPRINT, then walks the attributes before it, and fails with a
 * StunDecodeError kind at the first rule broken. Encoding writes the header, SOFTWARE,
 * XOR-MAPPED-ADDRESS and FINGERPRINT in that order, and the CRC covers everything written before
 * the FINGERPRINT.
 */
#include "mesh/stun/stun_message.hpp"

#include <string_view>

#include "commons/utf8.hpp"
#include "mesh/wire/constants.hpp"

namespace trovane::mesh::stun {
namespace {

using Kind = StunDecodeError::Kind;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::unexpected<StunDecodeError> fail(Kind kind, std::uint16_t detail = 0) {
  return std::unexpected(StunDecodeError{kind, detail});
}

// The XOR-MAPPED-ADDRESS value (length already checked against the region).
std::expected<SocketAddress, StunDecodeError> read_xor_mapped(std::span<const std::uint8_t> value,
                                                             std::span<const std::uint8_t> header) {
  if (value.size() < 4) return fail(Kind::MalformedAttribute);
  const std::uint8_t family = value[1];
  // The port is XORed with the cookie's top 16 bits, 0x2112, so port 3478 (0x0D96) travels as
  // 0x2C84.
  const auto port = static_cast<std::uint16_t>(be16(value, 2) ^ (kMagicCookie >> 16));
  if (family == 0x01) {
    if (value.size() < 8) return fail(Kind::MalformedAttribute);
    return SocketAddress{commons::net::IpAddress::v4(be32(value, 4) ^ kMagicCookie), port};
  }
  if (family == 0x02) {
    if (value.size() < 20) return fail(Kind::MalformedAttribute);
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ header[4 + i];  // cookie, then transaction id
    return SocketAddress{commons::net::IpAddress::v6_from_bytes(bytes), port};
  }
  return fail(Kind::UnsupportedFamily, family);
}

}  // namespace

std::uint32_t stun_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::expected<StunMessage, StunDecodeError> decode_stun_message(std::span<const std::uint8_t> datagram) {
  const std::span<const std::uint8_t> b = datagram.first(std::min(datagram.size(), kMaxDatagram));
  const std::size_t n = b.size();
  if (n < 20) return fail(Kind::TooShort);
  // The first two bits of a STUN message are zero, so a first byte of 0x40 or more belongs to some
  // other protocol.
  if (b[0] >= 0x40) return fail(Kind::NotStun);
  if (be32(b, 4) != kMagicCookie) return fail(Kind::BadMagicCookie);
  const std::uint16_t length = be16(b, 2);
  // The header length counts every byte after the 20-byte header and must be a multiple of 4, so a
  // 56-byte datagram needs 36.
  if (std::size_t{length} + 20 != n || length % 4 != 0) return fail(Kind::BadLength);

  StunMessage message;
  message.message_type = be16(b, 0);
  std::copy(b.begin() + 8, b.begin() + 20, message.transaction_id.begin());

  std::size_t end = n;
  // A FINGERPRINT is recognised only as the last 8 bytes with value length 4. Its CRC covers every
  // byte before it, and end then stops the attribute walk short of it.
  if (n >= 28 && be16(b, n - 8) == kAttrFingerprint && be16(b, n - 6) == 4) {
    if ((stun_crc32(b.first(n - 8)) ^ kFingerprintXor) != be32(b, n - 4)) return fail(Kind::FingerprintMismatch);
    message.has_fingerprint = true;
    end = n - 8;
  }

  for (std::size_t at = 20; at + 4 <= end;) {
    const std::uint16_t type = be16(b, at);
    const std::uint16_t len = be16(b, at + 2);
    if (at + 4 + len > end) return fail(Kind::MalformedAttribute);
    const std::span<const std::uint8_t> value = b.subspan(at + 4, len);
    if (type == kAttrXorMappedAddress) {
      auto address = read_xor_mapped(value, b);
      if (!address) return std::unexpected(address.error());
      message.xor_mapped_address = *address;
    } else if (type == kAttrSoftware) {
      const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
      if (!commons::is_valid_utf8(text)) return fail(Kind::InvalidSoftware);
      message.software = std::string(text);
    } else if (type == kAttrFingerprint) {
      // A FINGERPRINT anywhere but last is rejected.
      return fail(Kind::MalformedAttribute);
    } else if (type < 0x8000) {
      return fail(Kind::UnknownRequiredAttribute, type);
    }
    // Values are padded to a multiple of 4, so a 5-byte value moves at by 4 + 8 = 12.
    at += 4 + (std::size_t{len} + 3) / 4 * 4;
  }
  return message;
}

std::vector<std::uint8_t> encode_binding_success(const TransactionId& transaction_id, const SocketAddress& mapped) {
  const bool v4 = mapped.ip.is_v4();
  std::vector<std::uint8_t> out;
  out.reserve(v4 ? 56 : 68);
  put16(out, kBindingSuccess);
  // 36 and 48 count every attribute after the header, FINGERPRINT included even though it is
  // appended last. The sum is 4 plus the tag, then 12 or 24, then 8, which adds up with a 12-byte
  // tag.
  put16(out, v4 ? 36 : 48);
  put32(out, kMagicCookie);
  out.insert(out.end(), transaction_id.begin(), transaction_id.end());

  const std::string_view tag = wire::kStunSoftwareTag;
  put16(out, kAttrSoftware);
  put16(out, static_cast<std::uint16_t>(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());

  put16(out, kAttrXorMappedAddress);
  put16(out, v4 ? 8 : 20);
  out.push_back(0);
  out.push_back(v4 ? 0x01 : 0x02);
  put16(out, static_cast<std::uint16_t>(mapped.port ^ (kMagicCookie >> 16)));
  if (v4) {
    put32(out, mapped.ip.v4_bits() ^ kMagicCookie);
  } else {
    std::uint8_t bytes[16];
    mapped.ip.v6_bytes(bytes);
    for (std::size_t i = 0; i < 16; ++i) out.push_back(bytes[i] ^ out[4 + i]);  // cookie, then transaction id
  }

  // The CRC runs over a header whose length already counts the FINGERPRINT, and this is the value
  // the decoder recomputes.
  const std::uint32_t crc = stun_crc32(out) ^ kFingerprintXor;
  put16(out, kAttrFingerprint);
  put16(out, 4);
  put32(out, crc);
  return out;
}

}  // namespace trovane::mesh::stun
