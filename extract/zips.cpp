#include "extract/zips.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/native_path.h"
#include "common/result.h"
#include "extract/install_tree.h"
#include "extract/zip_staging.h"

namespace fs = std::filesystem;

namespace {

// What a user who may not change the install folder can do about it.
#ifdef _WIN32
constexpr char kWriteRightsAdvice[] = "run Tarvik as an administrator";
#else
constexpr char kWriteRightsAdvice[] = "run Tarvik as a user who may change it";
#endif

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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The three paths of an extraction, made full.
struct FullPaths {
  fs::path Source, Target, Root;
};

// The paths of an extraction made full, or why one cannot be.
Result<FullPaths> MakeFullPaths(const std::string& archivePath, const std::string& destination,
                                const std::string& installFolder) {
  FullPaths paths{FullPath(archivePath), FullPath(destination), {}};
  paths.Root = installFolder.empty() ? paths.Target : FullPath(installFolder);
  if (paths.Source.empty() || paths.Target.empty() || paths.Root.empty()) return Fail("a path is empty");
  return paths;
}

// The entries of `source` written to a new staging folder in `where`'s base,
// or why the folder cannot be made or an entry cannot be staged.
Result<std::unique_ptr<StagingFolder>> Stage(const fs::path& source, const std::string& decryptCode,
                                             const InstallDestination& where, const std::atomic<bool>* stop) {
  // A folder the user may not write to is found out here, before anything
  // is extracted, and named with the way out.
  std::unique_ptr<StagingFolder> staging;
  try {
    staging = std::make_unique<StagingFolder>(where.Base);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::permission_denied && error.code() != std::errc::read_only_file_system)
      throw;
    return Fail("the folder " + Quoted(PathText(where.Base)) + " cannot be written: " + kWriteRightsAdvice,
                error.code());
  }
  if (Result<void> staged = StageArchive(source, decryptCode, staging->Entries(), stop); !staged)
    return staged.failure();
  return staging;
}

Result<void> Extract(const std::string& archivePath, const std::string& destination,
                     const std::string& decryptCode, const std::string& installFolder,
                     const std::atomic<bool>* stop) {
  const Result<FullPaths> paths = MakeFullPaths(archivePath, destination, installFolder);
  if (!paths) return paths.failure();
  // The install folder is the root whether or not it ends with a
  // separator: a destination beside it is refused, never written.
  const Result<InstallDestination> where = ResolveDestination(paths->Root, paths->Target);
  if (!where) return where.failure();
  const Result<std::unique_ptr<StagingFolder>> staging = Stage(paths->Source, decryptCode, *where, stop);
  if (!staging) return staging.failure();
  return CommitStagedTree(**staging, *where);
}

// Why an extraction failed that threw: out of memory or a staging folder
// that cannot be made. Nothing has been moved then.
std::string NotBegun(const std::exception& error) {
  return std::string("the extraction could not begin: ") + error.what();
}

}  // namespace

bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode, const std::string& installFolder, std::string* reason,
                    const std::atomic<bool>* stop) {
  std::string why;
  bool extracted = false;
  try {
    const Result<void> done = Extract(archivePath, destination, decryptCode, installFolder, stop);
    extracted = done.ok();
    why = done.reason();
  } catch (const std::exception& error) {
    why = NotBegun(error);
  }
  if (reason != nullptr) *reason = extracted ? std::string() : std::move(why);
  return extracted;
}

StagedArchive::StagedArchive(const std::string& archivePath, const std::string& destination,
                             const std::string& installFolder, const std::atomic<bool>* stop)
    : archivePath_(archivePath), destination_(destination), installFolder_(installFolder), stop_(stop) {
  try {
    const Result<FullPaths> paths = MakeFullPaths(archivePath, destination, installFolder);
    if (!paths) {
      why_ = paths.reason();
      return;
    }
    const Result<InstallDestination> where = ResolveDestination(paths->Root, paths->Target);
    if (!where) {
      why_ = where.reason();
      return;
    }
    Result<std::unique_ptr<StagingFolder>> staged = Stage(paths->Source, "", *where, stop);
    if (!staged) {
      why_ = staged.reason();
      return;
    }
    staging_ = std::move(*staged);
    base_ = where->Base;
    // Flushed here, while an earlier archive is put in place, so that the
    // commit flushes only its journal. A failure is the commit's to report,
    // as it then flushes again.
    (void)staging_->FlushEntries();
  } catch (const std::exception& error) {
    staging_.reset();
    why_ = NotBegun(error);
  }
}

StagedArchive::~StagedArchive() = default;

bool StagedArchive::Commit(std::string* reason) {
  std::string why = why_;
  bool extracted = false;
  try {
    // Without a staging folder the staging failed, for the reason kept.
    if (staging_ && stop_ != nullptr && stop_->load()) {
      why = "the upgrade was stopped before the archive was put in place";
    } else if (staging_) {
      const Result<void> done = CommitStaged();
      extracted = done.ok();
      why = done.reason();
    }
  } catch (const std::exception& error) {
    why = NotBegun(error);
  }
  staging_.reset();
  if (reason != nullptr) *reason = extracted ? std::string() : std::move(why);
  return extracted;
}

Result<void> StagedArchive::CommitStaged() {
  const Result<FullPaths> paths = MakeFullPaths(archivePath_, destination_, installFolder_);
  if (!paths) return paths.failure();
  const Result<InstallDestination> where = ResolveDestination(paths->Root, paths->Target);
  if (!where) return where.failure();
  // Staged on another base (the install folder was missing then and an
  // earlier archive has made it): staged again where the entries go.
  if (where->Base == base_) return CommitStagedTree(*staging_, *where);
  return Extract(archivePath_, destination_, "", installFolder_, stop_);
}

std::vector<std::string> RecoverInterruptedExtractions(const std::string& installFolder, RecoveryMode mode) {
  const fs::path root = FullPath(installFolder);
  if (root.empty()) return {};
  return RecoverInstallFolder(root, {}, mode);
}
