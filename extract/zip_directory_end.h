// What a zip archive's end-of-central-directory record tells of its size,
// read without reading the directory itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

struct ZipDirectoryEnd {
  /// The entries the central directory lists.
  std::uint64_t Entries = 0;
  /// The bytes of the central directory.
  std::uint64_t DirectoryBytes = 0;
  /// The bytes of the whole archive file.
  std::uint64_t FileBytes = 0;
  /// Where the central directory begins in the file: it ends where the end
  /// record (or the Zip64 end record) begins, whatever the offset it
  /// records says (data put before the archive, as by a self-extractor,
  /// moves the whole archive).
  std::uint64_t DirectoryAt = 0;
};

/// The counts of the end record of the zip archive `path` (its Zip64 form
/// where the archive has one). No value when the file cannot be read or has
/// no end record within the last 64 KiB, as a zip archive must.
std::optional<ZipDirectoryEnd> ReadZipDirectoryEnd(const std::filesystem::path& path);

/// The uncompressed size of each entry that the central directory of the
/// zip archive `path` lists, in the order of the entries' local headers,
/// which is the order a seekable reader yields them in. No value when the
/// directory cannot be read, does not hold as many entries as its end
/// record counts, or lists two entries at one place: a reader would yield
/// a different list then.
std::optional<std::vector<std::uint64_t>> ReadZipEntrySizes(const std::filesystem::path& path);
