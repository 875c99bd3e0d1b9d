// The character set libarchive turns entry names stored as UTF-8 into.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

struct archive;
struct archive_entry;

/// The entry's name as the 8-bit text the name checks read, or nullptr
/// when it has none: elsewhere the stored bytes (see Utf8NameScope); on
/// Windows, whose file names are UTF-16, the name as libarchive decodes it
/// (as UTF-8 when the archive marks it so, else in the OEM code page, as
/// Windows' own zip tools write), in UTF-8.
const char* EntryName(archive_entry* entry);

/// Points `entry` at `root` / `name` (a name as EntryName gave it, checked)
/// for the disk writer.
void SetEntryPath(archive_entry* entry, const std::filesystem::path& root, const std::string& name);

/// `name` (as EntryName gave it) in the program's 8-bit text, for messages:
/// elsewhere the name itself; on Windows converted to the ANSI code page.
std::string ShownEntryName(const std::string& name);

/// Opens the archive file `path` on `reader` (archive_read_open_filename's
/// answer). On Windows the name goes to the system as UTF-16, and entry
/// names without the UTF-8 mark are read in the OEM code page.
int OpenArchiveFile(archive* reader, const std::filesystem::path& path, std::size_t blockSize);

/// While it lives, the calling thread reads archives in a UTF-8 character
/// set, so that entry names stored as UTF-8 come out as the same UTF-8
/// bytes whatever the program's locale (in the "C" locale libarchive
/// refuses them; in a Latin-1 one it would convert them). Names stored
/// without the UTF-8 mark still come out byte for byte. Where the system has
/// no UTF-8 locale, and on Windows, where libarchive converts names itself,
/// the thread keeps its locale.
class Utf8NameScope {
 public:
  Utf8NameScope();
  ~Utf8NameScope();
  Utf8NameScope(const Utf8NameScope&) = delete;
  Utf8NameScope& operator=(const Utf8NameScope&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
