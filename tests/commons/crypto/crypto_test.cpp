#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/blake3.hpp"
#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/hkdf.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/crypto/secure.hpp"
#include "commons/crypto/x25519.hpp"

namespace trovane::commons::crypto {
namespace {

Bytes32 bytes32_from_hex(std::string_view text) {
  Bytes32 out{};
  EXPECT_FALSE(hex_decode_into(text, out).has_value()) << text;
  return out;
}

ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Ed25519, SignsTheReferenceVectorAndVerifies) {
  // First test vector of RFC 8032 section 7.1 (empty message).
  const Ed25519SigningKey key(bytes32_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hex_encode(key.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Ed25519Signature signature = key.sign({});
  EXPECT_EQ(hex_encode(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key.public_key(), {}, signature));
  EXPECT_TRUE(ed25519_public_key_valid(key.public_key()));
}

TEST(Ed25519, RefusesAlteredMessageSignatureOrKey) {
  const Ed25519SigningKey key(Bytes32{1, 2, 3});
  const auto message = bytes_of("signed bytes");
  const Ed25519Signature signature = key.sign(message);
  ASSERT_TRUE(ed25519_verify(key.public_key(), message, signature));

  EXPECT_FALSE(ed25519_verify(key.public_key(), bytes_of("signed bytez"), signature));
  Ed25519Signature bad = signature;
  bad[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), message, bad));
  const Ed25519SigningKey other(Bytes32{9});
  EXPECT_FALSE(ed25519_verify(other.public_key(), message, signature));
  // The all-zero encoding is a small-order point: never a usable key.
  EXPECT_FALSE(ed25519_verify(Bytes32{}, message, signature));
}

// Long messages are signed by another library than short ones: on either side of the switch, the
// signature is libsodium's own, and it verifies.
TEST(Ed25519, SignsLongMessagesWithTheSameSignatureAsShortOnes) {
  const Ed25519SigningKey key(Bytes32{4, 5, 6});
  Bytes64 expanded{};
  Bytes32 public_key{};
  ASSERT_EQ(sodium_init() >= 0, true);
  const Bytes32 seed{4, 5, 6};
  crypto_sign_ed25519_seed_keypair(public_key.data(), expanded.data(), seed.data());
  ASSERT_EQ(public_key, key.public_key());
  for (const std::size_t size : {kEd25519LongMessageBytes - 1, kEd25519LongMessageBytes, 3 * kEd25519LongMessageBytes + 7}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    Ed25519Signature expected{};
    crypto_sign_ed25519_detached(expected.data(), nullptr, message.data(), message.size(), expanded.data());
    const Ed25519Signature signature = key.sign(message);
    EXPECT_EQ(signature, expected);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, signature));
    message.back() ^= 1;
    EXPECT_FALSE(ed25519_verify(key.public_key(), message, signature));
  }
}

TEST(Blake3, IncrementalMatchesOneShot) {
  Blake3Hasher hasher;
  hasher.update("ab").update(bytes_of("c"));
  EXPECT_EQ(hex_encode(hasher.finalize()), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hasher.finalize(), blake3("abc"));
}

TEST(NodeId, IsBlake3OfThePublicKeyWithShortForm) {
  const Bytes32 public_key = bytes32_from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const NodeId id = node_id_from_public_key(public_key);
  EXPECT_EQ(id.bytes, blake3(ByteView(public_key)));
  EXPECT_EQ(node_id_hex(id).size(), 64u);
  EXPECT_EQ(node_id_short_hex(id), node_id_hex(id).substr(0, 8));
  EXPECT_EQ(node_id_short_hex(NodeId{{0x00, 0xab, 0x0f, 0xff, 0x12}}), "00ab0fff");
}

TEST(NodeId, TextFormsAreZeroPaddedLowerCaseOfEitherInput) {
  Bytes32 zero{};
  EXPECT_EQ(node_id_hex(zero), std::string(64, '0'));
  const Bytes32 id{0x00, 0x0A, 0xFF, 0x10};
  EXPECT_EQ(node_id_short_hex(id), "000aff10");
  EXPECT_EQ(node_id_hex(NodeId{id}), node_id_hex(id));
  EXPECT_EQ(node_id_short_hex(NodeId{id}), "000aff10");
}

TEST(Hkdf, MatchesTheReferenceVectorWithoutSaltOrInfo) {
  // RFC 5869, test case 3: no salt, no info, 42 bytes.
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256(ikm, "", okm);
  EXPECT_EQ(hex_encode(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(X25519, PublicKeyOfTheReferenceScalarIgnoresClampedBits) {
  // RFC 7748, section 6.1: Alice's private key and public key.
  const Bytes32 alice = bytes32_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes32 expected = bytes32_from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(x25519_public_key(alice), expected);
  Bytes32 unclamped = alice;
  unclamped[0] |= 0x07;
  unclamped[31] |= 0x80;
  unclamped[31] &= 0xBF;  // the bits clamping sets or clears
  EXPECT_EQ(x25519_public_key(unclamped), expected);
}

TEST(Base64, UrlSafeWithoutPaddingRoundTrips) {
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf, 0x00, 0x01};
  const std::string text = base64url_encode(data);
  EXPECT_EQ(text, "-_-_AAE");
  EXPECT_EQ(base64url_decode(text).value(), data);
  EXPECT_TRUE(base64url_decode("").value().empty());
  EXPECT_EQ(base64_encode(data, Base64Variant::Standard), "+/+/AAE=");
  EXPECT_EQ(base64_decode("+/+/AAE=", Base64Variant::Standard).value(), data);
}

TEST(Base64, UrlDecodingRefusesEverythingButTheOneCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"AAE=", "invalid base64 padding at offset 3"},
      {"+/+/", "invalid base64 character byte 0x2b at offset 0"},
      {"AA E", "invalid base64 character byte 0x20 at offset 2"},
      {"AAAAA", "invalid base64 length 5"},
      {"AB", "invalid base64: unused trailing bits are not zero"},
      {"AAB", "invalid base64: unused trailing bits are not zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(Hex, DecodesEitherCaseAndReportsFirstBadCharacter) {
  std::array<std::uint8_t, 2> out{};
  EXPECT_FALSE(hex_decode_into("aBcD", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xab, 0xcd}));
  EXPECT_EQ(hex_decode_into("abg0", out), 2u);
  EXPECT_EQ(hex_decode_into("abc", out), 3u);
}

TEST(SecureWipe, ZeroesTheBytes) {
  std::array<std::uint8_t, 8> secret{1, 2, 3, 4, 5, 6, 7, 8};
  secure_wipe(secret);
  EXPECT_EQ(secret, (std::array<std::uint8_t, 8>{}));
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace trovane::commons::crypto
