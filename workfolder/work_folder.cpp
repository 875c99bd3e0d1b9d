#include "workfolder/work_folder.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/file_identity.h"
#include "common/native_path.h"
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

// A marker holds one short line; anything longer is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 256;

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

// Throws the refusal of `folder` when it holds a file of somebody else's.
void RefuseForeignFiles(const fs::path& folder) {
  const std::string foreign = ForeignFile(folder);
  if (foreign.empty()) return;
  throw std::runtime_error("The folder \"" + ShownFolder(folder) + "\" was not made by Tarvik and holds \"" +
                           foreign +
                           "\"; nothing was deleted. Start Tarvik in a folder of its own, or move "
                           "the files out of that folder");
}

// Why the marker `marker` cannot be used, with the fix.
std::string MarkerRefusal(const fs::path& marker, FileLock::Unfit unfit, const std::string& why) {
  const std::string shown = "\"" + ShownFolder(marker) + "\"";
  const std::string start = "The work folder's marker " + shown;
  const std::string fix = "; nothing was deleted. Delete " + shown + " and start again";
  switch (unfit) {
    case FileLock::Unfit::Link:
      return start + " is a link, not the file Tarvik makes" + fix;
    case FileLock::Unfit::NotAFile:
      return start + " is not a regular file" + fix;
    case FileLock::Unfit::OtherOwner:
      return start + " belongs to another user (" + why + "), who could keep every run out" + fix;
    case FileLock::Unfit::OtherNames:
      return start + " is a hard link: its file has another name too, which writing the marker would change" +
             fix + " (the other name keeps the file)";
    default:
      return "The work folder \"" + ShownFolder(marker.parent_path()) + "\" cannot be locked: " + why;
  }
}

}  // namespace

void CreateWorkFolder() {
  std::error_code ignored;
  if (fs::is_directory(NativePath(kWorkFolderName), ignored)) return;
  // Made here, so it is the program's own: the claim writes the marker that
  // says so, and lets go at once.
  if (!fs::create_directory(NativePath(std::string(".\\") + kWorkFolderName), ignored)) return;
  try {
    std::unique_ptr<FileLock> marked;
    ClaimWorkFolder(NativePath(kWorkFolderName), marked);
  } catch (const std::exception&) {
  }
}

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
  std::string why;
  const std::string identity = FileIdentity(folder, why);
  if (identity.empty()) {
    throw std::runtime_error("The work folder \"" + ShownFolder(folder) + "\" cannot be read: " + why);
  }
  // What the marker says of the folder it was made in.
  const std::string marking = "Tarvik work folder, " + identity + "\n";
  const fs::path marker = folder / kWorkFolderMarker;
  std::unique_ptr<FileLock> held;
  FileLock::Unfit unfit = FileLock::Unfit::None;
  FileLock::Answer answer = FileLock::TryLockOwnFile(marker, false, held, unfit, why);
  if (unfit == FileLock::Unfit::Missing) {
    // Never a marker, not even an empty one, in a folder of somebody else's.
    RefuseForeignFiles(folder);
    answer = FileLock::TryLockOwnFile(marker, true, held, unfit, why);
  }
  if (answer == FileLock::Answer::Failed) throw std::runtime_error(MarkerRefusal(marker, unfit, why));
  if (answer == FileLock::Answer::Busy) return answer;
  // A marker that does not name this folder proves nothing: it was copied or
  // planted here, or made before markers named their folder.
  if (held->Content(kMaxMarkerBytes) != marking) {
    RefuseForeignFiles(folder);
    if (!held->Replace(marking, why)) {
      throw std::runtime_error("The work folder's marker \"" + ShownFolder(marker) +
                               "\" cannot be written: " + why + ". Delete it and start again");
    }
  }
  lock = std::move(held);
  return answer;
}

std::string BusyText(const fs::path& folder) {
  std::string text = "another upgrade is running in " + ShownFolder(folder);
  const std::optional<FileLock::Holder> holder = FileLock::HolderOf(folder / kWorkFolderMarker);
  if (!holder) return text;
  text += " (process " + std::to_string(holder->Process);
  if (!holder->Program.empty()) text += ", " + holder->Program;
  if (!holder->User.empty()) text += ", user " + holder->User;
  return text + ")";
}
