#include "common/file_name.h"

#include <algorithm>

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsFolderBelow(std::string_view folder) {
  if (folder.starts_with('\\') || folder.starts_with('/') || folder.find(':') != std::string_view::npos ||
      folder.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= folder.size()) {
    const std::size_t end = std::min(folder.find_first_of("\\/", start), folder.size());
    if (folder.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}
