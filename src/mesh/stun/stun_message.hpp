#pragma once

// STUN Binding messages as the control role's STUN service reads and answers them: the RFC 5389
// layout, decoded with the service's own acceptance rules, and the one response it sends.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commons/net/socket_address.hpp"

namespace trovane::mesh::stun {

using commons::net::SocketAddress;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// Only this much of a datagram is read; a longer one then fails the length check.
inline constexpr std::size_t kMaxDatagram = 512;

struct StunMessage {
  std::uint16_t message_type = 0;
  TransactionId transaction_id{};
  std::optional<std::string> software;  // the last SOFTWARE attribute
  std::optional<SocketAddress> xor_mapped_address;
  bool has_fingerprint = false;  // the message ends with a FINGERPRINT that matched
};

// Never shown to a peer or logged: every kind only counts as a malformed datagram.
struct StunDecodeError {
  enum class Kind : std::uint8_t {
    TooShort,
    NotStun,
    BadMagicCookie,
    BadLength,
    FingerprintMismatch,
    MalformedAttribute,
    UnsupportedFamily,
    InvalidSoftware,
    UnknownRequiredAttribute,
  };
  Kind kind = Kind::TooShort;
  std::uint16_t detail = 0;  // UnsupportedFamily: the family byte; UnknownRequiredAttribute: the type
  friend bool operator==(const StunDecodeError&, const StunDecodeError&) = default;
};

std::expected<StunMessage, StunDecodeError> decode_stun_message(std::span<const std::uint8_t> datagram);

// The Binding success response: SOFTWARE (the mesh's tag), XOR-MAPPED-ADDRESS, FINGERPRINT; 56
// bytes for an IPv4 address, 68 for IPv6.
std::vector<std::uint8_t> encode_binding_success(const TransactionId& transaction_id, const SocketAddress& mapped);

// CRC-32 (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement), bit by bit.
std::uint32_t stun_crc32(std::span<const std::uint8_t> bytes);

}  // namespace trovane::mesh::stun
