// The yardstick for the upgrader's start-up: the same Qt with a plain
// Widgets window of the same size and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setFixedSize(314, 152);
  window.show();
  return application.exec();
}
