/*
 * Builds the report text from an exception and passes it to one process-wide handler, or to
 * standard error while none is set.
 */
#include "common/error_report.h"

#include <cstdio>
#include <utility>

namespace {

// A function-local static is built on first use, whatever the initialisation order of other files.
std::function<void(const std::string&)>& Handler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

}  // namespace

std::string ErrorReportText(const std::string& message) {
  // Compared unsigned, so bytes from 0x80 up also gain a stop; "full" becomes "full.", while
  // "Stop!" stays.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.')) {
    return message + ".";
  }
  return message;
}

void SetErrorReportHandler(std::function<void(const std::string& text)> handler) {
  Handler() = std::move(handler);
}

void ReportError(const std::exception& error) {
  const std::string text = ErrorReportText(error.what());
  if (Handler()) {
    Handler()(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}
