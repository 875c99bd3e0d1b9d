#include "workfolder/work_folder.h"

#include <windows.h>

#include <filesystem>

#include "common/native_path.h"

// Windows keeps a user's folders private through their access lists; what
// is checked here is that the folder is a folder and not a junction or a
// symbolic link leading somewhere else.
std::string WorkFolderProblem(const std::string& folder) {
  std::string path = NativePath(folder);
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  std::error_code ignored;
  const std::string shown = std::filesystem::absolute(path, ignored).string();
  const std::string start = "The work folder \"" + shown + "\" ";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return start + "cannot be used: Windows error " + std::to_string(GetLastError());
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return start +
           "is a link (a junction or a symbolic link), so downloads would land wherever it points and the "
           "files there would be deleted. Remove the link (rmdir \"" +
           shown + "\"); the program makes the folder again.";
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return start + "is not a folder. Remove it (del \"" + shown + "\"); the program makes the folder again.";
  }
  return "";
}
