// The unattended upgrader's entry point.
#include <QCoreApplication>

#include "app/cli.h"
#include "common/local_time_zone.h"

int main(int argc, char** argv) {
  ReadLocalTimeZoneOnce();
  QCoreApplication application(argc, argv);
  return RunCommandLine(application, argc, argv);
}
