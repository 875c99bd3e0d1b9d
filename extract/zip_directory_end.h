// What a zip archive's end-of-central-directory record tells of its size,
// read without reading the directory itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

struct ZipDirectoryEnd {
  /// The entries the central directory lists.
  std::uint64_t entries = 0;
  /// The bytes of the central directory.
  std::uint64_t directoryBytes = 0;
  /// The bytes of the whole archive file.
  std::uint64_t fileBytes = 0;
};

/// The counts of the end record of the zip archive `path` (its Zip64 form
/// where the archive has one). No value when the file cannot be read or has
/// no end record within the last 64 KiB, as a zip archive must.
std::optional<ZipDirectoryEnd> ReadZipDirectoryEnd(const std::filesystem::path& path);
