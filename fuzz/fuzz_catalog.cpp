// libFuzzer target: a catalog as the update server may send it, read as the
// upgrader reads it: its lines, the header check, each data line's fields,
// the safety check on its names, its archive pin and its version key, and
// the choice of the lines to fetch against an empty install folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_name.h"
#include "common/text_file.h"
#include "fuzz/fuzz_file.h"
#include "signing/archive_pin.h"
#include "upgrade/catalog.h"

namespace {

void Check(bool promise) {
  if (!promise) std::abort();
}

// The first four parts of `version` as numbers, when each is at most five
// decimal digits (missing and empty parts are 0): the versions whose keys
// must order as the numbers do.
std::optional<std::array<unsigned, 4>> NumericVersion(std::string_view version) {
  std::array<unsigned, 4> parts{};
  std::size_t position = 0;
  for (unsigned& part : parts) {
    if (position >= version.size()) break;
    std::size_t end = version.find('.', position);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view text = version.substr(position, end - position);
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    for (const char digit : text) part = part * 10 + static_cast<unsigned>(digit - '0');
    position = end + 1;
  }
  return parts;
}

void CheckVersionKey(std::string_view version, std::string_view previous) {
  const std::string key = VersionKey(version);
  Check(key.size() >= 20);
  const auto numbers = NumericVersion(version);
  const auto previousNumbers = NumericVersion(previous);
  if (numbers) Check(key.size() == 20);
  if (numbers && previousNumbers) Check((key < VersionKey(previous)) == (*numbers < *previousNumbers));
}

void CheckPin(const std::string& field) {
  const Result<ArchivePin> pin = ParseArchivePin(field);
  Check(pin.ok() == pin.reason().empty());
  if (!pin) return;
  const Result<ArchivePin> again = ParseArchivePin(ArchivePinText(*pin));
  Check(again && again->Sha256 == pin->Sha256 && again->Size == pin->Size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string installPath = (fuzz::Folder() / "install").string() + "/";
  static const bool made = std::filesystem::create_directory(installPath);
  (void)made;

  const std::vector<std::string> lines =
      SplitTextLines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (CatalogBelongsTo(lines, "Sample")) Check(lines.front().starts_with("Sample"));
  std::string previous;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const CatalogEntry line = SplitCatalogLine(lines[i]);
    const bool safe = IsLineSafe(line);
    Check(safe == (IsPlainFileName(line.Archive) && PathBelow(line.Folder).has_value()));
    CheckVersionKey(line.Version, previous);
    previous = line.Version;
    CheckPin(line.Pin);
    // Nothing is installed, so a line is fetched exactly when it is safe
    // and names a version above 0.0.0.0, or none.
    const bool selected = IsLineSelected(line, installPath);
    Check(selected == (safe && (line.Version.empty() || VersionKey(line.Version) > VersionKey("0.0.0.0"))));
    Check(InstalledVersion(line, installPath) == "0.0.0.0");
  }
  return 0;
}
