#include "extract/zip_name_locale.h"

#include <archive_entry.h>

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
