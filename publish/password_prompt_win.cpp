/*
 * Opens the console by its device names, so the prompt works while the standard handles are
 * redirected. PromptPassword turns echo off on the input handle, reads a character at a time up to
 * the line feed and restores the saved mode before it returns the line.
 */
#include "publish/password_prompt.h"

#include <windows.h>

#include <cstring>

namespace {

class Console {
 public:
  explicit Console(const wchar_t* name)
      : handle_(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {}
  ~Console() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::string> PromptPassword(const std::string& prompt) {
  const Console input(L"CONIN$");
  const Console output(L"CONOUT$");
  if (input.Handle() == INVALID_HANDLE_VALUE || output.Handle() == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD saved = 0;
  const bool canHide = GetConsoleMode(input.Handle(), &saved) != 0;
  if (canHide) SetConsoleMode(input.Handle(), saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD wrote = 0;
  WriteConsoleA(output.Handle(), prompt.data(), static_cast<DWORD>(prompt.size()), &wrote, nullptr);
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadConsoleA(input.Handle(), &c, 1, &got, nullptr) || got == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    // Enter arrives as CR LF: the CR is dropped here and the LF ends the loop.
    if (c != '\r') line.push_back(c);
  }
  if (canHide) SetConsoleMode(input.Handle(), saved);
  // With echo off the user's Enter does not move the cursor, so the line is ended here.
  WriteConsoleA(output.Handle(), "\r\n", 2, &wrote, nullptr);
  if (!ended) {
    std::memset(line.data(), 0, line.size());
    return std::nullopt;
  }
  return line;
}
