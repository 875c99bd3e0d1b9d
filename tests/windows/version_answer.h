// The line format in which the Windows version printer hands its answers to
// the comparison with our own reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// What one file's version information says, as texts: each is escaped (see
/// EscapedText), or "-" for no answer.
struct VersionAnswer {
  std::string fileVersion;       // GetFileVersionString: table 0C0904E4
  std::string table;             // the first table VarFileInfo\Translation declares, as 8 hex digits
  std::string tableFileVersion;  // FileVersion of that table, as UTF-8
};

/// `text` with bytes below 0x20, "\" and bytes from 0x7F up written as
/// \xNN, so that every answer stays on one line and no answer reads as "-".
std::string EscapedText(std::string_view text);

/// The three fields separated by tabs.
std::string FormatAnswer(const VersionAnswer& answer);

/// The fields of a FormatAnswer line; nothing when it has not three fields.
std::optional<VersionAnswer> ParseAnswer(std::string_view line);
