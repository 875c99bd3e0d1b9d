/*
 * Cuts a line at its commas in one forward pass, filling the caller's fields in order.
 */
#include "common/fields.h"

void SplitFields(std::string_view line, std::span<std::string> fields) {
  std::size_t position = 0;
  for (std::string& field : fields) {
    // "a,b" into three fields: position is 4 after "b", past size 3, so the third is cleared.
    if (position >= line.size()) {
      field.clear();
      continue;
    }
    const std::size_t comma = line.find(',', position);
    const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
    field.assign(line.substr(position, end - position));
    position = end + 1;
  }
}
