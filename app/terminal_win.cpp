/*
 * Text is widened to UTF-16 once, then leaves either straight to the console or through the C
 * stream as UTF-8.
 */
#include "app/terminal.h"

#include <windows.h>
#include <io.h>

#include <string>

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

bool IsJournalStream(std::FILE*) { return false; }

void WriteText(std::FILE* stream, std::string_view text) {
  // The console write below bypasses the C buffer, so output buffered earlier must leave first to
  // keep its order.
  std::fflush(stream);
  if (text.empty()) return;
  const int size = static_cast<int>(text.size());
  // Given no output buffer, the call only returns the length needed, here without a terminator.
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0)),
                    L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, which selects the UTF-8 path.
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const int wideSize = static_cast<int>(wide.size());
  std::string utf8(static_cast<std::size_t>(
                       WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                      nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}
