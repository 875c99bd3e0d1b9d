/*
 * Writes one file's version texts as a single tab-separated line and reads such a line back.
 * Callers escape the fields first, because a raw tab inside one would add a field and ParseAnswer
 * would refuse the line. Parsing leaves the escapes as they are.
 */
#include "tests/windows/version_answer.h"

#include <cstdio>

std::string EscapedText(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // Taken as unsigned, so that a byte such as 0xE9 compares as 233 instead of a negative number
    // and prints as \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  // "-" stands for no answer, so an answer that is "-" itself is escaped.
  return escaped == "-" ? "\\x2D" : escaped;
}

std::string FormatAnswer(const VersionAnswer& answer) {
  return answer.fileVersion + '\t' + answer.table + '\t' + answer.tableFileVersion;
}

std::optional<VersionAnswer> ParseAnswer(std::string_view line) {
  const std::size_t first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find('\t', first + 1);
  // Exactly two tabs are accepted; fields between them may be empty.
  if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
    return std::nullopt;
  return VersionAnswer{std::string(line.substr(0, first)),
                       std::string(line.substr(first + 1, second - first - 1)),
                       std::string(line.substr(second + 1))};
}
