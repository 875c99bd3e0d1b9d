/*
 * Hashes with libsodium's streaming SHA-256: the constructor sets up the state held in State,
 * Update feeds more bytes into it, and Final writes out the 32-byte hash.
 */
#include <sodium.h>

#include "signing/sha256.h"

struct Sha256::State {
  crypto_hash_sha256_state state;
};

Sha256::Sha256() : hashing_(std::make_unique<State>()) { crypto_hash_sha256_init(&hashing_->state); }

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, std::size_t size) {
  crypto_hash_sha256_update(&hashing_->state, data, size);
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> hash{};
  crypto_hash_sha256_final(&hashing_->state, hash.data());
  return hash;
}
