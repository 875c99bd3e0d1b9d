// Writes, for every file named in a list, what the Windows version API says
// of it, one FormatAnswer line per file in list order:
//   print_file_versions LIST ANSWERS
// compare_file_versions then asks our own reader the same on Linux.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/text_file.h"
#include "platform/version_info.h"
#include "tests/windows/version_answer.h"

namespace {

std::wstring Widened(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                         static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return wide;
}

std::string Utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

// The version information as GetFileVersionInfoW gives it: the API picks
// the version resource and its language itself, as it does for the
// program's own GetFileVersionInfoA.
std::vector<wchar_t> VersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  // Room behind the block, as the version functions expect of their blocks.
  std::vector<wchar_t> block(size / sizeof(wchar_t) + 2, L'\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  return block;
}

// The first table that block declares and its FileVersion, through the
// Unicode functions so that the text arrives as stored.
void AddDeclaredTable(const std::string& file, VersionAnswer& answer) {
  answer.table = answer.tableFileVersion = "-";
  std::vector<wchar_t> block = VersionBlock(Widened(file));
  if (block.empty()) return;

  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) return;
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t key[9];
  std::swprintf(key, 9, L"%04X%04X", translation[0], translation[1]);
  answer.table = Utf8(key, 8);

  const std::wstring query = std::wstring(L"\\StringFileInfo\\") + key + L"\\FileVersion";
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return;
  const auto* text = static_cast<const wchar_t*>(value);
  const wchar_t* end = block.data() + block.size();
  if (text < block.data() || text >= end) return;
  // Up to the zero, within the length the function reports and the block.
  const std::size_t room = std::min<std::size_t>(length, static_cast<std::size_t>(end - text));
  answer.tableFileVersion = EscapedText(Utf8(text, wcsnlen(text, room)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: print_file_versions LIST ANSWERS\n";
    return 2;
  }
  try {
    std::ofstream output(argv[2], std::ios::binary);
    for (const std::string& file : ReadTextLines(argv[1])) {
      VersionAnswer answer{EscapedText(GetFileVersionString(file)), "", ""};
      AddDeclaredTable(file, answer);
      output << FormatAnswer(answer) << '\n';
    }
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
