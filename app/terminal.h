// Where a standard stream leads: a terminal, where a person can read a
// progress line and answer a question, or systemd's journal, which reads a
// priority from the start of each line.
#pragma once

#include <cstdio>
#include <string_view>

/// True when `stream` (stdin, stdout or stderr) is a terminal or console.
bool IsTerminal(std::FILE* stream);

/// True when `stream` is the connection to systemd's journal that the
/// service manager gave the program ($JOURNAL_STREAM names its device and
/// inode); false on Windows.
bool IsJournalStream(std::FILE* stream);

/// Writes `text`, the program's 8-bit text, to `stream` and flushes it.
/// Elsewhere the bytes go as they are. On Windows they are read in the ANSI
/// code page (the catalog's) and go through the wide console API when
/// `stream` is a console, so that any console code page shows them right,
/// and as UTF-8 when it is redirected to a file or a pipe.
void WriteText(std::FILE* stream, std::string_view text);
