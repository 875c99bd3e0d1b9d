// Start-up of the program: application title, settings, the main window and
// the event loop.
#pragma once

class QApplication;

/// Runs the upgrader in `application` until its window is closed and returns
/// the exit code: 0, or 1 when the settings cannot be used (after a box that
/// says why).
int RunUpgrader(QApplication& application);
