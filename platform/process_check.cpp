/*
 * Compares executable file names with those WalkRunningExecutables reports, either stopping at the
 * first match or collecting upper-cased names once for later lookups.
 */
#include "platform/process_check.h"

#include "common/text.h"

namespace {

std::string_view FileNamePart(std::string_view executable) {
  const std::size_t separator = executable.find_last_of("\\:/");
  if (separator != std::string_view::npos) executable.remove_prefix(separator + 1);
  return executable;
}

}  // namespace

bool ExecutableNameMatches(std::string_view fileName, std::string_view executable) {
  executable = FileNamePart(executable);
  // A path that ends in a separator names a folder, not an executable.
  return !executable.empty() && EqualIgnoringAsciiCase(fileName, executable);
}

bool IsProcessRunning(const std::string& fileName) {
  return WalkRunningExecutables(
      [&fileName](std::string_view executable) { return ExecutableNameMatches(fileName, executable); });
}

ProcessSnapshot::ProcessSnapshot() {
  WalkRunningExecutables([this](std::string_view executable) {
    const std::string_view name = FileNamePart(executable);
    if (!name.empty()) names_.insert(UpperAscii(name));
    // False keeps the walk going, so the set covers every process it reports.
    return false;
  });
}

// The argument is upper-cased but not cut at separators, so a path instead of a bare file name
// finds nothing.
bool ProcessSnapshot::Lists(std::string_view fileName) const { return names_.contains(UpperAscii(fileName)); }
