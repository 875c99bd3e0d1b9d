/*
 * Judges paths by their text alone. PathBelow walks the parts once and builds the cleaned path,
 * while IsPlainFileName and IsFolderBelow answer from its result, so a rule changed there changes
 * them too. IsDeviceName is asked about a part only where kDeviceNamesReserved is true.
 */
#include "common/file_name.h"

#include <array>

#include "common/text.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Windows opens a device, not a file, for these names in any folder.
#ifdef _WIN32
constexpr bool kDeviceNamesReserved = true;
#else
constexpr bool kDeviceNamesReserved = false;
#endif

}  // namespace

bool IsDeviceName(std::string_view part) {
  // The device is meant whatever follows the name's first dot, and trailing
  // blanks are dropped.
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  constexpr std::array<std::string_view, 6> kDevices{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const std::string_view device : kDevices) {
    if (EqualIgnoringAsciiCase(stem, device)) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9.
  return stem.size() == 4 &&
         (StartsWithIgnoringAsciiCase(stem, "COM") || StartsWithIgnoringAsciiCase(stem, "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::optional<std::string> PathBelow(std::string_view path) {
  // The explicit length 2 keeps the NUL in the searched set; without it the literal would end at
  // ":".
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
    // Tested before a later ".." can take the part back, so on Windows "nul/../a" is refused too.
    if (kDeviceNamesReserved && IsDeviceName(part)) return std::nullopt;
    if (part == "..") {
      if (resolved.empty()) return std::nullopt;
      const std::size_t last = resolved.rfind('/');
      // With "a/b" resolved so far, ".." cuts at the slash and leaves "a"; with "a" there is no
      // slash and nothing is left.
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
  // "a/" and "a\b" fail the comparison, as they resolve to "a" and "a/b"; "a/b" resolves to
  // itself, so the slash needs its own test.
  return path && !path->empty() && *path == name && name.find('/') == std::string_view::npos;
}

bool IsFolderBelow(std::string_view folder) { return PathBelow(folder).has_value(); }

std::string AsFolderPath(std::string folder) {
  if (!folder.empty() && !IsSeparator(folder.back())) folder += '\\';
  return folder;
}
