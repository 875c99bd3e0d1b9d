// Writes GetFileVersionString of every file named in a list, one answer a
// line in list order, so that the answers of two builds (the Windows API
// under Wine and our own reader) can be compared line by line.
//   print_file_versions LIST OUTPUT
// Bytes below 0x20, "\" and bytes from 0x7F up are written as \xNN so that
// every answer stays on its line and the output is the same on every system.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "common/text_file.h"
#include "services/version_info.h"

namespace {

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: print_file_versions LIST OUTPUT\n";
    return 2;
  }
  try {
    std::ofstream output(argv[2], std::ios::binary);
    for (const std::string& file : ReadTextLines(argv[1])) output << Escaped(GetFileVersionString(file)) << '\n';
    if (!output) {
      std::cerr << "print_file_versions: cannot write " << argv[2] << '\n';
      return 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "print_file_versions: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
