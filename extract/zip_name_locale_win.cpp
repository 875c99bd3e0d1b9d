#include "extract/zip_name_locale.h"

#include <windows.h>
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "common/native_path.h"

// libarchive converts names for the Windows file system itself.
struct Utf8NameScope::State {};

Utf8NameScope::Utf8NameScope() = default;
Utf8NameScope::~Utf8NameScope() = default;

// libarchive decodes the stored name and answers it in UTF-8.
const char* EntryName(archive_entry* entry) { return archive_entry_pathname_utf8(entry); }

// Wide paths reach the file system without a trip through the ANSI code page.
void SetEntryPath(archive_entry* entry, const std::filesystem::path& root, const std::string& name) {
  const std::u8string utf8(name.begin(), name.end());
  archive_entry_copy_pathname_w(entry, (root / std::filesystem::path(utf8)).wstring().c_str());
}

std::string ShownEntryName(const std::string& name) {
  return PathText(std::filesystem::path(std::u8string(name.begin(), name.end())));
}

int OpenArchiveFile(archive* reader, const std::filesystem::path& path, std::size_t blockSize) {
  // Windows' own zip tools write names without the UTF-8 mark in the OEM
  // code page; libarchive would otherwise take them byte for byte.
  const std::string oem = "CP" + std::to_string(GetOEMCP());
  if (archive_read_set_format_option(reader, "zip", "hdrcharset", oem.c_str()) != ARCHIVE_OK) {
    return ARCHIVE_FATAL;
  }
  return archive_read_open_filename_w(reader, path.c_str(), blockSize);
}
