// The differential check of our own version reader against the Windows API:
// reads the files of a list with GetFileVersionString and FindPeFileVersion
// and compares each answer with the one print_file_versions got from Windows
// (under Wine) for the same file.
//   compare_file_versions LIST ANSWERS
// Prints every difference and a count; exits 1 when anything differs.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/native_path.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/pe_version.h"
#include "platform/version_info.h"
#include "tests/windows/version_answer.h"

namespace {

std::string TableFileVersion(const std::string& file, const std::string& table) {
  if (table == "-") return "-";
  PeFileSource source(NativePath(file));
  const std::optional<std::u16string> version =
      FindPeFileVersion(source, std::u16string(table.begin(), table.end()));
  return version ? EscapedText(Utf16ToUtf8(*version)) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: compare_file_versions LIST ANSWERS\n";
    return 2;
  }
  try {
    const std::vector<std::string> files = ReadTextLines(argv[1]);
    const std::vector<std::string> lines = ReadTextLines(argv[2]);
    if (files.size() != lines.size()) {
      std::cerr << "compare_file_versions: " << files.size() << " files but " << lines.size() << " answers\n";
      return 1;
    }
    std::size_t differences = 0, versioned = 0, declared = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::optional<VersionAnswer> windows = ParseAnswer(lines[i]);
      if (!windows) {
        std::cerr << "compare_file_versions: answer " << i + 1 << " is not in the answer format\n";
        return 1;
      }
      const VersionAnswer ours{EscapedText(GetFileVersionString(files[i])), windows->table,
                               TableFileVersion(files[i], windows->table)};
      if (ours.fileVersion != windows->fileVersion || ours.tableFileVersion != windows->tableFileVersion) {
        ++differences;
        std::cout << "differs: " << files[i] << "\n  Windows: " << FormatAnswer(*windows)
                  << "\n  ours:    " << FormatAnswer(ours) << '\n';
      }
      if (windows->fileVersion != "0.0.0.0") ++versioned;
      if (windows->tableFileVersion != "-") ++declared;
    }
    std::cout << "compare_file_versions: " << files.size() << " files, " << versioned
              << " with a FileVersion in table 0C0904E4, " << declared
              << " with one in their declared table; "
              << (differences == 0 ? std::string("all agree") : std::to_string(differences) + " differ")
              << '\n';
    return differences == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "compare_file_versions: " << error.what() << '\n';
    return 1;
  }
}
