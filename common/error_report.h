// The standard error report: how an error that escapes a handler reaches the user.
#pragma once

#include <exception>
#include <functional>
#include <string>

/// The text the report shows for an error message: the message with a full
/// stop appended when its last character comes after "." in byte order.
std::string ErrorReportText(const std::string& message);

/// Installs the function that shows the report (the application's stop-icon
/// box). Until one is installed, reports go to standard error.
void SetErrorReportHandler(std::function<void(const std::string& text)> handler);

/// Shows the standard error report for `error`.
void ReportError(const std::exception& error);

/// Runs `handler`; an exception escaping it ends it and is shown by the
/// standard error report. Every window handler and every notification that
/// the event loop delivers runs inside this guard, since nothing may unwind
/// into the toolkit's or a C library's frames.
template <class Handler>
void RunGuarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportError(error);
  }
}
