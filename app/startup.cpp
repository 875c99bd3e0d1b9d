#include "app/startup.h"

#include <QApplication>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/main_form.h"
#include "app/message_box.h"
#include "common/error_report.h"
#include "upgrade/session.h"

int RunUpgrader(QApplication& application) {
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvik.png")));
  SetErrorReportHandler([](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });
  const QStringList arguments = QApplication::arguments();
  const std::string firstArgument =
      arguments.size() > 1 ? arguments[1].toLocal8Bit().toStdString() : std::string();
  if (firstArgument == "--version") {
    std::printf("tarvik %s\n", TARVIK_VERSION);
    return 0;
  }
  if (firstArgument == "--help") {
    std::printf(
        "Usage: tarvik [PRODUCT]\n"
        "Opens the upgrader's window. PRODUCT, a product's App Paths name (field 0 of its line in\n"
        "Products.csv, in the working folder), is chosen in advance. tarvik-cli upgrades without a "
        "window.\n");
    return 0;
  }

  std::optional<tSession> session;
  try {
    session.emplace();
  } catch (const std::exception& error) {
    ReportError(error);
    return 1;
  }
  TMainForm window(session->Paths(), session->RunSettings(), firstArgument);
  window.show();
  return application.exec();
}
