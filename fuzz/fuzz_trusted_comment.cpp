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
  if (comment.timestamp) text += "timestamp:" + std::to_string(*comment.timestamp) + "\t";
  if (comment.file) text += "file:" + *comment.file + "\t";
  if (comment.size) text += "size:" + std::to_string(*comment.size) + "\t";
  if (comment.expires) text += "expires:" + std::to_string(*comment.expires) + "\t";
  return text + "hashed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<TrustedComment> comment = ParseTrustedComment(text);
  Check(comment.ok() == comment.reason().empty());
  if (!comment) return 0;
  Check(comment->timestamp.value_or(0) >= 0 && comment->expires.value_or(0) >= 0);
  const Result<TrustedComment> again = ParseTrustedComment(Written(*comment));
  Check(again && again->timestamp == comment->timestamp && again->file == comment->file &&
        again->size == comment->size && again->expires == comment->expires);
  return 0;
}
