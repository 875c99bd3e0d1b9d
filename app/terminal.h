// Where a standard stream leads: a terminal, where a person can read a
// progress line and answer a question, or systemd's journal, which reads a
// priority from the start of each line.
#pragma once

#include <cstdio>

/// True when `stream` (stdin, stdout or stderr) is a terminal or console.
bool IsTerminal(std::FILE* stream);

/// True when `stream` is the connection to systemd's journal that the
/// service manager gave the program ($JOURNAL_STREAM names its device and
/// inode); false on Windows.
bool IsJournalStream(std::FILE* stream);
