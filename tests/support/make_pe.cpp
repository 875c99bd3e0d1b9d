// tarvik-make-pe: writes a PE file whose version resource carries a given FileVersion.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "tests/support/pe_writer.h"

// Returns 2 for bad arguments, 1 when building or writing the file throws and 0 on success.
// Options come after the two fixed arguments in any order, and the last --table wins.
int main(int argc, char** argv) {
  const char* usage = "usage: tarvik-make-pe <out-file> <FileVersion text> [--pe32] [--table 0C0904E4]\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  bool pe32Plus = true;
  std::u16string table = u"0C0904E4";
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pe32") == 0) {
      pe32Plus = false;
    } else if (std::strcmp(argv[i], "--table") == 0 && i + 1 < argc) {
      // Steps over the value so that the loop does not take it for an option.
      table = Utf8ToUtf16(argv[++i]);
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  try {
    WriteBytes(argv[1], PeWithFileVersion(Utf8ToUtf16(argv[2]), pe32Plus, table));
  } catch (const std::exception& error) {
    std::cerr << "tarvik-make-pe: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
