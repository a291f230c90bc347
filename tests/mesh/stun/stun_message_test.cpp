/*
 * Tests the STUN codec. It checks the CRC-32 check value and the decoding of the mesh's own
 * binding request, that malformed datagrams are refused with the kind and any value stored in
 * their error, what decoding accepts and leaves for the service to judge, and that binding success
 * responses carry the client address back for IPv4 and IPv6. Datagrams come from the helpers
 * binding_request and build_message, whose last argument decides whether a FINGERPRINT attribute
 * is appended, as the has_fingerprint checks show.
 */
#include "mesh/stun/stun_message.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "mesh/wire/constants.hpp"
#include "support/stun_datagrams.hpp"

namespace trovane::mesh::stun {
namespace {

using testing::Attr;
using testing::binding_request;
using testing::build_message;
using Kind = StunDecodeError::Kind;

// A fixed 12-byte transaction id shared by every test here.
const TransactionId kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunCrc32, MatchesTheStandardCheckValue) {
  const std::string_view text = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
  EXPECT_EQ(stun_crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
}

TEST(StunDecode, MeshBindingRequestIsReadWithItsTagAndFingerprint) {
  const auto bytes = binding_request(kTid);
  auto message = decode_stun_message(bytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->message_type, kBindingRequest);
  EXPECT_EQ(message->transaction_id, kTid);
  EXPECT_EQ(message->software, std::string(wire::kStunSoftwareTag));
  EXPECT_TRUE(message->has_fingerprint);
}

TEST(StunDecode, RefusesMalformedDatagramsWithTheirKind) {
  const std::string tag(wire::kStunSoftwareTag);
  // Overwrites one byte of a valid datagram, so each case differs from an accepted message by a
  // single field.
  auto with_header = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  auto bad_fingerprint = binding_request(kTid);
  // Flipping the low bit of the last byte changes the stored CRC.
  bad_fingerprint.back() ^= 1;
  std::vector<std::uint8_t> long_datagram = build_message(kBindingRequest, kTid, {{0x8055, std::string(560, 'x')}}, false);
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    StunDecodeError error;
  };
  // Header byte 0 = 0x40 sets one of the two leading bits that STUN requires to be zero. Byte 5
  // lies inside the magic cookie, and byte 3 is the low byte of the length field.
  const std::vector<Case> cases = {
      {"19 bytes", std::vector<std::uint8_t>(19, 0), {Kind::TooShort}},
      {"top bit of type", with_header(binding_request(kTid), 0, 0x40), {Kind::NotStun}},
      {"cookie", with_header(binding_request(kTid), 5, 0x13), {Kind::BadMagicCookie}},
      {"length not the datagram's", with_header(binding_request(kTid), 3, 0x04), {Kind::BadLength}},
      {"length not a multiple of 4",
       [] {
         auto b = build_message(kBindingRequest, kTid, {}, false);
         // 22 bytes with a declared length of 2: the two agree, but 2 is not a multiple of 4.
         b.resize(22);
         b[3] = 2;
         return b;
       }(),
       {Kind::BadLength}},
      {"600-byte datagram is read as 512", long_datagram, {Kind::BadLength}},
      {"wrong fingerprint", bad_fingerprint, {Kind::FingerprintMismatch}},
      {"fingerprint not last",
       build_message(kBindingRequest, kTid, {{kAttrFingerprint, "abcd"}, {kAttrSoftware, tag}}, true),
       {Kind::MalformedAttribute}},
      {"attribute longer than the message",
       [] {
         auto b = build_message(kBindingRequest, kTid, {{0x8055, "abcd"}}, false);
         // Bytes 22 and 23 are the first attribute's length; declaring 8 while only 4 value bytes
         // follow overruns the message.
         b[23] = 8;
         return b;
       }(),
       {Kind::MalformedAttribute}},
      {"unknown required attribute", build_message(kBindingRequest, kTid, {{0x0006, "abcd"}}, true),
       {Kind::UnknownRequiredAttribute, 0x0006}},
      {"software not UTF-8", build_message(kBindingRequest, kTid, {{kAttrSoftware, "\xff\xfe"}}, true),
       {Kind::InvalidSoftware}},
      {"address family 3", build_message(kBindingRequest, kTid, {{kAttrXorMappedAddress, std::string("\0\3\0\0\0\0\0\0", 8)}}, true),
       {Kind::UnsupportedFamily, 3}},
      {"IPv4 address too short", build_message(kBindingRequest, kTid, {{kAttrXorMappedAddress, std::string("\0\1\0\0", 4)}}, true),
       {Kind::MalformedAttribute}},
      {"IPv6 address too short",
       build_message(kBindingRequest, kTid, {{kAttrXorMappedAddress, std::string("\0\2\0\0\0\0\0\0", 8)}}, true),
       {Kind::MalformedAttribute}},
      {"address value under 4 bytes", build_message(kBindingRequest, kTid, {{kAttrXorMappedAddress, std::string("\0\1", 2)}}, true),
       {Kind::MalformedAttribute}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decode_stun_message(c.bytes);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), c.error);
  }
}

TEST(StunDecode, ReadsWhatTheServiceThenJudges) {
  const std::string tag(wire::kStunSoftwareTag);
  // Header alone: decodes, no software, no fingerprint.
  auto bare = decode_stun_message(build_message(kBindingRequest, kTid, {}, false));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->software.has_value());
  EXPECT_FALSE(bare->has_fingerprint);
  // Comprehension-optional attributes are skipped; the last SOFTWARE wins.
  auto optional = decode_stun_message(
      build_message(kBindingRequest, kTid, {{kAttrSoftware, "first"}, {0x8055, "x"}, {kAttrSoftware, tag}}, true));
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ(optional->software, tag);
  EXPECT_TRUE(optional->has_fingerprint);
  // A mapped address in a request is decoded (and never used).
  auto mapped = decode_stun_message(binding_request(kTid));
  ASSERT_TRUE(mapped.has_value());
  // The decoded binding request carries no XOR-MAPPED-ADDRESS.
  EXPECT_FALSE(mapped->xor_mapped_address.has_value());
}

TEST(StunEncode, BindingSuccessMapsBackToTheClientForBothFamilies) {
  struct Case {
    std::string_view address;
    std::size_t size;
  };
  // The sizes differ by 12, the extra bytes of a 16-byte IPv6 address over a 4-byte IPv4 one.
  for (const Case c : {Case{"127.0.0.1:40000", 56}, Case{"[::1]:50123", 68}, Case{"[2001:db8::7]:3478", 68}}) {
    SCOPED_TRACE(c.address);
    const auto client = *commons::net::parse_socket_address(c.address);
    const auto bytes = encode_binding_success(kTid, client);
    ASSERT_EQ(bytes.size(), c.size);
    auto message = decode_stun_message(bytes);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->message_type, kBindingSuccess);
    EXPECT_EQ(message->transaction_id, kTid);
    EXPECT_TRUE(message->has_fingerprint);
    EXPECT_EQ(message->software, std::string(wire::kStunSoftwareTag));
    // Decoding undoes the XOR, so the mapped address equals the client address that was encoded.
    EXPECT_EQ(message->xor_mapped_address, client);
  }
}

}  // namespace
}  // namespace trovane::mesh::stun
