#include "services/zips.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/native_path.h"
#include "services/zip_name_locale.h"
#include "services/zip_names.h"

namespace fs = std::filesystem;

namespace {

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
  fs::path full = fs::absolute(fs::path(NativePath(path)), error).lexically_normal();
  if (error) return {};
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

bool IsReadOnly(const fs::file_status& status) {
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// A folder of our own beside the destination's files, on the same file
// system, that the entries are written to before any of them is moved into
// place. Removed with everything left in it when the extraction ends.
class StagingFolder {
 public:
  // Creates the folder in `parent` (an existing folder). Throws
  // std::system_error when it cannot.
  explicit StagingFolder(const fs::path& parent) {
    // Canonical, so that the symbolic-link guard of the disk writer sees
    // no link on the way to the staging folder itself.
    const fs::path base = fs::canonical(parent);
    std::random_device seed;
    std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
    std::error_code error;
    for (int attempt = 0; attempt < 16 && root_.empty() && !error; ++attempt) {
      fs::path candidate = base / (".tarvik-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) root_ = std::move(candidate);
    }
    if (!root_.empty() && fs::create_directory(Entries(), error) && fs::create_directory(Replaced(), error)) {
      return;
    }
    if (!root_.empty()) fs::remove_all(root_, error);
    throw std::system_error(error ? error : std::make_error_code(std::errc::file_exists), "staging folder");
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The tree of extracted entries, laid out as they go below the destination.
  fs::path Entries() const { return root_ / "e"; }
  // Where the files that the entries replace wait until the end.
  fs::path Replaced() const { return root_ / "r"; }

 private:
  fs::path root_;
};

// One step of moving the staged tree into the destination, with what it
// takes to undo it.
struct Move {
  enum class Kind { CreateFolder, Add, Replace };
  Kind kind;
  fs::path staged;    // the entry in the staging tree (Add, Replace)
  fs::path target;    // its place below the destination
  fs::path replaced;  // where the file it replaces waits (Replace)
};

// Plans the moves that bring the staged folder `staged` into the existing
// folder `target`: whatever is missing there moves over whole, folders
// present on both sides are merged, files are replaced. False when
// something is in the way that must not be replaced: a read-only file, a
// folder where a file goes, or a file or symbolic link where a folder goes
// (an entry is never written through a link).
bool PlanMerge(const fs::path& staged, const fs::path& target, const fs::path& replacedFolder,
               std::vector<Move>& plan) {
  std::error_code error;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(staged, error), end; !error && it != end; it.increment(error)) {
    children.push_back(*it);
  }
  if (error) return false;
  // In name order, so that the moves happen in the same order every time.
  std::sort(children.begin(), children.end());
  for (const fs::directory_entry& child : children) {
    const fs::path& from = child.path();
    const fs::path to = target / from.filename();
    const fs::file_status there = fs::symlink_status(to, error);
    if (error && error != std::errc::no_such_file_or_directory) return false;
    if (!fs::exists(there)) {
      plan.push_back({Move::Kind::Add, from, to, {}});
      continue;
    }
    const bool stagedFolder = fs::is_directory(child.symlink_status(error));
    if (error) return false;
    if (stagedFolder != fs::is_directory(there)) return false;
    if (stagedFolder) {
      if (!PlanMerge(from, to, replacedFolder, plan)) return false;
      continue;
    }
    if (fs::is_regular_file(there) && IsReadOnly(there)) return false;
    plan.push_back({Move::Kind::Replace, from, to, replacedFolder / std::to_string(plan.size())});
  }
  return true;
}

// Plans bringing the staged tree to `destination`, creating the folders of
// the destination path that are missing (outermost first).
bool PlanCommit(const StagingFolder& staging, const fs::path& destination, std::vector<Move>& plan) {
  std::error_code error;
  const fs::file_status status = fs::status(destination, error);
  if (fs::is_directory(status)) return PlanMerge(staging.Entries(), destination, staging.Replaced(), plan);
  if (fs::exists(status)) return false;
  std::vector<fs::path> missing;
  for (fs::path folder = destination.parent_path(); !fs::exists(folder, error);
       folder = folder.parent_path()) {
    if (error && error != std::errc::no_such_file_or_directory) return false;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    plan.push_back({Move::Kind::CreateFolder, {}, *it, {}});
  }
  plan.push_back({Move::Kind::Add, staging.Entries(), destination, {}});
  return true;
}

bool Apply(const Move& move) {
  std::error_code error;
  switch (move.kind) {
    case Move::Kind::CreateFolder:
      return fs::create_directory(move.target, error);
    case Move::Kind::Add:
      fs::rename(move.staged, move.target, error);
      return !error;
    case Move::Kind::Replace:
      // A hard link keeps the old file for the undo while the rename puts
      // the new one in place in one step; where links are not supported
      // the old file is moved aside first.
      fs::create_hard_link(move.target, move.replaced, error);
      if (error) {
        fs::rename(move.target, move.replaced, error);
        if (error) return false;
      }
      fs::rename(move.staged, move.target, error);
      return !error;
  }
  return false;
}

void Undo(const Move& move) {
  std::error_code error;
  switch (move.kind) {
    case Move::Kind::CreateFolder:
      fs::remove(move.target, error);
      break;
    case Move::Kind::Add:
      fs::rename(move.target, move.staged, error);
      break;
    case Move::Kind::Replace:
      fs::rename(move.replaced, move.target, error);
      break;
  }
}

// Carries out `plan`; when a step fails, undoes the steps before it, newest
// first, so that the destination is as it was.
bool Commit(const std::vector<Move>& plan) {
  for (std::size_t done = 0; done < plan.size(); ++done) {
    if (Apply(plan[done])) continue;
    // A failed Replace may have set the old file aside already.
    if (plan[done].kind == Move::Kind::Replace) Undo(plan[done]);
    while (done > 0) Undo(plan[--done]);
    return false;
  }
  return true;
}

bool CopyData(archive* reader, archive* disk) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    // A CRC mismatch or a wrong traditional password is only a warning here.
    if (status != ARCHIVE_OK) return false;
    if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK) return false;
  }
}

// Writes one entry below `root`. False for an entry that is not a file, a
// folder or a symbolic link that stays inside, for a name that leaves the
// destination, and for any read or write failure.
bool StageEntry(archive* reader, archive* disk, archive_entry* entry, const fs::path& root) {
  const char* stored = archive_entry_pathname(entry);
  if (stored == nullptr) return false;
  const std::optional<std::string> name = EntryPathBelowDestination(stored);
  if (!name) return false;
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr) return false;
  if (type == AE_IFDIR) {
    if (name->empty()) return true;  // the destination itself
    // The staged folders must stay ours to move and remove.
    archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
  } else if (type == AE_IFLNK) {
    // The target of an encrypted link is read as stored, still encrypted.
    if (archive_entry_is_data_encrypted(entry)) return false;
    const char* target = archive_entry_symlink(entry);
    if (name->empty() || target == nullptr || !LinkStaysBelowDestination(*name, target)) return false;
  } else if (type != AE_IFREG || name->empty()) {
    return false;
  }
  archive_entry_copy_pathname(entry, (root / *name).c_str());
  if (archive_write_header(disk, entry) != ARCHIVE_OK) return false;
  if (type == AE_IFREG && !CopyData(reader, disk)) return false;
  return archive_write_finish_entry(disk) == ARCHIVE_OK;
}

bool StageAll(archive* reader, const fs::path& root) {
  DiskWriter disk(archive_write_disk_new());
  if (!disk) return false;
  // The names are checked before they are joined to the staging folder;
  // the disk writer still refuses ".." and writing through a link.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK || !StageEntry(reader, disk.get(), entry, root)) return false;
  }
  // Closing sets the times and modes of the folders.
  return archive_write_close(disk.get()) == ARCHIVE_OK;
}

Reader OpenArchive(const fs::path& path, const std::string& decryptCode) {
  Reader reader(archive_read_new());
  if (!reader) return nullptr;
  archive* a = reader.get();
  // The seekable reader goes by the central directory, the archive's
  // authoritative list of entries.
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return nullptr;
  if (!decryptCode.empty() && archive_read_add_passphrase(a, decryptCode.c_str()) != ARCHIVE_OK) {
    return nullptr;
  }
  if (archive_read_open_filename(a, path.c_str(), kReadBlockSize) != ARCHIVE_OK) return nullptr;
  return reader;
}

// The nearest folder of `path` or above it that exists.
fs::path ExistingFolder(fs::path path) {
  std::error_code error;
  while (!fs::exists(path, error) && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool Extract(const std::string& archivePath, const std::string& destination, const std::string& decryptCode) {
  const fs::path source = FullPath(archivePath);
  const fs::path target = FullPath(destination);
  if (source.empty() || target.empty()) return false;
  const Utf8NameScope utf8Names;
  const Reader reader = OpenArchive(source, decryptCode);
  if (!reader) return false;
  const StagingFolder staging(ExistingFolder(target));
  if (!StageAll(reader.get(), staging.Entries())) return false;
  std::vector<Move> plan;
  return PlanCommit(staging, target, plan) && Commit(plan);
}

}  // namespace

bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode) {
  try {
    return Extract(archivePath, destination, decryptCode);
  } catch (const std::exception&) {
    // Out of memory or a staging folder that cannot be made: the answer is
    // false, as for every other failure, and nothing has been moved.
    return false;
  }
}
