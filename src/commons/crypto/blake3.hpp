#pragma once

#include <memory>
#include <string_view>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

// BLAKE3 with its default 32-byte output.
Bytes32 blake3(ByteView data);
Bytes32 blake3(std::string_view data);

// Incremental form, for hashes over a label followed by data without concatenating them first.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  Blake3Hasher& update(ByteView data);
  Blake3Hasher& update(std::string_view data);
  Bytes32 finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trovane::commons::crypto
