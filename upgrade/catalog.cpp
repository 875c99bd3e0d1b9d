#include "upgrade/catalog.h"

#include <optional>
#include <utility>

#include "common/fields.h"
#include "common/file_name.h"
#include "extract/folder_names.h"
#include "platform/version_info.h"

namespace {

constexpr std::size_t kKeyParts = 4;
constexpr std::size_t kPartWidth = 5;

// The FileVersion of the installed file `relative` (below `installPath`).
// The name as the catalog gives it nearly always exists, so it is read
// first; only a file not found so is looked up without regard to letter
// case, which stats every part of the path.
std::string VersionBelow(const std::string& installPath, const std::string& relative) {
  const std::string exact = installPath + relative;
  std::string version = GetFileVersionString(exact);
  if (version != "0.0.0.0") return version;
  const std::string resolved = ResolveLetterCase(installPath, relative);
  return resolved == exact ? version : GetFileVersionString(resolved);
}

}  // namespace

CatalogEntry SplitCatalogLine(std::string_view line) {
  auto fields = SplitFields<6>(line);
  return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
          std::move(fields[3]), std::move(fields[4]), std::move(fields[5])};
}

std::string VersionKey(std::string_view version) {
  std::string key;
  key.reserve(kKeyParts * kPartWidth);
  std::size_t position = 0;
  for (std::size_t part = 0; part < kKeyParts; ++part) {
    std::string_view text;
    if (position < version.size()) {
      const std::size_t dot = version.find('.', position);
      const std::size_t end = dot == std::string_view::npos ? version.size() : dot;
      text = version.substr(position, end - position);
      position = end + 1;
    }
    if (text.size() < kPartWidth) key.append(kPartWidth - text.size(), '0');
    key.append(text);
  }
  return key;
}

bool CatalogBelongsTo(const std::vector<std::string>& catalogLines, std::string_view productName) {
  return !catalogLines.empty() && std::string_view(catalogLines.front()).starts_with(productName);
}

bool IsLineSafe(const CatalogEntry& line) {
  return IsPlainFileName(line.Archive) && IsFolderBelow(line.Folder);
}

std::string InstalledVersion(const CatalogEntry& line, const std::string& installPath) {
  // The installed file's place below the install folder, its ".." parts
  // resolved as Windows resolves them (a missing "Sub" in "Sub\..\Bin\" is
  // no obstacle); a name that leaves the install folder is not looked at.
  const std::optional<std::string> installed = PathBelow(line.Folder + line.FileName);
  return installed ? VersionBelow(installPath, *installed) : std::string("0.0.0.0");
}

bool IsLineSelected(const CatalogEntry& line, const std::string& installPath) {
  if (!IsLineSafe(line)) return false;
  if (line.Version.empty()) return true;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char and ranks a key before any longer key it begins.
  return VersionKey(line.Version) > VersionKey(InstalledVersion(line, installPath));
}
