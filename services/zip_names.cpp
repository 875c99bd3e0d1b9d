#include "services/zip_names.h"

#include <cstddef>
#include <vector>

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A name that could reach outside wherever it is joined: rooted, with a
// drive or stream part, or holding a NUL.
bool IsRootedOrOdd(std::string_view name) {
  return name.empty() || IsSeparator(name.front()) || name.find(':') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// The parts of `path` between separators, without empty and "." parts.
std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> EntryPathBelowDestination(std::string_view name) {
  if (IsRootedOrOdd(name)) return std::nullopt;
  std::string path;
  for (const std::string_view part : Parts(name)) {
    if (part == "..") return std::nullopt;
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}
