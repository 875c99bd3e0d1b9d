#include "app/startup.h"

#include <QApplication>
#include <QSessionManager>
#include <cstdio>
#include <exception>
#include <optional>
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
        "Usage: tarvik [PRODUCT]\n"
        "Opens the upgrader's window. PRODUCT, a product's App Paths name (field 0 of its line in\n"
        "Products.csv, in the working folder), is chosen in advance. tarvik-cli upgrades without a "
        "window.\n");
    return 0;
  }
  return std::nullopt;
}

int RunUpgrader(QApplication& application, int argc, const char* const* argv) {
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvik.png")));
  SetErrorReportHandler([](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });
  // The bytes as given: a name in the maker's 8-bit code page is no valid
  // text of the locale and would not survive a round trip through QString.
  std::string firstArgument = argc > 1 ? argv[1] : "";

  std::optional<tSession> session;
  try {
    session.emplace();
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
