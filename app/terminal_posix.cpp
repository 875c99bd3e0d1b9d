#include "app/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool IsJournalStream(std::FILE* stream) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (journal == nullptr || ::fstat(::fileno(stream), &status) != 0) return false;
  // A stream redirected to a file or a pipe inside the service is not the
  // journal's, even though the variable is inherited.
  return std::string(journal) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
