/*
 * These tests check that a 32-byte seed always gives the same node identity. The Ed25519 signing
 * key and the WireGuard private key each come from HKDF-SHA256 of the seed under their own label,
 * and the node id is the BLAKE3 hash of the Ed25519 public key. Fixed vectors and an optional
 * python3 run pin the derivation, and a placement-new test checks that destruction wipes every
 * secret. The file tests check that load_node_identity accepts exactly 32 raw bytes, leaves bad
 * files untouched and reports failures by kind.
 */
#include "mesh/identity/node_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commons/crypto/blake3.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/hkdf.hpp"
#include "commons/crypto/labels.hpp"
#include "commons/crypto/x25519.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::identity {
namespace {

namespace crypto = commons::crypto;

// The seed bytes are 0, 1, ... 31.
Bytes32 counting_seed() {
  Bytes32 seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// Computed for the seed 00 01 .. 1f by tests/mesh/identity/node_identity_vectors.py, which derives the keys
// with Python's `cryptography` module and its own BLAKE3: node id, Ed25519 public key, WireGuard
// private key, WireGuard public key.
constexpr std::string_view kExpectedCounting[] = {
    "fcc54efb2fc1f699a44096157b801e368a779e6d24b6ac39f3af4fcd036970c1",
    "42eaef93e80bd2aa26b34de58d6c8c7a6140e003a58fe6d504af5630e0bbb3af",
    "c9a1eb954b24c249b5829d9a7bd6b498bba612390089edff47c2a259c6bcdb5e",
    "5d733eccd770e5d38e88fd1b156490eb65c45ca74c1071d5bafe467ae6bbd840",
};

// Order: node id, Ed25519 public, WireGuard private, WireGuard public, matching both
// kExpectedCounting and the script's output lines.
std::vector<std::string> identity_texts(const NodeIdentity& id) {
  return {node_id_hex(id.node_id()), crypto::hex_encode(id.ed25519_public_key()),
          crypto::hex_encode(id.wireguard_private_key()), crypto::hex_encode(id.wireguard_public_key())};
}

TEST(NodeIdentity, FixedSeedGivesTheIndependentlyComputedKeys) {
  auto id = derive_node_identity(counting_seed());
  EXPECT_EQ(identity_texts(*id), std::vector<std::string>(std::begin(kExpectedCounting), std::end(kExpectedCounting)));
  EXPECT_EQ(id->seed(), counting_seed());
  EXPECT_EQ(id->signing_key().public_key(), id->ed25519_public_key());
}

TEST(NodeIdentity, MatchesThePythonComputationForOtherSeeds) {
  const auto script = testing::source_dir() / "tests/mesh/identity/node_identity_vectors.py";
  // Skips when python3 or its cryptography module is missing, so this test only runs on hosts that
  // have them.
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with the cryptography module is not available";
  }
  for (std::uint8_t fill : {0x00, 0x5a, 0xff}) {
    Bytes32 seed;
    seed.fill(fill);
    // Three seeds: each is filled with one byte value and then has its last byte set to 0x80.
    seed[31] = 0x80;
    // The label constants are passed in, so the script derives with the same labels the C++ code
    // uses.
    const std::string command = "python3 '" + script.string() + "' " + crypto::hex_encode(seed) + " '" +
                                std::string(commons::crypto::kIdentitySigningKeyLabel) + "' '" +
                                std::string(commons::crypto::kIdentityWireguardKeyLabel) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    std::vector<std::string> lines;
    char line[128];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) lines.emplace_back(line, std::strcspn(line, "\n"));
    SCOPED_TRACE(crypto::hex_encode(seed));
    EXPECT_EQ(identity_texts(*derive_node_identity(seed)), lines);
  }
}

TEST(NodeIdentity, DifferentSeedsGiveDifferentKeysAndTheIdIsTheHashOfThePublicKey) {
  Bytes32 other = counting_seed();
  // Flips a single bit of the seed.
  other[0] ^= 1;
  auto a = derive_node_identity(counting_seed());
  auto b = derive_node_identity(other);
  EXPECT_NE(a->node_id(), b->node_id());
  EXPECT_NE(a->ed25519_public_key(), b->ed25519_public_key());
  EXPECT_NE(a->wireguard_public_key(), b->wireguard_public_key());
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id->node_id().bytes, crypto::blake3(crypto::ByteView(id->ed25519_public_key())));
    EXPECT_EQ(id->wireguard_public_key(), crypto::x25519_public_key(id->wireguard_private_key()));
  }
  EXPECT_EQ(identity_texts(*derive_node_identity(counting_seed())), identity_texts(*a));
}

TEST(NodeIdentity, ReleaseWipesSeedSigningKeyAndWireguardKey) {
  const Bytes32 seed = counting_seed();
  Bytes32 signing_secret{};
  // Computes the secrets the object should hold, so the byte scan below knows what to look for.
  crypto::hkdf_sha256(seed, commons::crypto::kIdentitySigningKeyLabel, signing_secret);
  Bytes32 wireguard_private{};
  crypto::hkdf_sha256(seed, commons::crypto::kIdentityWireguardKeyLabel, wireguard_private);

  // Raw storage plus placement new lets the test read the object's bytes after its destructor has
  // run.
  alignas(NodeIdentity) unsigned char storage[sizeof(NodeIdentity)];
  auto* id = new (storage) NodeIdentity(seed);
  auto holds = [&](const Bytes32& secret) {
    return std::search(std::begin(storage), std::end(storage), secret.begin(), secret.end()) != std::end(storage);
  };
  // If the secrets were not stored inline, the checks after destruction would pass with no wiping
  // at all.
  ASSERT_TRUE(holds(seed) && holds(signing_secret) && holds(wireguard_private)) << "the secrets live in the object";
  id->~NodeIdentity();
  EXPECT_FALSE(holds(seed));
  EXPECT_FALSE(holds(signing_secret));
  EXPECT_FALSE(holds(wireguard_private));
}

class NodeIdentityFile : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view content) {
    auto path = dir.path() / kNodeIdentityFileName;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::TempDir dir;
};

TEST_F(NodeIdentityFile, ThirtyTwoRawBytesLoadTheDerivedIdentity) {
  const Bytes32 seed = counting_seed();
  auto path = write(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  auto loaded = load_node_identity(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(identity_texts(**loaded), identity_texts(*derive_node_identity(seed)));
}

// A 64-hex key written as text plus a newline is 65 bytes and is refused by length, not read as
// hex.
TEST_F(NodeIdentityFile, AnyOtherLengthIsInvalidDataNamingTheLength) {
  struct Case {
    std::string_view content;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"0123456789012345678901234567890", 31},
      {"012345678901234567890123456789012", 33},
      {"c9a1eb954b24c249b5829d9a7bd6b498bba612390089edff47c2a259c6bcdb5e\n", 65},  // a key written as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto path = write(c.content);
    auto loaded = load_node_identity(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, IdentityLoadError::Kind::InvalidData);
    EXPECT_EQ(loaded.error().message(), "mesh identity seed file " + path.string() + " has length " +
                                            std::to_string(c.length) + " bytes, expected 32");
    std::ifstream in(path, std::ios::binary);
    // A refused file is neither rewritten nor repaired.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << "the file is left as it was";
  }
}

TEST_F(NodeIdentityFile, MissingFileKeepsTheNotFoundKind) {
  auto loaded = load_node_identity(dir.path() / kNodeIdentityFileName);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, IdentityLoadError::Kind::NotFound);
  // The OS error is kept next to the kind.
  EXPECT_EQ(loaded.error().os_error, std::errc::no_such_file_or_directory);
  EXPECT_NE(loaded.error().message().find(kNodeIdentityFileName), std::string::npos) << loaded.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kNodeIdentityFileName)) << "loading never creates the file";
}

TEST_F(NodeIdentityFile, ADirectoryAtThePathIsNotAnIdentity) {
  auto path = dir.path() / kNodeIdentityFileName;
  std::filesystem::create_directory(path);
  auto loaded = load_node_identity(path);
  ASSERT_FALSE(loaded);
  // Any failure is accepted here as long as it is not reported as NotFound.
  EXPECT_NE(loaded.error().kind, IdentityLoadError::Kind::NotFound);
}

}  // namespace
}  // namespace trovane::mesh::identity
