#include <openssl/evp.h>

#include <stdexcept>

#include "common/library_on_demand.h"
#include "signing/sha256.h"

namespace {

// Each OpenSSL function the hash calls, by its name without "EVP_".
// libcrypto is loaded at the first hash, not at the program's start: only a
// signed run needs it, and it is the largest library the window would load.
#define TARVIK_CRYPTO_FUNCTIONS(F) \
  F(MD_CTX_new)                    \
  F(MD_CTX_free)                   \
  F(sha256)                        \
  F(DigestInit_ex)                 \
  F(DigestUpdate)                  \
  F(DigestFinal_ex)

struct CryptoFunctions {
#define TARVIK_CRYPTO_MEMBER(name) decltype(&EVP_##name) name = nullptr;
  TARVIK_CRYPTO_FUNCTIONS(TARVIK_CRYPTO_MEMBER)
#undef TARVIK_CRYPTO_MEMBER
};

CryptoFunctions Bind(const OpenedLibrary& library) {
  CryptoFunctions functions;
#define TARVIK_CRYPTO_BIND(name) functions.name = library.Bind<decltype(&EVP_##name)>("EVP_" #name);
  TARVIK_CRYPTO_FUNCTIONS(TARVIK_CRYPTO_BIND)
#undef TARVIK_CRYPTO_BIND
  return functions;
}

LibraryOnDemand<CryptoFunctions>& Library() {
  static LibraryOnDemand<CryptoFunctions> library("libcrypto.so.3", Bind);
  return library;
}

}  // namespace

struct Sha256::State {
  explicit State(const CryptoFunctions& crypto) : Evp(crypto), Context(crypto.MD_CTX_new()) {}
  ~State() { Evp.MD_CTX_free(Context); }
  const CryptoFunctions& Evp;
  EVP_MD_CTX* Context;
};

Sha256::Sha256() : hashing_(std::make_unique<State>(Library().Get())) {
  if (!hashing_->Context ||
      hashing_->Evp.DigestInit_ex(hashing_->Context, hashing_->Evp.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, std::size_t size) {
  if (hashing_->Evp.DigestUpdate(hashing_->Context, data, size) != 1)
    throw std::runtime_error("SHA-256 failed");
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> hash{};
  if (hashing_->Evp.DigestFinal_ex(hashing_->Context, hash.data(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hash;
}

void SetSha256LibraryForTest(const std::string& fileName) { Library().SetFileName(fileName); }
