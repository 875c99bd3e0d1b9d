/*
 * Feeds data piece by piece into an OpenSSL digest context that State owns, and throws
 * std::runtime_error when a step fails.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "signing/sha256.h"

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : Hashing(std::make_unique<State>()) {
  // If this throws, the Hashing member is already built, so State still frees the context;
  // EVP_MD_CTX_free accepts null.
  if (!Hashing->context || EVP_DigestInit_ex(Hashing->context, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, std::size_t size) {
  if (EVP_DigestUpdate(Hashing->context, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> hash{};
  if (EVP_DigestFinal_ex(Hashing->context, hash.data(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hash;
}
