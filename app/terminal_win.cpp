#include "app/terminal.h"

#include <io.h>

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

bool IsJournalStream(std::FILE*) { return false; }
