#include "app/window_text.h"

namespace {

constexpr std::size_t kMaxShownBytes = 1024;
// A UTF-8 sequence has at most three bytes after its first one.
constexpr std::size_t kMaxContinuationBytes = 3;

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

QString FromLocal(std::string_view text) {
  return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

}  // namespace

QString ToWindowText(std::string_view text) {
  if (text.size() <= kMaxShownBytes) return FromLocal(text);
  std::size_t cut = kMaxShownBytes;
  // In a single-byte code page this costs at most three characters.
  for (std::size_t step = 0; step < kMaxContinuationBytes && IsUtf8Continuation(text[cut]); ++step) --cut;
  return FromLocal(text.substr(0, cut)) + QChar(0x2026);
}
