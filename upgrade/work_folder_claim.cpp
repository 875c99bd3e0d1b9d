#include "upgrade/work_folder_claim.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/text.h"

namespace fs = std::filesystem;

namespace {

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() &&
         EqualIgnoringAsciiCase(name.substr(name.size() - suffix.size()), suffix);
}

// The names a run leaves in the work folder: the catalog, its signature, the
// transfer's temporary file and the archives (with the signatures that once
// came beside them).
bool IsOurName(std::string_view name) {
  return name == "Catalog.csv" || name == "Tmp000.zzz" || EndsWithIgnoringCase(name, ".zip") ||
         EndsWithIgnoringCase(name, ".minisig");
}

// The first file of `folder` that the clearing would delete but that no run
// of ours put there; empty when there is none.
std::string ForeignFile(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (IsClearedFromWorkFolder(*it) && !IsOurName(name)) return name;
  }
  if (error) {
    throw std::runtime_error("The work folder \"" + ShownFolder(folder) +
                             "\" cannot be read: " + error.message());
  }
  return "";
}

}  // namespace

std::string ShownFolder(const fs::path& folder) {
  std::error_code error;
  const fs::path full = fs::absolute(folder, error);
  return (error ? folder : full.lexically_normal()).string();
}

bool IsClearedFromWorkFolder(const fs::directory_entry& entry) {
  if (entry.path().filename().string().starts_with('.')) return false;
  std::error_code error;
  const fs::file_status kind = entry.symlink_status(error);
  if (error || fs::is_directory(kind)) return false;
  return (kind.permissions() & fs::perms::owner_write) != fs::perms::none;
}

FileLock::Answer ClaimWorkFolder(const fs::path& folder, std::unique_ptr<FileLock>& lock) {
  std::error_code error;
  // Made by another run at the same moment is as good as made here.
  fs::create_directory(folder, error);
  if (error && !fs::is_directory(folder)) {
    throw std::runtime_error("The work folder \"" + ShownFolder(folder) +
                             "\" cannot be made: " + error.message());
  }
  const fs::path marker = folder / kWorkFolderMarker;
  if (!fs::exists(fs::symlink_status(marker, error))) {
    const std::string foreign = ForeignFile(folder);
    if (!foreign.empty()) {
      throw std::runtime_error("The folder \"" + ShownFolder(folder) +
                               "\" was not made by Tarvik and holds \"" + foreign +
                               "\"; nothing was deleted. Start Tarvik in a folder of its own, or move "
                               "the files out of that folder");
    }
  }
  std::string why;
  const FileLock::Answer answer = FileLock::TryLock(marker, lock, why);
  if (answer == FileLock::Answer::Failed) {
    throw std::runtime_error("The work folder \"" + ShownFolder(folder) + "\" cannot be locked: " + why);
  }
  return answer;
}
