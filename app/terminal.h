// Whether a standard stream is a terminal, where a person can read a
// progress line and answer a question.
#pragma once

#include <cstdio>

/// True when `stream` (stdin, stdout or stderr) is a terminal or console.
bool IsTerminal(std::FILE* stream);
