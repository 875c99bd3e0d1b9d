#include "extract/zips.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/native_path.h"
#include "extract/install_tree.h"
#include "extract/zip_staging.h"

namespace fs = std::filesystem;

namespace {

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

bool Extract(const std::string& archivePath, const std::string& destination, const std::string& decryptCode,
             const std::string& installFolder, std::string& why) {
  const fs::path source = FullPath(archivePath);
  const fs::path target = FullPath(destination);
  fs::path root = installFolder.empty() ? target : FullPath(installFolder);
  if (source.empty() || target.empty() || root.empty()) return Fail(why, "a path is empty");
  // An install folder without its trailing separator runs into the line's
  // folder ("/opt/App" + "Bin\"): the folder that holds the join is the root.
  if (!IsAtOrBelow(target, root)) root = root.parent_path();
  const std::optional<InstallDestination> where = ResolveDestination(root, target, why);
  if (!where) return false;
  const StagingFolder staging(where->ExistingFolder());
  if (!StageArchive(source, decryptCode, staging.Entries(), why)) return false;
  return CommitStagedTree(staging, *where, why);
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
