/*
 * Opens the controlling terminal itself, so the prompt works while standard input and output are
 * redirected. PromptPassword saves the terminal's settings, turns echo off, reads up to the line
 * end and puts the settings back before it looks at the result.
 */
#include "publish/password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

class Terminal {
 public:
  Terminal() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ >= 0) close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

void Write(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::optional<std::string> PromptPassword(const std::string& prompt) {
  const Terminal terminal;
  if (terminal.Fd() < 0) return std::nullopt;
  termios saved{};
  const bool canHide = tcgetattr(terminal.Fd(), &saved) == 0;
  if (canHide) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so later output starts on a fresh line.
    hidden.c_lflag |= ECHONL;
    tcsetattr(terminal.Fd(), TCSAFLUSH, &hidden);
  }
  Write(terminal.Fd(), prompt);
  std::string line;
  bool ended = false;
  for (char c; read(terminal.Fd(), &c, 1) == 1;) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (canHide) tcsetattr(terminal.Fd(), TCSAFLUSH, &saved);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Input that ends before a newline is a failure even if characters came; Enter alone gives an
  // empty string instead.
  if (!ended) {
    std::memset(line.data(), 0, line.size());
    return std::nullopt;
  }
  return line;
}
