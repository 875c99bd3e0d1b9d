#include "workfolder/work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/native_path.h"

std::string WorkFolderProblem(const std::string& folder) {
  std::string path = NativePath(folder);
  // lstat of "Files/" would look through a link named Files.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::error_code ignored;
  const std::string shown = std::filesystem::absolute(path, ignored).string();
  const std::string start = "The work folder \"" + shown + "\" ";
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return start + "cannot be used: " + std::strerror(errno);
  if (S_ISLNK(status.st_mode)) {
    return start +
           "is a symbolic link, so downloads would land wherever it points and the files there would be "
           "deleted. Remove the link (rm \"" +
           shown + "\"); the program makes the folder again.";
  }
  if (!S_ISDIR(status.st_mode)) {
    return start + "is not a folder. Remove it (rm \"" + shown + "\"); the program makes the folder again.";
  }
  if (status.st_uid != ::geteuid()) {
    return start + "belongs to another user (user id " + std::to_string(status.st_uid) +
           "), who could change the downloads before they are installed. Remove it (rm -r \"" + shown +
           "\") or run the program as its owner.";
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return start +
           "can be written by every user, who could change the downloads before they are installed. Make it "
           "yours alone with: chmod o-w \"" +
           shown + "\"";
  }
  return "";
}
