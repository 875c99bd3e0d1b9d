// The one conversion of the program's texts (bytes in the system's code page)
// into the texts the widgets show.
#pragma once

#include <QString>
#include <string_view>

/// `text` decoded from the local 8-bit code page. A text of more than 1024
/// bytes is cut to its first 1024 bytes, less the start of a UTF-8 sequence
/// the cut would split, and ends with "…": texts from outside (a catalog, a
/// server's answer) must not flood a status panel, the message list or a box.
QString ToWindowText(std::string_view text);
