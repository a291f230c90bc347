/*
 * Converts keys, signatures, byte strings, IPv4 addresses and networks between their values and
 * the JSON string text of control messages. Writers add the surrounding quotes themselves, and
 * decoders take the unquoted text and return a value or a refusal text.
 */
#include "mesh/wire/field_codec.hpp"

#include <fmt/format.h>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/net/ip_address.hpp"
#include "commons/net/ipv4_network.hpp"

namespace trovane::mesh::wire {

namespace crypto = commons::crypto;

void write_hex32(std::string& out, const Bytes32& value) {
  out.push_back('"');
  crypto::hex_encode_append(out, value);
  out.push_back('"');
}

void write_base64url(std::string& out, crypto::ByteView value) {
  out.push_back('"');
  crypto::base64_encode_append(out, value, crypto::Base64Variant::UrlNoPadding);
  out.push_back('"');
}

std::string ipv4_text(Ipv4Address address) { return commons::net::format_ipv4(address.bits); }

std::string cidr_text(Ipv4Network network) {
  return commons::net::format_ipv4_network(network.masked());
}

void write_ipv4(std::string& out, Ipv4Address address) {
  out.push_back('"');
  out += ipv4_text(address);
  out.push_back('"');
}

void write_cidr(std::string& out, Ipv4Network network) {
  out.push_back('"');
  out += cidr_text(network);
  out.push_back('"');
}

// Length is checked before characters; 63 characters give "hex string has length 63, expected 64".
// Text that passes both checks gives an empty string.
std::string hex_decode_error_text(std::string_view text, std::size_t expected_len) {
  if (text.size() != expected_len) return fmt::format("hex string has length {}, expected {}", text.size(), expected_len);
  for (const char c : text) {
    if (crypto::hex_digit_value(c) < 0) {
      return fmt::format("invalid hex character byte 0x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return {};
}

std::expected<Bytes32, std::string> decode_hex32(std::string_view text) {
  Bytes32 out;
  // On failure the refusal text is rebuilt from the input against the 64 characters of 32 bytes.
  if (crypto::hex_decode_into(text, out)) return std::unexpected(hex_decode_error_text(text, 64));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url_bytes(std::string_view text) {
  auto decoded = crypto::base64url_decode(text);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

std::expected<Bytes64, std::string> decode_signature64(std::string_view text) {
  auto decoded = decode_base64url_bytes(text);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Length is checked only after a successful decode: 63 decoded bytes give "expected 64-byte
  // signature, got 63".
  if (decoded->size() != 64) return std::unexpected(fmt::format("expected 64-byte signature, got {}", decoded->size()));
  Bytes64 out;
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

std::expected<Ipv4Address, std::string> decode_ipv4(std::string_view text) {
  if (text.size() > 15) return std::unexpected("invalid IPv4 address syntax");
  const auto bits = commons::net::parse_ipv4(text);
  if (!bits) return std::unexpected("invalid IPv4 address syntax");
  return Ipv4Address{*bits};
}

std::expected<Ipv4Network, std::string> decode_cidr(std::string_view text) {
  const auto network = commons::net::parse_ipv4_network(text);
  if (!network) return std::unexpected(std::string("invalid IP address syntax"));
  // Masking on decode matches cidr_text, so a read-then-write round trip always yields the network
  // with host bits cleared.
  return network->masked();
}

}  // namespace trovane::mesh::wire
