// Reading the FileVersion text from the version resource of a PE file
// (an .exe or .dll), without the Windows version API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Random access to the bytes of a file, so the reader fetches only the
/// headers and the resource bytes it needs.
class PeByteSource {
 public:
  virtual ~PeByteSource() = default;
  /// Fills `out` with the bytes at `offset`; false when they are not all
  /// there (past the end, or a read error).
  virtual bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

/// Bytes already in memory (tests, the fuzzer). Does not own them.
class PeMemorySource final : public PeByteSource {
 public:
  explicit PeMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

/// A file opened for reading with standard C++ streams. Reads go through a
/// window of a few KiB, so the headers that lie together cost one read.
class PeFileSource final : public PeByteSource {
 public:
  /// `nativePath` is a path in the platform's form. A file that cannot be
  /// opened gives a source on which every read fails.
  explicit PeFileSource(const std::string& nativePath);
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::ifstream stream_;
  std::vector<std::uint8_t> window_;
  std::uint64_t windowAt_ = 0;
};

/// The string table the program reads: English (Australia), Windows-1252.
inline constexpr std::u16string_view kVersionTableKey = u"0C0904E4";

/// The FileVersion value under \StringFileInfo\<tableKey>\ of the file's
/// version resource (RT_VERSION, id 1 or else the first), as UTF-16 up to
/// its terminating zero and at most its wValueLength characters. Of the
/// resource's languages the first whose string information holds that
/// table is read, tried in the order of Windows' resource loader for an
/// Australian user: neutral, English (Australia), English (no sub-language),
/// English (United States), then the others as stored (at most 256 of them); so a
/// file with many languages is not judged by its first one. Keys match
/// without regard to ASCII letter case. std::nullopt when the file is not a
/// PE32/PE32+ image, has no resource section or no version resource, no
/// language holds the table, that table lacks the value, or when any offset
/// or length in the way is out of bounds. Reads at most 64 KiB of resource
/// data per language and never throws for bad input.
std::optional<std::u16string> FindPeFileVersion(PeByteSource& source,
                                                std::u16string_view tableKey = kVersionTableKey);

/// Another value of the same table, found by the same rules: "FileDescription",
/// say. The name matches without regard to ASCII letter case.
std::optional<std::u16string> FindPeVersionString(PeByteSource& source, std::u16string_view name,
                                                  std::u16string_view tableKey = kVersionTableKey);

/// The most table keys ListPeStringTables gives: enough to name what a real
/// file holds, so that a forged one cannot make a message of megabytes.
inline constexpr std::size_t kMaxListedTables = 32;

/// What string tables a file's version resource has, for saying why no
/// FileVersion was read from it.
struct PeStringTables {
  /// False when the file has no PE32/PE32+ header: it is not a program file.
  bool Image = false;
  /// The keys of the StringFileInfo tables ("040904B0") of every language
  /// of the version resource, in the order FindPeFileVersion tries them,
  /// each once (letter case aside), at most kMaxListedTables. Empty for an
  /// image without a version resource or without string tables.
  std::vector<std::u16string> Keys;
};

/// Lists the string tables by the same walk and bounds as FindPeFileVersion;
/// a block that does not parse ends the list where it is. Never throws for
/// bad input.
PeStringTables ListPeStringTables(PeByteSource& source);
