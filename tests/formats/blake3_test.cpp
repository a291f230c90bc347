/*
 * Checks the BLAKE3 library's default-length hash of fixed inputs against known digests, compared
 * as lowercase hex text.
 */
#include <blake3.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Emits two lowercase digits per byte, high nibble first, so byte 0xaf becomes "af" and n bytes
// give 2n characters.
std::string hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST(Blake3, HashesKnownVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh hasher for each case is initialised before update and finalize, so one input's state
    // never reaches the next.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, c.input.data(), c.input.size());
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    EXPECT_EQ(hex(out, sizeof out), c.digest);
  }
}

}  // namespace
