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
  if (!StageArchive(source, decryptCode, staging->Entries(), stop, why)) return false;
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
