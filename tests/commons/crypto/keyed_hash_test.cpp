#include "commons/crypto/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

namespace trovane::commons::crypto {
namespace {

// The standard library's 64-bit string hash mixes each 8-byte block k as m * shift(k * m) into the
// state by xor, then multiplies the state by m. Flipping the top bit of one mixed block and of the
// next cancels out whatever the state was, so two 16-byte strings built that way always collide,
// and n such pairs in a row give 2^n colliding keys: a peer can fill one bucket at will.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

std::uint64_t inverse(std::uint64_t a) {  // modular inverse of an odd number, by Newton's method
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
std::uint64_t mix(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }
std::uint64_t unmix(std::uint64_t d) { return shift_mix(d * inverse(kMul)) * inverse(kMul); }

std::string block(std::uint64_t k) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &k, 8);
  return out;
}

// Two different 16-byte strings whose standard hashes are equal.
std::pair<std::string, std::string> colliding_pair(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t flip = std::uint64_t{1} << 63;
  return {block(a) + block(b), block(unmix(mix(a) ^ flip)) + block(unmix(mix(b) ^ flip))};
}

TEST(KeyedStringHash, ChosenCollisionsOfTheStandardHashDoNotCollide) {
  ASSERT_EQ(inverse(kMul) * kMul, 1u);
  const auto [x, y] = colliding_pair(0x6161616161616161, 0x6262626262626262);
  ASSERT_NE(x, y);
  if (std::hash<std::string_view>{}(x) != std::hash<std::string_view>{}(y)) {
    GTEST_SKIP() << "this standard library hashes strings differently";
  }
  EXPECT_NE(keyed_string_hash(x), keyed_string_hash(y));

  // A table of 256 keys that the standard hash puts in one bucket spreads out under the keyed one.
  std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> keys;
  std::unordered_set<std::size_t> standard;
  for (unsigned bits = 0; bits < 256; ++bits) {
    std::string key;
    for (unsigned i = 0; i < 8; ++i) {
      const auto [p, q] = colliding_pair(0x3030303030303030 + i, 0x4040404040404040 + i);
      key += (bits >> i & 1) ? q : p;
    }
    standard.insert(std::hash<std::string_view>{}(key));
    keys.insert(key);
  }
  EXPECT_EQ(standard.size(), 1u);
  std::size_t largest_bucket = 0;
  for (std::size_t b = 0; b < keys.bucket_count(); ++b) largest_bucket = std::max(largest_bucket, keys.bucket_size(b));
  EXPECT_EQ(keys.size(), 256u);
  EXPECT_LT(largest_bucket, 16u);
  EXPECT_EQ(keyed_string_hash("same"), keyed_string_hash(std::string("sa") + "me"));
}

}  // namespace
}  // namespace trovane::commons::crypto
