// Reading of the program's small text files (product list, catalog) as lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Splits 8-bit text into lines. A line ends at CR LF, a lone CR or a lone
/// LF; a last line without an end is kept; nothing after the last line end
/// adds a line; a NUL byte ends the text.
std::vector<std::string> SplitTextLines(std::string_view text);

/// Reads the whole file `path` (the program's own form, mapped to a native
/// path here). Throws std::runtime_error with the text
/// `Cannot open file "<full path>". <cause>` when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);

/// ReadWholeFile followed by SplitTextLines.
std::vector<std::string> ReadTextLines(const std::string& path);
