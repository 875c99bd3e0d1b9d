// Saves a picture of the upgrader's window for the documentation. It starts
// the program as usual; TARVIK_SCREENSHOT names the PNG file to write,
// TARVIK_SCREENSHOT_PRESS_START=1 presses Start once the list is filled, and
// TARVIK_SCREENSHOT_WAIT_FOR waits (up to two minutes) until status panel 0
// shows that text before the picture is taken. The exit status is 0 only
// when that text was seen and the picture saved.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "app/main_form.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString output = qEnvironmentVariable("TARVIK_SCREENSHOT", QStringLiteral("tarvik.png"));
  const bool pressStart = qEnvironmentVariable("TARVIK_SCREENSHOT_PRESS_START") == QStringLiteral("1");
  const std::string waitFor = qEnvironmentVariable("TARVIK_SCREENSHOT_WAIT_FOR").toLocal8Bit().toStdString();

  QElapsedTimer elapsed;
  elapsed.start();
  bool pressed = false;
  bool finished = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (MainForm == nullptr || !MainForm->isVisible()) return;
    if (pressStart && !pressed && elapsed.elapsed() > 300) {
      pressed = true;
      MainForm->StartButton->click();
      return;
    }
    const bool seen = waitFor.empty() || MainForm->StatusText(0) == waitFor;
    if ((!pressStart || pressed) && (seen || elapsed.elapsed() > 120000) && elapsed.elapsed() > 500) {
      poll.stop();
      const bool saved = MainForm->grab().save(output);
      std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", output.toLocal8Bit().constData());
      if (!seen) std::fprintf(stderr, "the window never showed \"%s\"\n", waitFor.c_str());
      finished = saved && seen;
      MainForm->close();
    }
  });
  poll.start(50);
  const int status = RunUpgrader(application, argc, argv);
  return status != 0 ? status : finished ? 0 : 1;
}
