// The pin a signed catalog carries for each archive: "sha256:<hex>:<bytes>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct ArchivePin {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;

  /// "sha256:" + sha256 + ":" + size.
  std::string Text() const;
  bool operator==(const ArchivePin&) const = default;
};

/// The pin of the file `path`. Throws std::runtime_error naming the file
/// when it cannot be read.
ArchivePin PinOfFile(const std::filesystem::path& path);

/// A pin field read back: exactly "sha256:", 64 lower-case hex digits, ":",
/// and a decimal byte count; nothing for anything else.
std::optional<ArchivePin> ParsePin(std::string_view text);
