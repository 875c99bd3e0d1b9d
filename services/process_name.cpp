#include <algorithm>

#include "common/ascii.h"
#include "services/process_check.h"

namespace {

bool EqualUpperAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return UpperAsciiLetter(x) == UpperAsciiLetter(y);
         });
}

}  // namespace

bool ExecutableNameMatches(std::string_view fileName, std::string_view executable) {
  const std::size_t separator = executable.find_last_of("\\:/");
  if (separator != std::string_view::npos) executable.remove_prefix(separator + 1);
  // A path that ends in a separator names a folder, not an executable.
  return !executable.empty() && EqualUpperAscii(fileName, executable);
}
