#include "extract/zip_directory_end.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEndRecordBytes = 22;
// The end record is followed by its comment, at most 65,535 bytes.
constexpr std::size_t kMostTrailer = kEndRecordBytes + 0xFFFF;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
// The Zip64 extra field: 64-bit values for the sizes and the offset whose
// 32-bit fields hold all ones.
constexpr std::uint64_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFF;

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
    if (end.Entries != 0xFFFF && end.DirectoryBytes != kAllOnes32) {
      end.DirectoryAt = tailStart + at - std::min<std::uint64_t>(tailStart + at, end.DirectoryBytes);
      return end;
    }
    // A Zip64 archive: the locator before the record points to the Zip64 end record.
    if (at + tailStart < kLocatorBytes) return std::nullopt;
    std::string locator(kLocatorBytes, '\0');
    if (!ReadAt(file, at + tailStart - kLocatorBytes, locator) || locator.compare(0, 4, "PK\x06\x07") != 0)
      return std::nullopt;
    std::string zip64(kZip64EndBytes, '\0');
    const std::uint64_t zip64At = LittleEndian(locator, 8, 8);
    if (!ReadAt(file, zip64At, zip64) || zip64.compare(0, 4, "PK\x06\x06") != 0) return std::nullopt;
    end.Entries = LittleEndian(zip64, 32, 8);
    end.DirectoryBytes = LittleEndian(zip64, 40, 8);
    end.DirectoryAt = zip64At - std::min(zip64At, end.DirectoryBytes);
    return end;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> ReadZipEntrySizes(const fs::path& path) {
  const std::optional<ZipDirectoryEnd> end = ReadZipDirectoryEnd(path);
  // Every entry takes its central header at the least.
  if (!end || end->DirectoryBytes > end->FileBytes ||
      end->Entries > end->DirectoryBytes / kCentralHeaderBytes)
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(end->DirectoryAt));
  // Each entry's local header offset and size, in the directory's order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::string header(kCentralHeaderBytes, '\0');
  std::string variable;
  for (std::uint64_t i = 0; i < end->Entries; ++i) {
    file.read(header.data(), static_cast<std::streamsize>(header.size()));
    if (!file || header.compare(0, 4, "PK\x01\x02") != 0) return std::nullopt;
    std::uint64_t size = LittleEndian(header, 24, 4);
    std::uint64_t offset = LittleEndian(header, 42, 4);
    const std::size_t nameBytes = LittleEndian(header, 28, 2);
    const std::size_t extraBytes = LittleEndian(header, 30, 2);
    variable.resize(nameBytes + extraBytes + LittleEndian(header, 32, 2));
    file.read(variable.data(), static_cast<std::streamsize>(variable.size()));
    if (!file) return std::nullopt;
    // A reader on macOS turns the entries below "__MACOSX/" into the
    // metadata of others rather than yielding them.
    if (std::string_view(variable).substr(0, nameBytes).starts_with("__MACOSX/")) return std::nullopt;
    const std::string_view extra = std::string_view(variable).substr(nameBytes, extraBytes);
    for (std::size_t at = 0; at + 4 <= extra.size();) {
      const std::size_t fieldBytes = LittleEndian(extra, at + 2, 2);
      if (at + 4 + fieldBytes > extra.size()) break;
      if (LittleEndian(extra, at, 2) == kZip64ExtraId) {
        // The 64-bit values, in this order, of the fields that need them.
        std::size_t next = at + 4;
        const auto take = [&](std::uint64_t& value) {
          if (value != kAllOnes32) return;
          if (next + 8 > at + 4 + fieldBytes) return;
          value = LittleEndian(extra, next, 8);
          next += 8;
        };
        std::uint64_t compressed = LittleEndian(header, 20, 4);
        take(size);
        take(compressed);
        take(offset);
      }
      at += 4 + fieldBytes;
    }
    entries.emplace_back(offset, size);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto twice = std::adjacent_find(entries.begin(), entries.end(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != entries.end()) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(entries.size());
  for (const auto& entry : entries) sizes.push_back(entry.second);
  return sizes;
}
