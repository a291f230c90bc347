/*
 * Tests the field codec's text forms: 32-byte keys as 64 hex digits, 64-byte signatures and raw
 * bytes as unpadded base64url, and IPv4 addresses and CIDR pools. Each case decodes text and
 * checks the value or the exact error message. Written forms carry surrounding quotes.
 */
#include <gtest/gtest.h>

#include <string>

#include "mesh/wire/field_codec.hpp"
#include "wire_test_support.hpp"

namespace trovane::mesh::wire {
namespace {

TEST(FieldCodec, Key32ReadsEitherCaseAndWritesLowerCase) {
  std::string upper(64, 'A');
  upper[62] = '0';
  upper[63] = 'F';
  const auto key = decode_hex32(upper);
  ASSERT_TRUE(key.has_value());
  std::string out;
  write_hex32(out, *key);
  // The written key is quoted, so it is 66 characters and each digit sits one place later than in
  // `upper`.
  std::string lower(66, 'a');
  lower.front() = lower.back() = '"';
  lower[63] = '0';
  lower[64] = 'f';
  EXPECT_EQ(out, lower);

  struct Case {
    std::string text;
    std::string error;
  };
  std::string g_at_10(64, '0');
  g_at_10[9] = 'g';
  // Two bad characters give the same message, naming only the first one found.
  std::string two_bad = g_at_10;
  two_bad[20] = 'z';
  const Case cases[] = {
      {std::string(63, 'a'), "hex string has length 63, expected 64"},
      {std::string(65, 'a'), "hex string has length 65, expected 64"},
      {g_at_10, "invalid hex character byte 0x67"},
      {two_bad, "invalid hex character byte 0x67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_hex32(c.text).error(), c.error);
  }
  // Length counts bytes: 62 hex digits and one two-byte character are 64 bytes, none of them hex.
  std::string wide(64, 'a');
  wide[31] = '\xc3';
  wide[32] = '\xa9';
  EXPECT_EQ(decode_hex32(wide).error(), "invalid hex character byte 0xc3");
  // At 65 bytes the length is reported, not the bad byte, so length is checked before the digits.
  wide.insert(0, 1, 'a');
  EXPECT_EQ(decode_hex32(wide).error(), "hex string has length 65, expected 64");
}

TEST(FieldCodec, SignaturesAndBytesAreStrictBase64Url) {
  const Bytes64 sig = testing::filled64(0xfb);
  std::string out;
  write_base64url(out, sig);
  // 64 bytes need 86 unpadded base64 characters (64 × 4 / 3, rounded up), plus two quotes.
  ASSERT_EQ(out.size(), 88u);
  const std::string text = out.substr(1, 86);
  EXPECT_EQ(decode_signature64(text).value(), sig);
  EXPECT_EQ(decode_signature64(text + "==").error(), "invalid base64 padding at offset 86");
  // 64 characters carry 48 bytes (64 × 3 / 4), and 84 carry 63.
  EXPECT_EQ(decode_signature64(std::string(64, 'A')).error(), "expected 64-byte signature, got 48");
  EXPECT_EQ(decode_signature64(std::string(84, 'A')).error(), "expected 64-byte signature, got 63");
  std::string standard = text;
  standard[0] = '+';
  EXPECT_EQ(decode_signature64(standard).error(), "invalid base64 character byte 0x2b at offset 0");
  EXPECT_TRUE(decode_base64url_bytes("").value().empty());
  // 52 characters decode to 39 bytes.
  EXPECT_EQ(decode_base64url_bytes("AQAAAAABAQAAAAEAAAAAAWEAAAABCgAAAAgBAbsAAAABAAAAAmd3").value().size(), 39u);
}

TEST(FieldCodec, AddressesAndPools) {
  EXPECT_EQ(decode_ipv4("100.64.0.1").value().bits, 0x64400001u);
  EXPECT_EQ(decode_ipv4("100.100.100.1000").error(), "invalid IPv4 address syntax");  // 16 characters
  for (const char* bad : {"10.0.0.256", "10.0.0", "10.0.0.01", " 10.0.0.1", "::1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_ipv4(bad).error(), "invalid IPv4 address syntax");
  }
  EXPECT_EQ(cidr_text(decode_cidr("100.64.1.2/10").value()), "100.64.0.0/10");
  EXPECT_EQ(cidr_text(decode_cidr("1.2.3.4/0").value()), "0.0.0.0/0");
  EXPECT_EQ(cidr_text(decode_cidr("1.2.3.4/32").value()), "1.2.3.4/32");
  for (const char* bad : {"100.64.0.0/33", "100.64.0.0/100", "100.64.0.0", "100.64.0.0/", "100.64.0.0/+1", "::/0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_cidr(bad).error(), "invalid IP address syntax");
  }
  std::string out;
  write_cidr(out, Ipv4Network{0x64400000, 10});
  EXPECT_EQ(out, R"("100.64.0.0/10")");
  out.clear();
  // Writing masks too: a zero prefix drops every address bit.
  write_cidr(out, Ipv4Network{0xffffffff, 0});
  EXPECT_EQ(out, R"("0.0.0.0/0")");
}

}  // namespace
}  // namespace trovane::mesh::wire
