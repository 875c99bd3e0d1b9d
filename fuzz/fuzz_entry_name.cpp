// libFuzzer target: the one check on names from outside (an archive's
// entries, the catalog's file names and folders). It must keep what it
// promises, for any bytes: an accepted path is relative, has no "..", "."
// or empty part, no "\", ":" or NUL, is its own resolution, and joined to a
// folder names that folder or a place below it; a plain file name is
// exactly a name of one part that the check keeps as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_name.h"
#include "common/native_path.h"

namespace {

void Check(bool promise) {
  if (!promise) std::abort();
}

void CheckResolved(std::string_view path, const std::string& resolved) {
  Check(resolved.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
  if (resolved.empty()) return;
  Check(resolved.front() != '/' && resolved.back() != '/');
  for (std::size_t start = 0; start <= resolved.size();) {
    std::size_t end = resolved.find('/', start);
    if (end == std::string::npos) end = resolved.size();
    const std::string_view part = std::string_view(resolved).substr(start, end - start);
    Check(!part.empty() && part != "." && part != "..");
    start = end + 1;
  }
  // Resolving takes parts away and never makes any: it is never longer.
  Check(resolved.size() <= path.size());
  Check(PathBelow(resolved) == resolved);
  // Below the folder it is joined to, as the file system resolves it.
  const std::filesystem::path root("/install/folder");
  const std::filesystem::path joined = (root / NamePath(resolved)).lexically_normal();
  const std::filesystem::path relative = joined.lexically_relative(root);
  Check(!relative.empty() && *relative.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> resolved = PathBelow(path);
  const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  if (rooted || path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) Check(!resolved);
  if (resolved) CheckResolved(path, *resolved);

  const bool plain = !path.empty() && path != "." && path != ".." &&
                     path.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  Check(IsPlainFileName(path) == plain);
  Check(IsFolderBelow(path) == resolved.has_value());
  return 0;
}
