#include "app/cli.h"

#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/console_view.h"
#include "common/error_report.h"
#include "common/text_file.h"
#include "services/app_paths.h"
#include "settings/settings.h"
#include "upgrade/product_list.h"
#include "upgrade/upgrader.h"

namespace {

// Exit statuses besides those of a run's end (ExitStatusOf).
constexpr int kUsage = 2;
constexpr int kUnknownProduct = 3;
constexpr int kNotInstalled = 4;
constexpr int kBadSettings = 9;

constexpr char kDescription[] =
    "Upgrades one installed product without a window: fetches its catalog, downloads the archives of the\n"
    "files that are out of date and extracts them into the install folder.\n"
    "\n"
    "Exit status:\n"
    "  0  upgraded, or nothing to upgrade\n"
    "  1  an error stopped the run (e.g. Products.csv cannot be read)\n"
    "  2  wrong use of the command line\n"
    "  3  PRODUCT is not in Products.csv\n"
    "  4  PRODUCT is not installed (no App Paths entry)\n"
    "  5  the server's answer is not the product's catalog\n"
    "  6  abandoned after three attempts (check the internet connection)\n"
    "  7  the server sent nothing for 60 seconds\n"
    "  8  at least one archive could not be upgraded\n"
    "  9  the settings cannot be used\n"
    "  10 a signature was refused: the catalog was not used, or an archive was not extracted\n"
    "     (only with trusted-key settings)";

std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

int Fail(ConsoleView& view, int status, const std::string& text) {
  view.ShowError(text);
  return status;
}

}  // namespace

int RunCommandLine(QCoreApplication& application) {
  QCoreApplication::setApplicationName(QStringLiteral("tarvik-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));

  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption workFolder(
      QStringLiteral("work-folder"),
      QStringLiteral("The folder holding Products.csv (default: the current folder)."),
      QStringLiteral("DIR"));
  const QCommandLineOption list(
      QStringLiteral("list"),
      QStringLiteral("Print the installed products: name, display name, install folder."));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print one JSON object per event."));
  const QCommandLineOption yes(QStringLiteral("yes"),
                               QStringLiteral("Go on at once when a program to be replaced is running."));
  parser.addOptions({workFolder, list, json, yes});
  parser.addPositionalArgument(
      QStringLiteral("PRODUCT"),
      QStringLiteral("The product's App Paths name, field 0 of its line in Products.csv."));

  ConsoleOptions options;
  const bool parsed = parser.parse(QCoreApplication::arguments());
  options.Json = parser.isSet(json);
  options.AssumeYes = parser.isSet(yes);
  options.CanAsk = ::isatty(STDIN_FILENO) == 1;
  options.Progress = !options.Json && ::isatty(STDOUT_FILENO) == 1;
  ConsoleView view(options, stdout, stdin);
  SetErrorReportHandler([&view](const std::string& text) { view.ShowError(text); });

  if (!parsed) return Fail(view, kUsage, Local(parser.errorText()) + " (see --help)");
  if (parser.isSet(helpOption)) {
    std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (parser.isSet(versionOption)) {
    std::printf("tarvik-cli %s\n", TARVIK_VERSION);
    return 0;
  }
  const QStringList positional = parser.positionalArguments();
  if (parser.isSet(list) ? !positional.isEmpty() : positional.size() != 1) {
    return Fail(view, kUsage,
                "expected " + std::string(parser.isSet(list) ? "no PRODUCT with --list" : "one PRODUCT") +
                    " (see --help)");
  }
  if (parser.isSet(workFolder) && !QDir::setCurrent(parser.value(workFolder))) {
    return Fail(view, kUsage, "Cannot use the work folder \"" + Local(parser.value(workFolder)) + "\"");
  }

  Settings settings;
  const std::string settingsPath = DefaultSettingsPath();
  try {
    settings = LoadSettings(settingsPath);
  } catch (const std::exception& error) {
    return Fail(view, kBadSettings, ErrorReportText(error.what()));
  }
  const AppPaths appPaths(settings.RegistryFile);

  std::vector<tInstalledProduct> installed;
  bool known = false;
  const std::string wanted = parser.isSet(list) ? std::string() : Local(positional.front());
  try {
    const std::vector<std::string> lines = ReadTextLines("Products.csv");
    for (const std::string& line : lines) known = known || ProductOfLine(line)[0] == wanted;
    ForEachInstalledProduct(lines, appPaths,
                            [&](const tInstalledProduct& product) { installed.push_back(product); });
  } catch (const std::exception& error) {
    return Fail(view, ExitStatusOf(tRunEnd::Failed), ErrorReportText(error.what()));
  }

  if (parser.isSet(list)) {
    for (const tInstalledProduct& product : installed) {
      view.ShowProduct(product.Product[0], product.Product[1], product.InstallFolder);
    }
    return 0;
  }
  // As the window's preselection: the last installed line of that name.
  const tInstalledProduct* chosen = nullptr;
  for (const tInstalledProduct& product : installed) {
    if (product.Product[0] == wanted) chosen = &product;
  }
  if (chosen == nullptr) {
    return known
               ? Fail(view, kNotInstalled, "\"" + wanted + "\" is not installed (it has no App Paths entry)")
               : Fail(view, kUnknownProduct, "\"" + wanted + "\" is not in Products.csv");
  }
  if (settings.ServerLines.empty()) {
    return Fail(view, kBadSettings,
                "No update server is set in \"" + settingsPath + "\" (server = host,user,password)");
  }

  CreateWorkFolder();
  tUpgrader upgrader(view, appPaths, settings);
  RunGuarded([&] { upgrader.StartUpgrade(chosen->Product); });
  if (!view.End()) application.exec();
  return ExitStatusOf(view.End().value_or(tRunEnd::Failed));
}
