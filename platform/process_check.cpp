#include "platform/process_check.h"

#include "common/text.h"

bool ExecutableNameMatches(std::string_view fileName, std::string_view executable) {
  const std::size_t separator = executable.find_last_of("\\:/");
  if (separator != std::string_view::npos) executable.remove_prefix(separator + 1);
  // A path that ends in a separator names a folder, not an executable.
  return !executable.empty() && EqualIgnoringAsciiCase(fileName, executable);
}
