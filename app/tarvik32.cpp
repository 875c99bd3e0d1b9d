// The upgrader's entry point.
#include <QApplication>

#include "app/startup.h"

int main(int argc, char** argv) {
  // --help and --version are read before the application object is made,
  // which needs a display.
  if (const std::optional<int> status = AnswerWithoutWindow(argc, argv)) return *status;
  QApplication application(argc, argv);
  return RunUpgrader(application, argc, argv);
}
