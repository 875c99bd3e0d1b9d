#include "app/startup.h"

#include <QApplication>
#include <exception>

#include "app/main_form.h"
#include "app/message_box.h"
#include "settings/settings.h"
#include "common/error_report.h"
#include "services/app_paths.h"

int RunUpgrader(QApplication& application) {
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvik.png")));
  SetErrorReportHandler([](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });

  Settings settings;
  try {
    settings = LoadSettings(DefaultSettingsPath());
  } catch (const std::exception& error) {
    ReportError(error);
    return 1;
  }
  const AppPaths appPaths(settings.RegistryFile);
  const QStringList arguments = QApplication::arguments();
  const std::string firstArgument = arguments.size() > 1 ? arguments[1].toLocal8Bit().toStdString() : std::string();

  TMainForm window(appPaths, std::move(settings), firstArgument);
  window.show();
  return application.exec();
}
