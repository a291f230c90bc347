#pragma once

// The text forms of keys, signatures, byte strings, addresses and networks in control messages
// and relay tickets. Writers append a JSON value (or member) to a buffer; decoders take the text
// of a JSON string and return the value or the refusal text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

// key32: 64 lower-case hexadecimal characters.
void write_hex32(std::string& out, const Bytes32& value);
inline void write_hex32(std::string& out, const NodeId& id) { write_hex32(out, id.bytes); }
// sig64 and bytes: base64url without padding.
void write_base64url(std::string& out, commons::crypto::ByteView value);
// ipv4: dotted decimal.
void write_ipv4(std::string& out, Ipv4Address address);
// cidr: the network address with host bits cleared, "/", the prefix length.
void write_cidr(std::string& out, Ipv4Network network);

// "hex string has length {}, expected {}" or "invalid hex character byte 0x{:02x}".
std::string hex_decode_error_text(std::string_view text, std::size_t expected_len);

std::expected<Bytes32, std::string> decode_hex32(std::string_view text);
// Base64url without padding, any length; the decoder's own refusal text.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url_bytes(std::string_view text);
// Base64url decoding to exactly 64 bytes; "expected 64-byte signature, got {}".
std::expected<Bytes64, std::string> decode_signature64(std::string_view text);
// At most 15 characters, the whole text a dotted-decimal address; "invalid IPv4 address syntax".
std::expected<Ipv4Address, std::string> decode_ipv4(std::string_view text);
// Address "/" prefix (one or two digits, at most 32), host bits cleared; "invalid IP address syntax".
std::expected<Ipv4Network, std::string> decode_cidr(std::string_view text);

std::string ipv4_text(Ipv4Address address);
std::string cidr_text(Ipv4Network network);

}  // namespace trovane::mesh::wire
