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

// Records why the extraction fails, for the caller's message; answers false.
bool Fail(std::string& why, std::string reason) {
  why = std::move(reason);
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The three paths of an extraction made full; false, with `why` set, when
// one cannot be.
bool FullPaths(const std::string& archivePath, const std::string& destination,
               const std::string& installFolder, fs::path& source, fs::path& target, fs::path& root,
               std::string& why) {
  source = FullPath(archivePath);
  target = FullPath(destination);
  root = installFolder.empty() ? target : FullPath(installFolder);
  return !(source.empty() || target.empty() || root.empty()) || Fail(why, "a path is empty");
}

// Writes the entries of `source` to a new staging folder in `where`'s base.
// Nothing, with `why` saying so, when the folder cannot be made or an entry
// cannot be staged.
std::unique_ptr<StagingFolder> Stage(const fs::path& source, const std::string& decryptCode,
                                     const InstallDestination& where, const std::atomic<bool>* stop,
                                     std::string& why) {
  // A folder the user may not write to is found out here, before anything
  // is extracted, and named with the way out.
  std::unique_ptr<StagingFolder> staging;
  try {
    staging = std::make_unique<StagingFolder>(where.base);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::permission_denied && error.code() != std::errc::read_only_file_system)
      throw;
    Fail(why, "the folder " + Quoted(PathText(where.base)) + " cannot be written: " + kWriteRightsAdvice);
    return nullptr;
  }
  if (!StageArchive(source, decryptCode, staging->Entries(), stop, why)) return nullptr;
  return staging;
}

bool Extract(const std::string& archivePath, const std::string& destination, const std::string& decryptCode,
             const std::string& installFolder, const std::atomic<bool>* stop, std::string& why) {
  fs::path source, target, root;
  if (!FullPaths(archivePath, destination, installFolder, source, target, root, why)) return false;
  // The install folder is the root whether or not it ends with a
  // separator: a destination beside it is refused, never written.
  const std::optional<InstallDestination> where = ResolveDestination(root, target, why);
  if (!where) return false;
  const std::unique_ptr<StagingFolder> staging = Stage(source, decryptCode, *where, stop, why);
  return staging && CommitStagedTree(*staging, *where, why);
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
    extracted = Extract(archivePath, destination, decryptCode, installFolder, stop, why);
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
    fs::path source, target, root;
    if (!FullPaths(archivePath, destination, installFolder, source, target, root, why_)) return;
    const std::optional<InstallDestination> where = ResolveDestination(root, target, why_);
    if (!where) return;
    staging_ = Stage(source, "", *where, stop, why_);
    if (!staging_) return;
    base_ = where->base;
    // Flushed here, while an earlier archive is put in place, so that the
    // commit flushes only its journal. A failure is the commit's to report,
    // as it then flushes again.
    std::error_code ignored;
    staging_->FlushEntries(ignored);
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
    fs::path source, target, root;
    std::optional<InstallDestination> where;
    // Without a staging folder the staging failed, for the reason kept.
    if (staging_ && stop_ != nullptr && stop_->load()) {
      why = "the upgrade was stopped before the archive was put in place";
    } else if (staging_ && FullPaths(archivePath_, destination_, installFolder_, source, target, root, why) &&
               (where = ResolveDestination(root, target, why))) {
      // Staged on another base (the install folder was missing then and an
      // earlier archive has made it): staged again where the entries go.
      extracted = where->base == base_ ? CommitStagedTree(*staging_, *where, why)
                                       : Extract(archivePath_, destination_, "", installFolder_, stop_, why);
    }
  } catch (const std::exception& error) {
    why = NotBegun(error);
  }
  staging_.reset();
  if (reason != nullptr) *reason = extracted ? std::string() : std::move(why);
  return extracted;
}

std::vector<std::string> RecoverInterruptedExtractions(const std::string& installFolder, RecoveryMode mode) {
  const fs::path root = FullPath(installFolder);
  if (root.empty()) return {};
  return RecoverInstallFolder(root, {}, mode);
}
