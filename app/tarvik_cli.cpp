// The unattended upgrader's entry point.
#include <QCoreApplication>

#include "app/cli.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  return RunCommandLine(application, argc, argv);
}
