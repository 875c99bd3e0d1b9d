#include "app/cli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_view.h"
#include "app/exit_status.h"
#include "app/stop_signals.h"
#include "app/terminal.h"
#include "common/error_report.h"
#include "common/native_path.h"
#include "common/text_file.h"
#include "platform/app_paths.h"
#include "settings/settings.h"
#include "upgrade/product_list.h"
#include "upgrade/session.h"
#include "upgrade/upgrader.h"

namespace {

// What --help says of the program and of each exit status.
std::string Description() {
  std::string text =
      "Upgrades one installed product (or with --all every one) without a window: fetches its catalog,\n"
      "downloads the archives of the files that are out of date and extracts them into the install folder.\n"
      "\n"
      "Exit status:";
  for (const ExitStatusText& status : kExitStatusTexts) {
    const std::string number = std::to_string(static_cast<int>(status.Status));
    text += "\n  " + number + std::string(3 - number.size(), ' ') + status.Meaning;
  }
  return text;
}

// How often a waiting run looks whether the work folder is free.
constexpr int kWaitPollMs = 200;

// Characters that the locale's code page lacks are lost here, which is why the product name is
// taken from argv instead where possible.
std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

// An error before any run: the error, then the end that every run's output has.
int Fail(ConsoleView& view, ExitStatus status, const std::string& text) {
  view.ShowError(text);
  view.EndWithoutRun(static_cast<int>(status));
  return static_cast<int>(status);
}

// The positional arguments of `argv` as the bytes given. The parser sees
// the arguments as text, and a name in a code page other than the locale's
// (a Windows maker's 8-bit name) does not survive that; so they are found
// again among the raw arguments: all that are neither an option nor the
// value of one of `valueOptions` (long names), and everything after "--".
std::vector<std::string> PositionalBytes(int argc, const char* const* argv,
                                         const std::vector<std::string_view>& valueOptions) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" counts as positional, as it does for QCommandLineParser; the two must agree on
    // which arguments are positional.
    if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
      positional.emplace_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument.starts_with("--") && argument.find('=') == std::string_view::npos &&
               std::find(valueOptions.begin(), valueOptions.end(), argument.substr(2)) !=
                   valueOptions.end()) {
      // "--work-folder DIR NAME" has to skip DIR, or it would be taken for a product.
      // "--work-folder=DIR NAME" holds its value in the same argument, so there the test for '='
      // keeps NAME from being skipped.
      ++i;  // its value
    }
  }
  return positional;
}

// Makes `folder` the current folder, as QDir::setCurrent would; when it
// cannot, the system's reason (which QDir drops), for the message.
std::optional<std::string> EnterFolder(const QString& folder) {
  std::error_code error;
  std::filesystem::current_path(std::filesystem::path(folder.toStdU16String()), error);
  if (!error) return std::nullopt;
  return error.message();
}

// What --all says when it finds nothing to upgrade: where it looked.
std::string NoInstalledProductText(const std::vector<std::string>& lines, const AppPaths& appPaths) {
  std::error_code error;
  const std::string list = PathText(std::filesystem::absolute("Products.csv", error));
  if (lines.empty()) {
    return "No installed product was found: \"" + list +
           "\" lists no product; each product's installer adds its line there";
  }
  return "No installed product was found: no product of \"" + list + "\" has an App Paths entry in " +
         appPaths.Where() + "; each product's installer registers its install folder there";
}

// What a run without a server line says: a settings file that is not
// there is named as missing, since that is what to fix.
std::string NoServerText(const std::string& settingsPath) {
  std::error_code error;
  const bool exists = std::filesystem::exists(std::filesystem::path(settingsPath), error);
  if (error) {
    return "The settings file \"" + settingsPath + "\" cannot be reached: " + error.message() +
           "; make its folders open to you, or name another file with TARVIK_SETTINGS";
  }
  if (!exists) {
    return "The settings file \"" + settingsPath +
           "\" does not exist: create it with a line server = host,user,password, and make it private to "
           "you with: " +
           MakePrivateCommand(settingsPath);
  }
  return "No update server is set in \"" + settingsPath + "\" (server = host,user,password)";
}

// The products --all upgrades: every installed one, once, at the place of
// its last line (the line a product name chooses).
std::vector<InstalledProduct> EveryProductOnce(const std::vector<InstalledProduct>& installed) {
  std::vector<InstalledProduct> products;
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (ChosenProduct(installed, installed[i].Product[0]) == i) products.push_back(installed[i]);
  }
  return products;
}

// What one invocation asks for, once its arguments are parsed.
struct Invocation {
  ConsoleOptions Console;
  bool Parsed = false;
  QString ParseError;
  bool Help = false;
  QString HelpText;
  bool Version = false;
  bool List = false;
  bool All = false;
  bool DryRun = false;
  bool Wait = false;
  /// --work-folder, when given.
  std::optional<QString> WorkFolder;
  QStringList Positional;
};

// The options, as --help lists them, and what the arguments say of each.
Invocation ParseOptions() {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromStdString(Description()));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption workFolder(
      QStringLiteral("work-folder"),
      QStringLiteral("The folder holding Products.csv and Files (default: the work-folder setting, else the "
                     "current folder)."),
      QStringLiteral("DIR"));
  const QCommandLineOption list(
      QStringLiteral("list"),
      QStringLiteral("Print the installed products: name, display name, install folder."));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print one JSON object per event."));
  const QCommandLineOption yes(QStringLiteral("yes"),
                               QStringLiteral("Go on at once when a program to be replaced is running."));
  const QCommandLineOption all(QStringLiteral("all"),
                               QStringLiteral("Upgrade every installed product, one after another; the exit "
                                              "status is the highest of their runs'."));
  const QCommandLineOption dryRun(
      QStringLiteral("dry-run"),
      QStringLiteral("Fetch and check the catalog only: print each file that would be upgraded, with its "
                     "installed and new version, and whether an interrupted upgrade would be completed; "
                     "write nothing (the catalog goes to a temporary folder, removed at the end)."));
  const QCommandLineOption verbose(
      QStringLiteral("verbose"),
      QStringLiteral("Also print the causes behind the run's texts: the HTTP status, the connection's "
                     "error, the proxy (always in --json)."));
  const QCommandLineOption wait(QStringLiteral("wait"),
                                QStringLiteral("Wait while another upgrade runs in the same work folder."));
  parser.addOptions({workFolder, list, all, dryRun, json, verbose, yes, wait});
  parser.addPositionalArgument(
      QStringLiteral("PRODUCT"),
      QStringLiteral("The product's App Paths name, field 0 of its line in Products.csv."));

  Invocation invocation;
  invocation.Parsed = parser.parse(QCoreApplication::arguments());
  if (!invocation.Parsed) invocation.ParseError = parser.errorText();
  invocation.Console.Json = parser.isSet(json);
  invocation.Console.AssumeYes = parser.isSet(yes);
  invocation.Console.CanAsk = IsTerminal(stdin);
  invocation.Console.Progress = !invocation.Console.Json && IsTerminal(stdout);
  invocation.Console.Verbose = parser.isSet(verbose);
  invocation.Console.JournalOut = IsJournalStream(stdout);
  invocation.Console.JournalErr = IsJournalStream(stderr);
  invocation.Help = parser.isSet(helpOption);
  if (invocation.Help) invocation.HelpText = parser.helpText();
  invocation.Version = parser.isSet(versionOption);
  invocation.List = parser.isSet(list);
  invocation.All = parser.isSet(all);
  invocation.DryRun = parser.isSet(dryRun);
  invocation.Wait = parser.isSet(wait);
  if (parser.isSet(workFolder)) invocation.WorkFolder = parser.value(workFolder);
  invocation.Positional = parser.positionalArguments();
  return invocation;
}

// The exit status when the program ends before any run; nothing when it goes on.
using EarlyExit = std::optional<int>;

// The arguments that end the program at once (--help, --version) or that
// do not go together; then --work-folder, entered.
EarlyExit CheckArguments(ConsoleView& view, const Invocation& invocation) {
  if (!invocation.Parsed)
    return Fail(view, ExitStatus::Usage, Local(invocation.ParseError) + " (see --help)");
  if (invocation.Help) {
    std::fputs(invocation.HelpText.toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (invocation.Version) {
    std::printf("tarvik-cli %s\n", TARVIK_VERSION);
    return 0;
  }
  if (invocation.List && (invocation.All || invocation.DryRun)) {
    return Fail(view, ExitStatus::Usage, "--list goes with neither --all nor --dry-run (see --help)");
  }
  const bool noProduct = invocation.List || invocation.All;
  if (noProduct ? !invocation.Positional.isEmpty() : invocation.Positional.size() != 1) {
    return Fail(view, ExitStatus::Usage,
                "expected " +
                    std::string(!noProduct        ? "one PRODUCT"
                                : invocation.List ? "no PRODUCT with --list"
                                                  : "no PRODUCT with --all") +
                    " (see --help)");
  }
  if (invocation.WorkFolder) {
    if (const std::optional<std::string> reason = EnterFolder(*invocation.WorkFolder)) {
      return Fail(view, ExitStatus::Usage,
                  "Cannot use the work folder \"" + Local(*invocation.WorkFolder) + "\": " + *reason);
    }
  }
  return std::nullopt;
}

// The settings and the App Paths store; without --work-folder, the settings
// may name the folder, so that where the program was started does not matter.
EarlyExit OpenSession(ConsoleView& view, const Invocation& invocation, std::optional<Session>& session) {
  try {
    session.emplace();
  } catch (const std::exception& error) {
    return Fail(view, ExitStatus::BadSettings, ErrorReportText(error.what()));
  }
  if (const std::string& folder = session->RunSettings().WorkFolder;
      !invocation.WorkFolder && !folder.empty()) {
    if (const std::optional<std::string> reason = EnterFolder(QString::fromLocal8Bit(folder))) {
      return Fail(view, ExitStatus::BadSettings,
                  "Cannot use the work folder \"" + folder + "\": " + *reason +
                      " (the work-folder setting in \"" + session->SettingsPath() + "\")");
    }
  }
  return std::nullopt;
}

// The products to run, from Products.csv and App Paths: every installed
// one with --all, else the one named. --list prints them and ends here.
EarlyExit ChooseProducts(ConsoleView& view, const Invocation& invocation, const Session& session, int argc,
                         const char* const* argv, std::vector<InstalledProduct>& products) {
  std::vector<InstalledProduct> installed;
  std::vector<std::string> lines;
  bool known = false;
  std::string wanted;
  if (!invocation.List && !invocation.All) {
    const std::vector<std::string> given = PositionalBytes(argc, argv, {"work-folder"});
    wanted = given.size() == 1 ? given.front() : Local(invocation.Positional.front());
  }
  try {
    lines = ReadTextLines("Products.csv");
    known = ListsProduct(lines, wanted);
    ForEachInstalledProduct(lines, session.Paths(),
                            [&](const InstalledProduct& product) { installed.push_back(product); });
  } catch (const std::exception& error) {
    return Fail(view, ExitStatus::Failed, ErrorReportText(error.what()));
  }

  if (invocation.List) {
    for (const InstalledProduct& product : installed) {
      view.ShowProduct(product.Product[0], product.Product[1], product.InstallFolder);
    }
    return 0;
  }
  if (invocation.All) {
    products = EveryProductOnce(installed);
    if (products.empty()) {
      return Fail(view, ExitStatus::NotInstalled, NoInstalledProductText(lines, session.Paths()));
    }
  } else if (const std::optional<std::size_t> chosen = ChosenProduct(installed, wanted)) {
    products.push_back(installed[*chosen]);
  } else {
    return known ? Fail(view, ExitStatus::NotInstalled,
                        "\"" + wanted + "\" is not installed (it has no App Paths entry)")
                 : Fail(view, ExitStatus::UnknownProduct, "\"" + wanted + "\" is not in Products.csv");
  }
  if (session.RunSettings().ServerLines.empty()) {
    return Fail(view, ExitStatus::BadSettings, NoServerText(session.SettingsPath()));
  }
  return std::nullopt;
}

// --wait: holds the work folder once no other run holds it, or until a
// signal stops the program (`stoppedBy` is set then).
EarlyExit WaitForWorkFolder(ConsoleView& view, tUpgrader& upgrader, const std::string& stoppedBy) {
  try {
    bool told = false;
    while (stoppedBy.empty() && !upgrader.HoldWorkFolder()) {
      if (!told) view.SetStatusText(0, "Waiting: " + tUpgrader::BusyText());
      told = true;
      QEventLoop pause;
      QTimer::singleShot(kWaitPollMs, &pause, &QEventLoop::quit);
      pause.exec();
    }
  } catch (const std::exception& error) {
    return Fail(view, ExitStatus::Failed, ErrorReportText(error.what()));
  }
  return std::nullopt;
}

// Runs `products` one after another, until one is stopped or the
// extraction engine is missing; the highest of their exit statuses.
int RunProducts(QCoreApplication& application, ConsoleView& view, const Invocation& invocation,
                const Session& session, const std::vector<InstalledProduct>& products) {
  // A dry run writes nothing: it needs no work folder, and so neither makes,
  // waits for, holds nor empties one.
  const bool checkOnly = invocation.DryRun;
  auto upgrader = std::make_unique<tUpgrader>(view, session.Paths(), session.RunSettings());
  if (checkOnly) upgrader->LeaveWorkFolderAlone();
  std::string stoppedBy;
  auto stopSignals = std::make_unique<StopSignals>([&](const std::string& name) {
    if (!stoppedBy.empty()) return;
    stoppedBy = name;
    upgrader->Stop();
    QCoreApplication::exit(0);
  });
  if (invocation.Wait && !checkOnly) {
    if (const EarlyExit exit = WaitForWorkFolder(view, *upgrader, stoppedBy)) return *exit;
  }
  int worst = 0;
  for (const InstalledProduct& product : products) {
    if (!stoppedBy.empty()) break;
    view.BeginRun(product.Product[0], product.Product[1], invocation.All);
    RunGuarded([&] {
      if (checkOnly) {
        upgrader->StartCatalogCheck(product.Product);
      } else {
        upgrader->StartUpgrade(product.Product);
      }
    });
    if (!view.End()) application.exec();
    if (!view.End()) break;  // stopped
    worst = std::max(worst, static_cast<int>(ExitStatusOf(*view.End())));
    // Without its extraction engine no product can be upgraded.
    if (*view.End() == RunEnd::EngineMissing) break;
  }
  // Abandons the transfers and empties the work folder (a dry run's
  // temporary folder goes); a console that is closing waits for this before
  // the system ends the program.
  upgrader.reset();
  if (!stoppedBy.empty()) {
    if (!view.End()) view.ShowStopped(stoppedBy);
    worst = std::max(worst, static_cast<int>(ExitStatusOf(RunEnd::Stopped)));
  }
  stopSignals.reset();
  if (invocation.All) view.EndWithoutRun(worst, "all");
  return worst;
}

}  // namespace

int RunCommandLine(QCoreApplication& application, int argc, const char* const* argv) {
  QCoreApplication::setApplicationName(QStringLiteral("tarvik-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  const Invocation invocation = ParseOptions();
  ConsoleView view(invocation.Console, stdout, stdin);
  SetErrorReportHandler([&view](const std::string& text) { view.ShowError(text); });
  if (const EarlyExit exit = CheckArguments(view, invocation)) return *exit;
  std::optional<Session> session;
  if (const EarlyExit exit = OpenSession(view, invocation, session)) return *exit;
  std::vector<InstalledProduct> products;
  if (const EarlyExit exit = ChooseProducts(view, invocation, *session, argc, argv, products)) return *exit;
  return RunProducts(application, view, invocation, *session, products);
}
