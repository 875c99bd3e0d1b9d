// The pin a signed catalog gives each archive it names: the archive's
// SHA-256 and byte length, so that one signature covers the whole release.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct ArchivePin {
  std::array<unsigned char, 32> Sha256{};
  std::uint64_t Size = 0;
};

/// Reads a catalog line's pin field, "sha256:" + 64 lower-case hex digits +
/// ":" + the decimal byte length (digits only, no sign). A failure with a
/// plain-words reason for any other text, the empty one included.
Result<ArchivePin> ParseArchivePin(std::string_view field);

/// The pin field for `pin`, as ParseArchivePin reads it.
std::string ArchivePinText(const ArchivePin& pin);

/// The pin of the whole file `path` (the program's path form), as a maker
/// publishes it. A failure with a plain-words reason (and the system's error
/// where it gave one) when the file cannot be read to the end.
Result<ArchivePin> PinOfArchive(const std::string& path);

/// Success when the length and SHA-256 of the file `path` (the program's
/// path form) are the pin's; otherwise a failure saying why it is not the
/// pinned archive, in plain words ("it is 101 bytes long, not the 100 bytes
/// its catalog pins"). The length is compared first, and the file is read in
/// blocks, never past the pinned length. Throws nothing for a file that
/// cannot be read: that is a reason too.
Result<void> MatchArchivePin(const std::string& path, const ArchivePin& pin);
