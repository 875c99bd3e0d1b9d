/*
 * Reads a file in one piece as raw bytes and cuts it into lines afterwards, so line ends are
 * handled alike on every platform. Failures to open leave as one exception naming the full path
 * and the cause.
 */
#include "common/text_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/native_path.h"

std::vector<std::string> SplitTextLines(std::string_view text) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text that ends in a line end leaves `start` at the size, so no empty last line is added.
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // CR LF counts once: "a\r\n\nb" gives "a", "" and "b".
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

namespace {

// The system's description of an error, without trailing blanks or full stops,
// since the error report adds its own full stop.
std::string DescribeError(int error) {
  std::string cause = std::generic_category().message(error);
  while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
  return cause;
}

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  // The error_code overload keeps a failure to resolve the path from throwing in place of the
  // message below.
  std::error_code ignored;
  const std::filesystem::path full = std::filesystem::absolute(NativePath(path), ignored);
  throw std::runtime_error("Cannot open file \"" + full.string() + "\". " + DescribeError(error));
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  const std::string native = NativePath(path);
  std::error_code status;
  // Checked beforehand because on POSIX a folder can be opened for reading and fails only when
  // read.
  if (std::filesystem::is_directory(native, status)) ThrowCannotOpen(path, EISDIR);
  std::ifstream file(native, std::ios::binary);
  if (!file) ThrowCannotOpen(path, errno != 0 ? errno : ENOENT);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) ThrowCannotOpen(path, errno != 0 ? errno : EIO);
  return text;
}

std::vector<std::string> ReadTextLines(const std::string& path) {
  return SplitTextLines(ReadWholeFile(path));
}
