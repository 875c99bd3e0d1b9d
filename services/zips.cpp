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
#include <utility>
#include <vector>

#include "common/file_name.h"
#include "common/native_path.h"
#include "services/folder_names.h"
#include "services/zip_name_locale.h"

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

// Records why the extraction fails, for the caller's message; answers false.
bool Fail(std::string& why, std::string reason) {
  why = std::move(reason);
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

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

// True when `path` is `root` or below it, going by the names alone (so
// real paths are given where links matter).
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// `path` + "/" + `name`, for the relative paths of the plan.
std::string Joined(std::string_view path, std::string_view name) {
  std::string joined(path);
  if (!joined.empty()) joined += '/';
  joined += name;
  return joined;
}

// Where the entries go. `base` is the real path of the install folder (or,
// while that is missing, of its nearest existing parent); the entries merge
// into `existing` below it, after the folders `missing` below that, outermost
// first, have been made.
struct Destination {
  fs::path base;
  std::string existing;
  std::vector<std::string> missing;
};

// Follows the destination `target` from the install folder `root` (both
// full paths, `target` at or below `root`) part by part: each part is
// matched without regard to letter case where the exact name is missing,
// and a symbolic link is followed only when it resolves, through whatever
// chain, inside the install folder. No value when a part is a file, a link
// leads outside or nowhere, or something cannot be read.
std::optional<Destination> ResolveDestination(const fs::path& root, const fs::path& target,
                                              std::string& why) {
  const auto refuse = [&why](std::string reason) {
    why = std::move(reason);
    return std::nullopt;
  };
  if (!IsAtOrBelow(target, root))
    return refuse("the folder " + Quoted(target.string()) + " is outside the install folder");
  const fs::path below = target.lexically_relative(root);
  std::error_code error;
  Destination where;
  const fs::file_status rootStatus = fs::status(root, error);
  if (!fs::exists(rootStatus)) {
    // Nothing below a missing install folder exists yet: every folder from
    // its nearest existing parent down is made.
    fs::path existing = root.parent_path();
    std::vector<std::string> above{root.filename().string()};
    for (; !fs::exists(existing, error) && existing.has_relative_path(); existing = existing.parent_path()) {
      above.push_back(existing.filename().string());
    }
    where.base = fs::canonical(existing, error);
    if (error || !fs::is_directory(where.base))
      return refuse("the folder " + Quoted(existing.string()) + " cannot be used");
    where.missing.assign(above.rbegin(), above.rend());
    for (const fs::path& part : below) {
      if (part != ".") where.missing.push_back(part.string());
    }
    return where;
  }
  if (!fs::is_directory(rootStatus))
    return refuse("the install folder " + Quoted(root.string()) + " is not a folder");
  where.base = fs::canonical(root, error);
  if (error) return refuse("the install folder " + Quoted(root.string()) + " cannot be used");
  fs::path current = where.base;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    if (!where.missing.empty()) {
      where.missing.push_back(part.string());
      continue;
    }
    const std::optional<std::string> name = FolderNames(current).Match(part.string());
    const fs::path next = current / (name ? *name : part.string());
    const fs::file_status status = fs::symlink_status(next, error);
    if (!fs::exists(status)) {
      where.missing.push_back(part.string());
    } else if (fs::is_symlink(status)) {
      current = fs::canonical(next, error);
      if (error || !IsAtOrBelow(current, where.base) || !fs::is_directory(current)) {
        return refuse("the link " + Quoted(next.string()) +
                      " does not lead to a folder inside the install folder");
      }
      where.existing = current.lexically_relative(where.base).generic_string();
      if (where.existing == ".") where.existing.clear();
    } else if (fs::is_directory(status)) {
      current = next;
      where.existing = Joined(where.existing, next.filename().string());
    } else {
      return refuse(Quoted(next.string()) + " is a file where a folder is needed");
    }
  }
  return where;
}

// The steps that bring the staged tree into the destination, each with
// what it takes to undo it. Paths are kept relative (the staged one to the
// staging tree, the target to the destination's base) in one buffer, so
// that a plan for a hundred thousand entries stays a few MiB.
class Plan {
 public:
  enum class Kind : std::uint8_t { CreateFolder, Add, Replace };

  explicit Plan(fs::path base) : base_(std::move(base)) {}

  void Push(Kind kind, std::string_view staged, std::string_view target) {
    Step step{kind, text_.size(), staged.size(), text_.size(), target.size()};
    text_ += staged;
    if (target != staged) {
      step.targetAt = text_.size();
      text_ += target;
    }
    steps_.push_back(step);
  }

  std::size_t Size() const { return steps_.size(); }
  Kind KindOf(std::size_t i) const { return steps_[i].kind; }
  fs::path Staged(std::size_t i, const StagingFolder& staging) const {
    const Step& step = steps_[i];
    return Below(staging.Entries(), std::string_view(text_).substr(step.stagedAt, step.stagedSize));
  }
  fs::path Target(std::size_t i) const {
    const Step& step = steps_[i];
    return Below(base_, std::string_view(text_).substr(step.targetAt, step.targetSize));
  }
  // Where the file that step `i` replaces waits until the end.
  static fs::path Replaced(std::size_t i, const StagingFolder& staging) {
    return staging.Replaced() / std::to_string(i);
  }

 private:
  struct Step {
    Kind kind;
    std::size_t stagedAt, stagedSize;
    std::size_t targetAt, targetSize;
  };
  static fs::path Below(const fs::path& folder, std::string_view relative) {
    return relative.empty() ? folder : folder / relative;
  }

  fs::path base_;
  std::string text_;
  std::vector<Step> steps_;
};

// The names in a staged folder, in name order (so that the moves happen in
// the same order every time), each with whether it is a folder.
std::optional<std::vector<std::pair<std::string, bool>>> StagedChildren(const fs::path& folder) {
  std::vector<std::pair<std::string, bool>> children;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const bool isFolder = it->is_directory(error);
    if (error) return std::nullopt;
    children.emplace_back(it->path().filename().string(), isFolder);
  }
  if (error) return std::nullopt;
  std::sort(children.begin(), children.end());
  return children;
}

// Plans the moves that bring the staged folder `staged` into the existing
// folder `target` (`targetPath` below the plan's base): whatever is missing
// there moves over whole, folders present on both sides are merged, files
// are replaced. An existing name that differs only in letter case is the
// one written to; an existing symbolic link is followed when it resolves
// inside the install folder `base`. False when something is in the way
// that must not be replaced: a read-only file, a folder where a file goes,
// a file where a folder goes, or a link that leads outside or nowhere.
bool PlanMerge(const StagingFolder& staging, const std::string& staged, const fs::path& base,
               const std::string& targetPath, Plan& plan, std::string& why) {
  const auto children = StagedChildren(staged.empty() ? staging.Entries() : staging.Entries() / staged);
  if (!children) return Fail(why, "the extracted files cannot be listed");
  const fs::path target = targetPath.empty() ? base : base / targetPath;
  FolderNames existing(target);
  std::error_code error;
  for (const auto& [name, stagedFolder] : *children) {
    const std::string from = Joined(staged, name);
    const std::string matched = existing.Match(name).value_or(name);
    std::string to = Joined(targetPath, matched);
    fs::path there = target / matched;
    const std::string shown = Quoted((target / matched).string());
    fs::file_status status = fs::symlink_status(there, error);
    if (error && error != std::errc::no_such_file_or_directory)
      return Fail(why, shown + " cannot be examined");
    if (fs::is_symlink(status)) {
      there = fs::canonical(there, error);
      if (error || !IsAtOrBelow(there, base)) {
        return Fail(why, "the link " + shown + " does not lead to a place inside the install folder");
      }
      to = there.lexically_relative(base).generic_string();
      if (to == ".") to.clear();
      status = fs::symlink_status(there, error);
      if (error) return Fail(why, shown + " cannot be examined");
    }
    if (!fs::exists(status)) {
      plan.Push(Plan::Kind::Add, from, to);
      continue;
    }
    if (stagedFolder != fs::is_directory(status)) {
      return Fail(why, shown + (stagedFolder ? " is a file where the archive has a folder"
                                             : " is a folder where the archive has a file"));
    }
    if (stagedFolder) {
      if (!PlanMerge(staging, from, base, to, plan, why)) return false;
      continue;
    }
    if (fs::is_regular_file(status) && IsReadOnly(status)) return Fail(why, shown + " is read-only");
    plan.Push(Plan::Kind::Replace, from, to);
  }
  return true;
}

// Plans bringing the staged tree to the destination `where`.
bool PlanCommit(const StagingFolder& staging, const Destination& where, Plan& plan, std::string& why) {
  if (where.missing.empty()) return PlanMerge(staging, "", where.base, where.existing, plan, why);
  std::string folder = where.existing;
  for (std::size_t i = 0; i + 1 < where.missing.size(); ++i) {
    folder = Joined(folder, where.missing[i]);
    plan.Push(Plan::Kind::CreateFolder, "", folder);
  }
  plan.Push(Plan::Kind::Add, "", Joined(folder, where.missing.back()));
  return true;
}

// Carries out step `i`; on failure `error` holds the system's reason.
bool Apply(const Plan& plan, std::size_t i, const StagingFolder& staging, std::error_code& error) {
  const fs::path target = plan.Target(i);
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      return fs::create_directory(target, error);
    case Plan::Kind::Add:
      fs::rename(plan.Staged(i, staging), target, error);
      return !error;
    case Plan::Kind::Replace: {
      // A hard link keeps the old file for the undo while the rename puts
      // the new one in place in one step; where links are not supported
      // the old file is moved aside first.
      const fs::path replaced = Plan::Replaced(i, staging);
      fs::create_hard_link(target, replaced, error);
      if (error) {
        fs::rename(target, replaced, error);
        if (error) return false;
      }
      fs::rename(plan.Staged(i, staging), target, error);
      return !error;
    }
  }
  return false;
}

void Undo(const Plan& plan, std::size_t i, const StagingFolder& staging) {
  std::error_code error;
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      fs::remove(plan.Target(i), error);
      break;
    case Plan::Kind::Add:
      fs::rename(plan.Target(i), plan.Staged(i, staging), error);
      break;
    case Plan::Kind::Replace:
      fs::rename(Plan::Replaced(i, staging), plan.Target(i), error);
      break;
  }
}

// Carries out `plan`; when a step fails, undoes the steps before it, newest
// first, so that the destination is as it was.
bool Commit(const Plan& plan, const StagingFolder& staging, std::string& why) {
  for (std::size_t done = 0; done < plan.Size(); ++done) {
    std::error_code error;
    if (Apply(plan, done, staging, error)) continue;
    why = Quoted(plan.Target(done).string()) + " could not be put in place (" +
          (error ? error.message() : std::string("unknown reason")) + "); everything was put back";
    // A failed Replace may have set the old file aside already.
    if (plan.KindOf(done) == Plan::Kind::Replace) Undo(plan, done, staging);
    while (done > 0) Undo(plan, --done, staging);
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

// Writes one entry below `root`. False for an entry that is not a file or
// a folder (links included: the Windows software this program installs
// never needs one, and a link in one archive is the way out for the next),
// for a name that leaves the destination, and for any read or write failure.
bool StageEntry(archive* reader, archive* disk, archive_entry* entry, const fs::path& root,
                std::string& why) {
  const char* storedName = EntryName(entry);
  if (storedName == nullptr) return Fail(why, "an entry of the archive has no name");
  // A copy: setting the entry's path below frees the stored one.
  const std::string stored = storedName;
  const std::optional<std::string> name = PathBelow(stored);
  if (!name) return Fail(why, "the entry " + Quoted(stored) + " would be written outside the install folder");
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr)
    return Fail(why, "the archive holds a hard link, " + Quoted(stored));
  if (type == AE_IFDIR) {
    if (name->empty()) return true;  // the destination itself
    // The staged folders must stay ours to move and remove.
    archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
  } else if (type == AE_IFLNK) {
    return Fail(why, "the archive holds a symbolic link, " + Quoted(stored));
  } else if (type != AE_IFREG || name->empty()) {
    return Fail(why, "the archive holds a special file, " + Quoted(stored));
  }
  SetEntryPath(entry, root, *name);
  const auto diskError = [&] {
    const char* text = archive_error_string(disk);
    return Fail(
        why, "cannot write " + Quoted(stored) + (text != nullptr ? std::string(": ") + text : std::string()));
  };
  if (archive_write_header(disk, entry) != ARCHIVE_OK) return diskError();
  if (type == AE_IFREG && !CopyData(reader, disk)) {
    const char* readText = archive_error_string(reader);
    if (readText == nullptr) return diskError();
    return Fail(why, "the entry " + Quoted(stored) + " is damaged or cannot be decrypted: " + readText);
  }
  return archive_write_finish_entry(disk) == ARCHIVE_OK || diskError();
}

bool StageAll(archive* reader, const fs::path& root, std::string& why) {
  DiskWriter disk(archive_write_disk_new());
  if (!disk) return Fail(why, "out of memory");
  // The names are checked before they are joined to the staging folder;
  // the disk writer still refuses ".." and writing through a link.
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      const char* text = archive_error_string(reader);
      return Fail(why,
                  std::string("the archive is damaged") + (text != nullptr ? std::string(": ") + text : ""));
    }
    if (!StageEntry(reader, disk.get(), entry, root, why)) return false;
  }
  // Closing sets the times and modes of the folders.
  return archive_write_close(disk.get()) == ARCHIVE_OK ||
         Fail(why, "the extracted folders cannot be finished");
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
  if (archive_read_open_filename(a, path.string().c_str(), kReadBlockSize) != ARCHIVE_OK) return nullptr;
  return reader;
}

// Writes every entry of the archive `source` below `root`. The archive's
// list of entries is let go before the plan is made.
bool Stage(const fs::path& source, const std::string& decryptCode, const fs::path& root, std::string& why) {
  const Utf8NameScope utf8Names;
  const Reader reader = OpenArchive(source, decryptCode);
  if (!reader)
    return Fail(why, "the archive " + Quoted(source.string()) + " cannot be opened as a zip archive");
  return StageAll(reader.get(), root, why);
}

bool Extract(const std::string& archivePath, const std::string& destination, const std::string& decryptCode,
             const std::string& installFolder, std::string& why) {
  const fs::path source = FullPath(archivePath);
  const fs::path target = FullPath(destination);
  fs::path root = installFolder.empty() ? target : FullPath(installFolder);
  if (source.empty() || target.empty() || root.empty()) return Fail(why, "a path is empty");
  // An install folder without its trailing separator runs into the line's
  // folder ("/opt/App" + "Bin\"): the folder that holds the join is the root.
  if (!IsAtOrBelow(target, root)) root = root.parent_path();
  const std::optional<Destination> where = ResolveDestination(root, target, why);
  if (!where) return false;
  const StagingFolder staging(where->existing.empty() ? where->base : where->base / where->existing);
  if (!Stage(source, decryptCode, staging.Entries(), why)) return false;
  Plan plan(where->base);
  return PlanCommit(staging, *where, plan, why) && Commit(plan, staging, why);
}

}  // namespace

bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode, const std::string& installFolder, std::string* reason) {
  std::string why;
  bool extracted = false;
  try {
    extracted = Extract(archivePath, destination, decryptCode, installFolder, why);
  } catch (const std::exception& error) {
    // Out of memory or a staging folder that cannot be made: the answer is
    // false, as for every other failure, and nothing has been moved.
    why = std::string("the extraction could not begin: ") + error.what();
  }
  if (reason != nullptr) *reason = extracted ? std::string() : std::move(why);
  return extracted;
}
