#include "extract/zips.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_name.h"
#include "common/native_path.h"
#include "extract/install_tree.h"
#include "extract/zip_name_locale.h"

namespace fs = std::filesystem;

namespace {

// What a user who may not change the install folder can do about it.
#ifdef _WIN32
constexpr char kWriteRightsAdvice[] = "run Tarvik as an administrator";
#else
constexpr char kWriteRightsAdvice[] = "run Tarvik as a user who may change it";
#endif

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskWriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using DiskWriter = std::unique_ptr<archive, DiskWriterDeleter>;

// Reading in large blocks keeps the number of system calls per megabyte low.
constexpr std::size_t kReadBlockSize = 1 << 20;

// `path` made absolute against the working folder, "." and ".." resolved
// without consulting the file system, no trailing separator. Empty when the
// path is empty or cannot be made absolute.
fs::path FullPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code error;
  fs::path full = fs::absolute(FileSystemPath(path), error).lexically_normal();
  if (error) return {};
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

// Records why the extraction fails, for the caller's message; answers false.
bool Fail(std::string& why, std::string reason) {
  why = std::move(reason);
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The zip engine's text for its last failure on `a`, followed by the
// system's own reason ("No space left on device", "Permission denied", ...)
// where the failure came from the system; empty when it gave neither.
std::string EngineReason(archive* a) {
  const char* text = archive_error_string(a);
  std::string reason = text != nullptr ? text : "";
  const int code = archive_errno(a);
  // The engine marks a damaged archive with EILSEQ and a misuse with EINVAL
  // (its own "file format" and "programmer" codes): no reason of the system.
  if (code > 0 && code != EILSEQ && code != EINVAL) {
    const std::string system = std::generic_category().message(code);
    if (reason.find(system) == std::string::npos) reason += (reason.empty() ? "" : ": ") + system;
  }
  return reason;
}

// `text`, followed by the engine's reason for its last failure on `a`.
std::string WithEngineReason(std::string text, archive* a) {
  const std::string reason = EngineReason(a);
  return reason.empty() ? text : text + ": " + reason;
}

constexpr char kStoppedReason[] = "the upgrade was stopped before the archive was put in place";

// Whether the caller asked the extraction to stop.
bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

bool CopyData(archive* reader, archive* disk, const std::atomic<bool>* stop) {
  while (!Stopped(stop)) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    // A CRC mismatch or a wrong traditional password is only a warning here.
    if (status != ARCHIVE_OK) return false;
    if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK) return false;
  }
  return false;
}

// Writes one entry below `root`. False for an entry that is not a file or
// a folder (links included: the Windows software this program installs
// never needs one, and a link in one archive is the way out for the next),
// for a name that leaves the destination, and for any read or write failure.
bool StageEntry(archive* reader, archive* disk, archive_entry* entry, const fs::path& root,
                const std::atomic<bool>* stop, std::string& why) {
  const char* storedName = EntryName(entry);
  if (storedName == nullptr) return Fail(why, "an entry of the archive has no name");
  // A copy: setting the entry's path below frees the stored one.
  const std::string entryName = storedName;
  const std::string shown = ShownEntryName(entryName);
  const std::optional<std::string> name = PathBelow(entryName);
  if (!name) return Fail(why, "the entry " + Quoted(shown) + " would be written outside the install folder");
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr)
    return Fail(why, "the archive holds a hard link, " + Quoted(shown));
  if (type == AE_IFDIR) {
    if (name->empty()) return true;  // the destination itself
    // The staged folders must stay ours to move and remove.
    archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
  } else if (type == AE_IFLNK) {
    return Fail(why, "the archive holds a symbolic link, " + Quoted(shown));
  } else if (type != AE_IFREG || name->empty()) {
    return Fail(why, "the archive holds a special file, " + Quoted(shown));
  }
  SetEntryPath(entry, root, *name);
  const auto diskError = [&] { return Fail(why, WithEngineReason("cannot write " + Quoted(shown), disk)); };
  if (archive_write_header(disk, entry) != ARCHIVE_OK) return diskError();
  if (type == AE_IFREG && !CopyData(reader, disk, stop)) {
    if (Stopped(stop)) return Fail(why, kStoppedReason);
    if (archive_error_string(reader) == nullptr) return diskError();
    return Fail(
        why, WithEngineReason("the entry " + Quoted(shown) + " is damaged or cannot be decrypted", reader));
  }
  return archive_write_finish_entry(disk) == ARCHIVE_OK || diskError();
}

bool StageAll(archive* reader, const fs::path& root, const std::atomic<bool>* stop, std::string& why) {
  DiskWriter disk(archive_write_disk_new());
  if (!disk) return Fail(why, "out of memory");
  // The names are checked before they are joined to the staging folder;
  // the disk writer still refuses ".." and writing through a link.
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    if (Stopped(stop)) return Fail(why, kStoppedReason);
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return Fail(why, WithEngineReason("the archive is damaged", reader));
    if (!StageEntry(reader, disk.get(), entry, root, stop, why)) return false;
  }
  // Closing sets the times and modes of the folders.
  return archive_write_close(disk.get()) == ARCHIVE_OK ||
         Fail(why, WithEngineReason("the extracted folders cannot be finished", disk.get()));
}

// The archive at `path` opened for reading; nothing, with `why` saying why,
// when it cannot be.
Reader OpenArchive(const fs::path& path, const std::string& decryptCode, std::string& why) {
  const std::string cannot = "the archive " + Quoted(PathText(path)) + " cannot be opened as a zip archive";
  Reader reader(archive_read_new());
  if (!reader) {
    why = cannot + ": out of memory";
    return nullptr;
  }
  archive* a = reader.get();
  // The seekable reader goes by the central directory, the archive's
  // authoritative list of entries.
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
      (!decryptCode.empty() && archive_read_add_passphrase(a, decryptCode.c_str()) != ARCHIVE_OK) ||
      OpenArchiveFile(a, path, kReadBlockSize) != ARCHIVE_OK) {
    why = WithEngineReason(cannot, a);
    return nullptr;
  }
  return reader;
}

// Writes every entry of the archive `source` below `root`. The archive's
// list of entries is let go before the plan is made.
bool Stage(const fs::path& source, const std::string& decryptCode, const fs::path& root,
           const std::atomic<bool>* stop, std::string& why) {
  const Utf8NameScope utf8Names;
  const Reader reader = OpenArchive(source, decryptCode, why);
  return reader && StageAll(reader.get(), root, stop, why);
}

bool Extract(const std::string& archivePath, const std::string& destination, const std::string& decryptCode,
             const std::string& installFolder, const std::atomic<bool>* stop, std::string& why) {
  const fs::path source = FullPath(archivePath);
  const fs::path target = FullPath(destination);
  const fs::path root = installFolder.empty() ? target : FullPath(installFolder);
  if (source.empty() || target.empty() || root.empty()) return Fail(why, "a path is empty");
  // The install folder is the root whether or not it ends with a
  // separator: a destination beside it is refused, never written.
  const std::optional<InstallDestination> where = ResolveDestination(root, target, why);
  if (!where) return false;
  // A folder the user may not write to is found out here, before anything
  // is extracted, and named with the way out.
  std::unique_ptr<StagingFolder> staging;
  try {
    staging = std::make_unique<StagingFolder>(where->base);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::permission_denied && error.code() != std::errc::read_only_file_system)
      throw;
    return Fail(why,
                "the folder " + Quoted(PathText(where->base)) + " cannot be written: " + kWriteRightsAdvice);
  }
  if (!Stage(source, decryptCode, staging->Entries(), stop, why)) return false;
  return CommitStagedTree(*staging, *where, why);
}

}  // namespace

bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode, const std::string& installFolder, std::string* reason,
                    const std::atomic<bool>* stop) {
  std::string why;
  bool extracted = false;
  try {
    extracted = Extract(archivePath, destination, decryptCode, installFolder, stop, why);
  } catch (const std::exception& error) {
    // Out of memory or a staging folder that cannot be made: the answer is
    // false, as for every other failure, and nothing has been moved.
    why = std::string("the extraction could not begin: ") + error.what();
  }
  if (reason != nullptr) *reason = extracted ? std::string() : std::move(why);
  return extracted;
}

std::vector<std::string> RecoverInterruptedExtractions(const std::string& installFolder) {
  const fs::path root = FullPath(installFolder);
  if (root.empty()) return {};
  return RecoverInstallFolder(root);
}
