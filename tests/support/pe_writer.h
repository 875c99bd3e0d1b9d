// Writes small PE files with version resources, so each test shows the bytes it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One string table of StringFileInfo: its key (language and code page in
/// hex, "0C0904E4") and its name/value strings in order.
struct PeStringTable {
  std::u16string Key;
  std::vector<std::pair<std::u16string, std::u16string>> Strings;
};

/// What goes into a VS_VERSIONINFO block.
struct PeVersionInfo {
  std::array<std::uint16_t, 4> FixedVersion{};  // FILEVERSION and PRODUCTVERSION
  std::vector<PeStringTable> Tables;
  std::uint16_t TranslationLanguage = 0x0C09;
  std::uint16_t TranslationCodePage = 0x04E4;
};

/// The bytes of a VS_VERSIONINFO resource laid out as resource compilers
/// write it: 4-byte alignment, String values counted in WORDs with their
/// terminating zero, a VarFileInfo\Translation entry at the end.
std::vector<std::uint8_t> VersionResourceBytes(const PeVersionInfo& info);

/// One resource of the image's resource tree.
struct PeResource {
  std::uint16_t Type = 16;  // RT_VERSION
  std::uint16_t Id = 1;
  std::uint16_t Language = 0x0C09;
  std::vector<std::uint8_t> Data;
};

struct PeImageOptions {
  bool Pe32Plus = true;
  std::size_t CodeSize = 0x200;  // bytes of the code section before the resources

  /// Empty: the image has no resource section and an empty resource directory.
  std::vector<PeResource> Resources;
};

/// A built image and where its parts lie, so a test can corrupt them.
struct PeImage {
  std::vector<std::uint8_t> Bytes;
  std::size_t SectionTableAt = 0;            // file offset of the first section header
  std::size_t ResourceDirectoryEntryAt = 0;  // data directory entry 2 (RVA, size)
  std::vector<std::size_t> DataEntryAt;      // per resource: its IMAGE_RESOURCE_DATA_ENTRY
  std::vector<std::size_t> DataAt;           // per resource: its bytes
};

/// An image with a code section and, when there are resources, a resource
/// section after it whose tree lists types, ids and languages in ascending
/// order.
PeImage BuildPeImage(const PeImageOptions& options);

/// The common case: an image whose only resource is a version resource with
/// one string table `tableKey` holding CompanyName, FileVersion and ProductName.
std::vector<std::uint8_t> PeWithFileVersion(std::u16string_view fileVersion, bool pe32Plus = true,
                                            std::u16string_view tableKey = u"0C0904E4");

/// Overwrites the little-endian 16- or 32-bit value at `at`, as the writer
/// lays values out; tests use it to forge fields of a built image.
void SetLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value);
void SetLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value);

/// UTF-8 to UTF-16, for texts given on a command line; bytes that are not
/// valid UTF-8 become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

/// Writes `bytes` to the file `path`; throws std::runtime_error on failure.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
