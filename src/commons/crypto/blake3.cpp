/*
 * Wraps the BLAKE3 C library two ways: a one-shot hash that initialises, feeds and finalises a
 * hasher on the stack, and an incremental hasher whose library state sits in a heap-allocated
 * State, which keeps blake3.h out of the header.
 */
#include "commons/crypto/blake3.hpp"

#include <blake3.h>

namespace trovane::commons::crypto {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }

Blake3Hasher::~Blake3Hasher() = default;

Blake3Hasher& Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
  return *this;
}

// BLAKE3's finalize leaves the hasher state unchanged, so more updates may follow, and a later
// finalize covers everything fed so far.
Bytes32 Blake3Hasher::finalize() const {
  Bytes32 out;
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Bytes32 blake3(ByteView data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Bytes32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Bytes32 blake3(std::string_view data) {
  return blake3(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace trovane::commons::crypto
