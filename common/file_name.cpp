/*
 * Resolves relative paths purely as text, keeping the parts accepted so far in one string; the
 * name and folder checks are both built on that resolution, so they share its rules.
 */
#include "common/file_name.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> PathBelow(std::string_view path) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  if ((!path.empty() && IsSeparator(path.front())) ||
      path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string resolved;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return std::nullopt;
      // "a/b/.." cuts "a/b" back to "a"; with no "/" left, "a/.." empties the result.
      const std::size_t last = resolved.rfind('/');
      resolved.erase(last == std::string::npos ? 0 : last);
      continue;
    }
    if (!resolved.empty()) resolved += '/';
    resolved += part;
  }
  return resolved;
}

bool IsPlainFileName(std::string_view name) {
  const std::optional<std::string> path = PathBelow(name);
  // Comparing with the resolved form rejects "./a" and "a\b"; "a/b" resolves to itself, so "/" is
  // looked for separately.
  return path && !path->empty() && *path == name && name.find('/') == std::string_view::npos;
}

bool IsFolderBelow(std::string_view folder) { return PathBelow(folder).has_value(); }

std::string AsFolderPath(std::string folder) {
  if (!folder.empty() && !IsSeparator(folder.back())) folder += '\\';
  return folder;
}
