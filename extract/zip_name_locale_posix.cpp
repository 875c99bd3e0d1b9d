/*
 * Passes entry names and paths on as 8-bit text, while a Utf8NameScope held around the reading
 * switches the calling thread's character set.
 */
#include "extract/zip_name_locale.h"

#include <locale.h>

#include "extract/archive_library.h"

const char* EntryName(archive_entry* entry) { return Archive().entry_pathname(entry); }

// libarchive takes paths as the program's 8-bit text.
void SetEntryPath(archive_entry* entry, const std::filesystem::path& root, const std::string& name) {
  Archive().entry_copy_pathname(entry, (root / name).string().c_str());
}

std::string ShownEntryName(const std::string& name) { return name; }

int OpenArchiveFile(archive* reader, const std::filesystem::path& path, std::size_t blockSize) {
  return Archive().read_open_filename(reader, path.c_str(), blockSize);
}

struct Utf8NameScope::State {
  // Stays null when newlocale fails, which tells the destructor there is nothing to restore.
  locale_t Utf8 = nullptr;
  locale_t Previous = nullptr;
};

Utf8NameScope::Utf8NameScope() : state_(std::make_unique<State>()) {
  // The other categories are those of "C": libarchive reads none of them.
  state_->Utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (state_->Utf8 != nullptr) state_->Previous = uselocale(state_->Utf8);
}

Utf8NameScope::~Utf8NameScope() {
  if (state_->Utf8 == nullptr) return;
  // The thread must leave the locale before it is freed, and uselocale acts on the calling thread
  // alone, so a scope must end on the thread that began it.
  uselocale(state_->Previous);
  freelocale(state_->Utf8);
}
