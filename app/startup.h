// Start-up of the program: application title, settings, the main window and
// the event loop.
#pragma once

#include <optional>

class QApplication;

/// Answers --help and --version as the first argument, before anything
/// needs a display: their exit code, or nothing for any other command line.
std::optional<int> AnswerWithoutWindow(int argc, const char* const* argv);

/// Runs the upgrader in `application` until its window is closed and returns
/// the exit code: 0, or 1 when the settings or the work folder cannot be
/// used (after a box that says why). `argc` and `argv` are the command line
/// as the application left it (without the toolkit's own options); its first
/// argument, as the bytes given, preselects a product, or "--work-folder DIR"
/// comes first and the product's name after it. The work folder is that DIR,
/// else the work-folder setting, else the current folder.
int RunUpgrader(QApplication& application, int argc, const char* const* argv);
