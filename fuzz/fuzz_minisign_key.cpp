// libFuzzer target: the public key line of a minisign.pub, as a
// "trusted-key" setting gives it. A key it accepts is the line's bytes: the
// key written out in minisign's form is accepted again as the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/minisign.h"
#include "signing/minisign_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Result<MinisignPublicKey> key = ParseMinisignPublicKey(line);
  if (key.ok() != key.reason().empty()) std::abort();
  if (!key) return 0;
  std::vector<unsigned char> bytes(kMinisignLegacyAlgorithm,
                                   kMinisignLegacyAlgorithm + kMinisignAlgorithmSize);
  bytes.insert(bytes.end(), key->KeyId.begin(), key->KeyId.end());
  bytes.insert(bytes.end(), key->Key.begin(), key->Key.end());
  const Result<MinisignPublicKey> again =
      ParseMinisignPublicKey(EncodeMinisignBase64(bytes.data(), bytes.size()) + "\r\n");
  if (!again || again->KeyId != key->KeyId || again->Key != key->Key) std::abort();
  return 0;
}
