#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QSessionManager>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/main_form.h"
#include "app/message_box.h"
#include "app/stop_signals.h"
#include "common/error_report.h"
#include "upgrade/session.h"

std::optional<int> AnswerWithoutWindow(int argc, const char* const* argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::printf("tarvik %s\n", TARVIK_VERSION);
    return 0;
  }
  if (first == "--help") {
    std::printf(
        "Usage: tarvik [options] [PRODUCT]\n"
        "Opens the upgrader's window. PRODUCT, a product's App Paths name (field 0 of its line in\n"
        "Products.csv, in the work folder), is chosen in advance. tarvik-cli upgrades without a window.\n"
        "\n"
        "Options:\n"
        "  --help              Displays this help.\n"
        "  --version           Displays version information.\n"
        "  --work-folder DIR   The folder holding Products.csv and Files (default: the work-folder\n"
        "                      setting, else the current folder).\n");
    return 0;
  }
  return std::nullopt;
}

int RunUpgrader(QApplication& application, int argc, const char* const* argv) {
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvik.png")));
  // Desktops match the window to its launcher (name, icon) by this name.
  QGuiApplication::setDesktopFileName(QStringLiteral("tarvik"));
  SetErrorReportHandler([](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });
  // "--work-folder DIR" may come first; the product's name is the first
  // argument after it, as the bytes given: a name in the maker's 8-bit code
  // page is no valid text of the locale and would not survive a round trip
  // through QString.
  int product = 1;
  std::string workFolder;
  if (argc > 2 && std::string_view(argv[1]) == "--work-folder") {
    workFolder = argv[2];
    product = 3;
  }
  std::string firstArgument = argc > product ? argv[product] : "";

  std::optional<Session> session;
  try {
    session.emplace();
    // The folder the launcher started the program in does not matter when
    // the settings name one.
    if (workFolder.empty()) workFolder = session->RunSettings().WorkFolder;
    if (!workFolder.empty() && !QDir::setCurrent(QString::fromLocal8Bit(workFolder))) {
      throw std::runtime_error("Cannot use the work folder \"" + workFolder + "\"");
    }
  } catch (const std::exception& error) {
    ReportError(error);
    return 1;
  }
  TMainForm window(session->Paths(), session->RunSettings(), std::move(firstArgument));
  // A service manager's signal or the end of the session stops a run at a
  // safe point; the window's end then empties the work folder.
  const auto stop = [&window] {
    if (window.Upgrader) window.Upgrader->Stop();
    QApplication::exit(0);
  };
  const StopSignals stopSignals([&stop](const std::string&) { stop(); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &window, stop);
  window.show();
  return application.exec();
}
