#include "extract/folder_names.h"

#include <system_error>
#include <utility>

#include "common/native_path.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

FolderNames::FolderNames(fs::path folder) : folder_(std::move(folder)) {}

std::optional<std::string> FolderNames::Match(const std::string& name) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder_ / NamePath(name), error))) return name;
  return MatchFolded(name);
}

std::optional<std::string> FolderNames::MatchFolded(const std::string& name) {
  if (!listed_) {
    std::error_code error;
    listed_ = true;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      std::string entry = NameText(it->path().filename());
      const auto [place, added] = folded_.try_emplace(UpperAscii(entry), entry);
      if (!added) place->second.clear();
    }
    if (error) folded_.clear();
  }
  const auto found = folded_.find(UpperAscii(name));
  if (found == folded_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::string ResolveLetterCase(std::string_view base, std::string_view relative) {
  std::string path = std::string(base) + std::string(relative);
  // The part the join runs into starts after the last separator of `base`.
  std::size_t start = base.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      const std::string_view folder = std::string_view(path).substr(0, start);
      // The folder's names are the file system's (NameText); the path is the
      // program's 8-bit text, so the part goes over and the match comes back.
      const std::optional<std::string> match =
          FolderNames(folder.empty() ? fs::path(".") : FileSystemPath(folder))
              .Match(NameText(FileSystemPath(part)));
      if (!match) break;
      const std::string matched = PathText(NamePath(*match));
      // Folding keeps the length, so the match takes the part's place.
      if (matched.size() != part.size()) break;
      path.replace(start, part.size(), matched);
    }
    start = end + 1;
  }
  return path;
}
