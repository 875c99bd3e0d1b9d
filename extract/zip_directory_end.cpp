#include "extract/zip_directory_end.h"

#include <fstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEndRecordBytes = 22;
// The end record is followed by its comment, at most 65,535 bytes.
constexpr std::size_t kMostTrailer = kEndRecordBytes + 0xFFFF;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;

std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

bool ReadAt(std::ifstream& file, std::uint64_t offset, std::string& bytes) {
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::size_t>(file.gcount()) == bytes.size();
}

}  // namespace

std::optional<ZipDirectoryEnd> ReadZipDirectoryEnd(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size < kEndRecordBytes) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  const std::uint64_t tailStart = size > kMostTrailer ? size - kMostTrailer : 0;
  std::string tail(static_cast<std::size_t>(size - tailStart), '\0');
  if (!ReadAt(file, tailStart, tail)) return std::nullopt;
  // The last signature found is the record: a comment could hold the bytes too,
  // but only the record's own comment length then reaches the end exactly.
  for (std::size_t at = tail.size() - kEndRecordBytes + 1; at-- > 0;) {
    if (std::string_view(tail).substr(at, 4) != "PK\x05\x06") continue;
    if (at + kEndRecordBytes + LittleEndian(tail, at + 20, 2) != tail.size()) continue;
    ZipDirectoryEnd end{LittleEndian(tail, at + 10, 2), LittleEndian(tail, at + 12, 4), size};
    if (end.entries != 0xFFFF && end.directoryBytes != 0xFFFFFFFF) return end;
    // A Zip64 archive: the locator before the record points to the Zip64 end record.
    if (at + tailStart < kLocatorBytes) return std::nullopt;
    std::string locator(kLocatorBytes, '\0');
    if (!ReadAt(file, at + tailStart - kLocatorBytes, locator) || locator.compare(0, 4, "PK\x06\x07") != 0)
      return std::nullopt;
    std::string zip64(kZip64EndBytes, '\0');
    if (!ReadAt(file, LittleEndian(locator, 8, 8), zip64) || zip64.compare(0, 4, "PK\x06\x06") != 0)
      return std::nullopt;
    end.entries = LittleEndian(zip64, 32, 8);
    end.directoryBytes = LittleEndian(zip64, 40, 8);
    return end;
  }
  return std::nullopt;
}
