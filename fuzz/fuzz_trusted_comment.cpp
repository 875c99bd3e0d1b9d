// libFuzzer target: the trusted comment of a signature, the words the maker
// signs (timestamp, file name, size, expiry). What it reads from a comment
// it reads again from the same fields written out, and a number is never
// negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "signing/minisign.h"

namespace {

void Check(bool promise) {
  if (!promise) std::abort();
}

// The fields as minisign writes its own comment: at tabs, with a word
// without a colon at the end so that there always is one.
std::string Written(const TrustedComment& comment) {
  std::string text;
  if (comment.Timestamp) text += "timestamp:" + std::to_string(*comment.Timestamp) + "\t";
  if (comment.File) text += "file:" + *comment.File + "\t";
  if (comment.Size) text += "size:" + std::to_string(*comment.Size) + "\t";
  if (comment.Expires) text += "expires:" + std::to_string(*comment.Expires) + "\t";
  return text + "hashed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<TrustedComment> comment = ParseTrustedComment(text);
  Check(comment.ok() == comment.reason().empty());
  if (!comment) return 0;
  Check(comment->Timestamp.value_or(0) >= 0 && comment->Expires.value_or(0) >= 0);
  const Result<TrustedComment> again = ParseTrustedComment(Written(*comment));
  Check(again && again->Timestamp == comment->Timestamp && again->File == comment->File &&
        again->Size == comment->Size && again->Expires == comment->Expires);
  return 0;
}
