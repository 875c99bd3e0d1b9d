// The upgrader's entry point.
#include <QApplication>

#include "app/startup.h"
#include "common/local_time_zone.h"
#ifndef _WIN32
#include "app/font_preload.h"
#endif

int main(int argc, char** argv) {
  ReadLocalTimeZoneOnce();
  // --help and --version are read before the application object is made,
  // which needs a display.
  if (const std::optional<int> status = AnswerWithoutWindow(argc, argv)) return *status;
#ifndef _WIN32
  // Loaded beside the display connection, done before the window's first text.
  FontConfigPreload fonts;
#endif
  QApplication application(argc, argv);
#ifndef _WIN32
  fonts.Wait();
#endif
  return RunUpgrader(application, argc, argv);
}
