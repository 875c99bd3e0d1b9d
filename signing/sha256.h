// SHA-256 of data given in pieces, for the archives' pins. OpenSSL's where
// the build has it (it uses the processor's SHA instructions: about five
// times faster on this kind of machine, which a signed run pays for every
// byte it installs), libsodium's otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const unsigned char* data, std::size_t size);
  /// The hash of everything given; the object is spent afterwards.
  std::array<unsigned char, 32> Final();

 private:
  struct State;
  std::unique_ptr<State> hashing_;
};

#ifdef TARVIK_SHA256_FROM_OPENSSL
/// Makes the loads of libcrypto that follow open `fileName` instead; for
/// tests of a missing library, before any hash has been made.
void SetSha256LibraryForTest(const std::string& fileName);
#endif
