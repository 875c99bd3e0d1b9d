// tarvik-cli as a script or a scheduled job runs it: a separate process, its
// standard input and output pipes, against the project's update server. The
// product's file is Tool.exe, a name no other test program runs, since the
// running-program check sees every process of the machine.
#ifndef _WIN32
#include <dlfcn.h>
#include <link.h>
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#endif

#include "common/native_path.h"
#include "tests/app/cli_process.h"
#include "tests/app/signing.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/busy_program.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/zip_writer.h"
#include "tools/update_server.h"

namespace fs = std::filesystem;

namespace {

using Outcome = CliOutcome;

// The first JSON event of `lines` named `name` (with `text`, when given);
// empty when there is none.
QJsonObject JsonEvent(const QStringList& lines, const QString& name, const QString& text = {}) {
  for (const QString& line : lines) {
    const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
    if (event.value(QStringLiteral("event")).toString() != name) continue;
    if (text.isEmpty() || event.value(QStringLiteral("text")).toString() == text) return event;
  }
  return {};
}

// The installed Tool.exe, the catalogs and archives a test may offer.
// FolderInTheWay: a folder of the archive's name in the work folder, not
// empty, where the archive cannot land.
enum class Offer { NewerB, SameB, NotACatalog, BrokenArchive, TooLarge, FolderInTheWay };

#ifndef _WIN32
// The file the dynamic loader opens for `fileName`; empty when it cannot.
QString LoadedLibraryPath(const char* fileName) {
  void* handle = dlopen(fileName, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return {};
  const link_map* map = nullptr;
  QString path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr)
    path = QString::fromLocal8Bit(map->l_name);
  dlclose(handle);
  return QFileInfo(path).canonicalFilePath();
}
#endif

}  // namespace

class TestCli : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RunFixture> run_;

  // Products.csv with Sample.exe installed and Other.exe not; the registry
  // file and a private settings file for the test server.
  // `path` is the install folder as App Paths holds it; `folder` the
  // catalog line's Folder.
  void Prepare(Offer offer, const std::string& extraSettings = "", const std::string& path = "",
               const std::string& folder = "") {
    run_->WriteProducts("Sample.exe,Quenbrix Sample,x\r\nOther.exe,Other,y\r\n");
    if (path.empty()) {
      run_->RegisterProduct("Sample.exe");
    } else {
      run_->WriteRegistry(AppPathsExportOfPath("Sample.exe", path));
    }
    if (offer == Offer::FolderInTheWay) WriteText(run_->Work() / "Files" / "b.zip" / "inside", "");
    run_->WriteSettings(run_->ServerSettings() + extraSettings);
    WriteText(run_->Install() / NativePath(folder) / "Tool.exe", Pe("1.0.0.9"));
    const char* version = offer == Offer::SameB ? "1.0.0.9" : "1.0.0.10";
    run_->Offer("Sample/Catalog.csv",
                offer == Offer::NotACatalog
                    ? std::string("<html>Not Found</html>\r\n")
                    : "Sample.exe\r\nTool.exe," + std::string(version) + "," + folder + ",b.zip,Part T\r\n");
    if (offer == Offer::BrokenArchive) {
      run_->Offer("Sample/b.zip", "not a zip archive");
    } else {
      // Stored, so that the archive is larger than a small download limit.
      run_->OfferZip("Sample/b.zip", {{"Tool.exe", Pe("1.0.0.10") + std::string(100 * 1024, 'x')}},
                     {ZipOptions::Method::Stored});
    }
  }

  // How many data files the big archive holds: enough for a commit that a
  // test can catch midway.
#ifdef _WIN32
  // Windows (under Wine above all) makes and flushes files far more slowly.
  static constexpr int kBigArchiveFiles = 500;
#else
  static constexpr int kBigArchiveFiles = 10000;
#endif

  // Serves a b.zip of Tool.exe and kBigArchiveFiles data files over an
  // older install of all of them.
  void OfferBigArchive() const {
    std::vector<ZipEntry> entries{{"Tool.exe", Pe("1.0.0.10")}};
    for (int i = 0; i < kBigArchiveFiles; ++i) {
      const std::string name = "data/" + std::to_string(i) + ".txt";
      entries.push_back({name, "new " + std::to_string(i)});
      WriteText(run_->Install() / name, "old " + std::to_string(i));
    }
    run_->OfferZip("Sample/b.zip", entries);
  }

  // Every file and folder below `folder` with its kind, its permissions and
  // its bytes (for a link, where it leads).
  static std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> seen;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      const fs::file_status status = it->symlink_status();
      std::string& entry = seen[it->path().lexically_relative(folder).generic_string()];
      entry = std::to_string(static_cast<int>(status.type())) + ' ' +
              std::to_string(static_cast<unsigned>(status.permissions())) + ' ';
      if (fs::is_symlink(status)) {
        entry += fs::read_symlink(it->path()).string();
      } else if (fs::is_regular_file(status)) {
        entry += ReadBytes(it->path());
      }
    }
    return seen;
  }

  // The first path whose entry differs between two snapshots; empty when
  // they are the same.
  static QString FirstDifference(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    for (const auto& [path, entry] : before) {
      const auto other = after.find(path);
      if (other == after.end()) return QString::fromStdString(path + " is gone");
      if (other->second != entry) return QString::fromStdString(path + " changed");
    }
    for (const auto& [path, entry] : after) {
      if (!before.contains(path)) return QString::fromStdString(path + " is new");
    }
    return {};
  }

  // Whether an extraction's staging folder is in the install folder.
  bool HoldsStagingFolder() const {
    for (const auto& entry : fs::directory_iterator(run_->Install())) {
      if (entry.path().filename().string().starts_with(".tarvik-")) return true;
    }
    return false;
  }

  // "old" or "new" when every file of the big archive's install is so,
  // else how many of each.
  QString InstallState(int files) const {
    int fresh = ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") ? 1 : 0;
    for (int i = 0; i < files; ++i) {
      if (ReadBytes(run_->Install() / "data" / (std::to_string(i) + ".txt")) == "new " + std::to_string(i))
        ++fresh;
    }
    if (fresh == 0) return QStringLiteral("old");
    if (fresh == files + 1) return QStringLiteral("new");
    return QStringLiteral("mixed: %1 new, %2 old").arg(fresh).arg(files + 1 - fresh);
  }

  // Serves `process` until it is in `phase` of its archive: "download" (the
  // archive arriving), "staging" (its entries being unpacked) or "commit"
  // (being put in place). False when it ends first.
  bool WaitForPhase(const QString& phase, QProcess& process) const {
    const fs::path temporary = run_->Root() / "work" / "Files" / "Tmp000.zzz";
    for (QElapsedTimer waited; !waited.isValid() || waited.elapsed() < 30000;) {
      if (!waited.isValid()) waited.start();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      if (process.state() == QProcess::NotRunning) return false;
      std::error_code error;
      if (phase == QLatin1String("download")) {
        if (fs::file_size(temporary, error) > 64 * 1024 && !error) return true;
        continue;
      }
      for (const auto& entry : fs::directory_iterator(run_->Install(), error)) {
        if (!entry.path().filename().string().starts_with(".tarvik-")) continue;
        const bool journal = fs::exists(entry.path() / "journal", error);
        if (phase == QLatin1String("commit") ? journal
                                             : !journal && fs::exists(entry.path() / "e" / "data", error))
          return true;
      }
    }
    return false;
  }

  // Starts tarvik-cli with `arguments` in the work folder; `unset` names
  // variables taken out of its environment.
  void Start(QProcess& process, const QStringList& arguments,
             const QString& program = QStringLiteral(TARVIK_CLI), const QStringList& unset = {}) const {
    PrepareCliProcess(process, run_->Root(), unset);
    process.start(program, arguments);
    process.closeWriteChannel();
  }

  // Waits for `process` while this event loop serves its requests.
  static Outcome Finish(QProcess& process) { return FinishCliProcess(process, 30000); }

  // Runs tarvik-cli with `arguments` in the work folder while this event loop
  // serves its requests; `unset` names variables taken out of its environment.
  Outcome Run(const QStringList& arguments, const QString& program = QStringLiteral(TARVIK_CLI),
              const QStringList& unset = {}) {
    QProcess process;
    Start(process, arguments, program, unset);
    return Finish(process);
  }

 private Q_SLOTS:
  void init() {
    run_ = std::make_unique<RunFixture>();
    QVERIFY(run_->IsValid());
  }
  void cleanup() { run_.reset(); }

  void runsEndWithTheirExitStatus_data() {
    QTest::addColumn<int>("offer");
    QTest::addColumn<QString>("extraSettings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    const QStringList sample{QStringLiteral("Sample.exe")};
    QTest::newRow("upgraded") << int(Offer::NewerB) << QString() << sample << 0
                              << QStringLiteral("Upgrade complete");
    QTest::newRow("nothing to upgrade") << int(Offer::SameB) << QString() << sample << 0
                                        << QStringLiteral("Nothing to upgrade, all files up-to-date");
    QTest::newRow("refused catalog") << int(Offer::NotACatalog) << QString() << sample << 5
                                     << QStringLiteral(
                                            "Unable to upgrade, possible internet problems, try again later");
    QTest::newRow("abandoned") << int(Offer::NewerB) << QStringLiteral("max-download = 16K\n") << sample << 6
                               << QStringLiteral(
                                      "Abandoned ~ b.zip is larger than the download limit of 16 KiB");
    QTest::newRow("an archive not upgraded")
        << int(Offer::BrokenArchive) << QString() << sample << 8 << QStringLiteral("Upgrade complete");
    QTest::newRow("an archive lost in the work folder")
        << int(Offer::FolderInTheWay) << QString() << sample << 8 << QStringLiteral("Upgrade complete");
    QTest::newRow("unknown product") << int(Offer::NewerB) << QString()
                                     << QStringList{QStringLiteral("None.exe")} << 3 << QString();
    QTest::newRow("not installed") << int(Offer::NewerB) << QString()
                                   << QStringList{QStringLiteral("Other.exe")} << 4 << QString();
    QTest::newRow("bad settings") << int(Offer::NewerB) << QStringLiteral("colour = blue\n") << sample << 9
                                  << QString();
    QTest::newRow("no product named") << int(Offer::NewerB) << QString() << QStringList() << 2 << QString();
    QTest::newRow("--all with a product")
        << int(Offer::NewerB) << QString()
        << QStringList{QStringLiteral("--all"), QStringLiteral("Sample.exe")} << 2 << QString();
    QTest::newRow("--list with --dry-run")
        << int(Offer::NewerB) << QString()
        << QStringList{QStringLiteral("--list"), QStringLiteral("--dry-run")} << 2 << QString();
    QTest::newRow("a work-folder setting that does not exist")
        << int(Offer::NewerB) << QStringLiteral("work-folder = absent\n") << sample << 9 << QString();
  }

  void runsEndWithTheirExitStatus() {
    QFETCH(int, offer);
    QFETCH(QString, extraSettings);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    Prepare(Offer(offer), extraSettings.toStdString());
    const Outcome outcome = Run(arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    if (!lastLine.isEmpty()) {
      QVERIFY2(!outcome.lines.isEmpty(), outcome.errors.constData());
      QCOMPARE(outcome.lines.back(), lastLine);
    } else {
      QVERIFY(outcome.lines.isEmpty());
      QVERIFY(!outcome.errors.isEmpty());
    }
    // No password in anything the program printed.
    QVERIFY(!outcome.lines.join(u'\n').contains(QStringLiteral("secret")));
    QVERIFY(!outcome.errors.contains("secret"));
  }

  // With the maker's key trusted: a signed upgrade, and the exit status of
  // a refused signature or pin.
  void signedRuns_data() {
    QTest::addColumn<QString>("flaw");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");  // a line of the output
    QTest::newRow("signed and pinned") << QString() << 0 << QStringLiteral("Part T Upgraded");
    QTest::newRow("catalog unsigned")
        << QStringLiteral("unsigned") << 10
        << QStringLiteral("Catalog refused: its signature file is missing: the server answered HTTP 404");
    QTest::newRow("a password the server refuses")
        << QStringLiteral("password") << 10
        << QStringLiteral(
               "Catalog refused: the server refused the user name or password (HTTP 401); check the server "
               "line and the password in the settings");
    QTest::newRow("archive unpinned") << QStringLiteral("unpinned") << 10
                                      << QStringLiteral(
                                             "Part T could not be upgraded: the catalog gives no sha256:<64 "
                                             "lower-case hex digits>:<bytes> pin "
                                             "for it");
  }

  void signedRuns() {
    if (MinisignCommand().isEmpty()) QSKIP("minisign is not installed (scripts/bootstrap)");
    QFETCH(QString, flaw);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    const Signer maker(run_->Root(), "maker");
    Prepare(Offer::NewerB, "trusted-key = " + maker.PublicLine + "\n");
    const std::string before = ReadBytes(run_->Install() / "Tool.exe");
    const fs::path served = run_->Root() / "served" / "Sample";
    std::string catalog = "Sample.exe\r\nTool.exe,1.0.0.10,,b.zip,Part T";
    if (flaw != "unpinned") catalog += ',' + Signer::Pin(served / "b.zip");
    WriteText(served / "Catalog.csv", catalog + "\r\n");
    if (flaw != "unsigned")
      maker.Sign(served / "Catalog.csv", Signer::Comment(served / "Catalog.csv", 1700000000));
    if (flaw == "password") run_->Server().setCredentials("demo", "another secret");
    const Outcome outcome = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, exitCode);
    QVERIFY2(outcome.lines.contains(line), qPrintable(outcome.lines.join(u'\n')));
    QCOMPARE(ReadBytes(run_->Install() / "Tool.exe") == before, exitCode != 0);
    const bool marked = flaw.isEmpty() || flaw == "unpinned";
    QCOMPARE(ReadBytes(run_->Root() / "tarvik.state"), std::string(marked ? "Sample.exe 1700000000\n" : ""));
  }

  // A line that is up to date but shares its archive with a later line is
  // installed with that archive, before the lines between them: their
  // archives, staged ahead of it, are still checked against their pins. Here
  // c.zip is not what its line pins.
  void aLineBetweenTwoOfOneArchiveIsStillChecked() {
    if (MinisignCommand().isEmpty()) QSKIP("minisign is not installed (scripts/bootstrap)");
    const Signer maker(run_->Root(), "maker");
    Prepare(Offer::NewerB, "trusted-key = " + maker.PublicLine + "\n");
    const fs::path served = run_->Root() / "served" / "Sample";
    WriteZip((served / "c.zip").string(), {{"C.dll", "the maker's C " + std::string(1000, 'c')}});
    const std::string cPin = Signer::Pin(served / "c.zip");
    WriteZip((served / "c.zip").string(), {{"C.dll", "another C"}});
    const std::string bPin = Signer::Pin(served / "b.zip");
    WriteText(served / "Catalog.csv", "Sample.exe\r\nTool.exe,1.0.0.9,,b.zip,Part A," + bPin +
                                          "\r\nC.dll,,,c.zip,Part C," + cPin +
                                          "\r\nTool.exe,1.0.0.10,,b.zip,Part T," + bPin + "\r\n");
    maker.Sign(served / "Catalog.csv", Signer::Comment(served / "Catalog.csv", 1700000000));
    const Outcome outcome = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 10);
    QVERIFY2(!outcome.lines.filter(QStringLiteral("Part C could not be upgraded: ")).isEmpty(),
             qPrintable(outcome.lines.join(u'\n')));
    QVERIFY(!fs::exists(run_->Install() / "C.dll"));
    QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));
  }

  void printsTheUpgradeAsLines() {
    Prepare(Offer::NewerB);
    const Outcome outcome = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 0);
    const QString host = QString::fromLatin1(run_->Server().hostPort());
    // Each of the two jobs connects.
    QCOMPARE(outcome.lines,
             QStringList({QStringLiteral("Connecting...") + host, QStringLiteral("Receiving...Catalog.csv"),
                          QStringLiteral("Connecting...") + host, QStringLiteral("Receiving...b.zip"),
                          QStringLiteral("Upgrading...Tool.exe"), QStringLiteral("Part T Upgraded"),
                          QStringLiteral("Upgrade complete")}));
    QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));
  }

  // Without a terminal the running-program message does not wait, with or
  // without --yes; the extraction follows.
  void aRunningProgramIsNamedAndTheRunGoesOn_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("no terminal") << false;
    QTest::newRow("--yes") << true;
  }

  void aRunningProgramIsNamedAndTheRunGoesOn() {
    QFETCH(bool, yes);
    Prepare(Offer::NewerB);
    BusyProgram busy(run_->Root() / "bin" / "Tool.exe");
    QVERIFY(busy.Started());
    QStringList arguments{QStringLiteral("Sample.exe")};
    if (yes) arguments << QStringLiteral("--yes");
    const Outcome outcome = Run(arguments);
    busy.Stop();
    QCOMPARE(outcome.exitCode, 0);
    QVERIFY(
        outcome.lines.contains(QStringLiteral("Part T is still running - close it NOW, then click \"OK\"")));
    QCOMPARE(outcome.lines.back(), QStringLiteral("Upgrade complete"));
  }

  // The file of a program that is still running is replaced all the same:
  // Windows lets it be renamed though not replaced, so it moves aside, and
  // goes at the next run once the program has ended.
  void aRunningProgramsFileIsReplaced() {
    Prepare(Offer::NewerB);
    fs::remove(run_->Install() / "Tool.exe");
    BusyProgram busy(run_->Install() / "Tool.exe");
    QVERIFY(busy.Started());
    const Outcome outcome = Run({QStringLiteral("--yes"), QStringLiteral("Sample.exe")});
    QVERIFY2(outcome.exitCode == 0 && outcome.lines.contains(QStringLiteral("Part T Upgraded")),
             qPrintable(outcome.lines.join(u'\n')));
    QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));
    busy.Stop();
    QCOMPARE(Run({QStringLiteral("Sample.exe")}).exitCode, 0);
    QVERIFY(!HoldsStagingFolder());
  }

  void jsonEventsParse() {
    Prepare(Offer::NewerB);
    const Outcome outcome = Run({QStringLiteral("--json"), QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 0);
    QStringList events;
    for (const QString& line : outcome.lines) {
      QJsonParseError error{};
      const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
      QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(line));
      const QJsonObject event = document.object();
      const QString name = event.value(QStringLiteral("event")).toString();
      if (name == QStringLiteral("progress")) {
        QVERIFY(event.value(QStringLiteral("have")).toInteger() > 0);
        continue;
      }
      events << name + u' ' +
                    (name == QStringLiteral("end") ? event.value(QStringLiteral("result")).toString()
                                                   : event.value(QStringLiteral("text")).toString());
    }
    QCOMPARE(events.back(), QStringLiteral("end upgraded"));
    QVERIFY(events.contains(QStringLiteral("message Part T Upgraded")));
    QVERIFY(events.contains(QStringLiteral("status Upgrade complete")));

    // The install phase's events say which line they are about.
    const QJsonObject upgraded = JsonEvent(outcome.lines, QStringLiteral("message"));
    QCOMPARE(upgraded.value(QStringLiteral("product")).toString(), QStringLiteral("Sample.exe"));
    QCOMPARE(upgraded.value(QStringLiteral("file")).toString(), QStringLiteral("Tool.exe"));
    QCOMPARE(upgraded.value(QStringLiteral("archive")).toString(), QStringLiteral("b.zip"));
    QCOMPARE(upgraded.value(QStringLiteral("installed")).toString(), QStringLiteral("1.0.0.9"));
    QCOMPARE(upgraded.value(QStringLiteral("new")).toString(), QStringLiteral("1.0.0.10"));
    QVERIFY(!JsonEvent(outcome.lines, QStringLiteral("status"), QStringLiteral("Upgrade complete"))
                 .contains(QStringLiteral("file")));
  }

  // Whatever stops the program before a run, its JSON output ends as a run's does.
  void jsonEndsAlsoWithoutARun_data() {
    QTest::addColumn<QString>("extraSettings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("unknown product") << QString() << QStringList{QStringLiteral("None.exe")} << 3;
    QTest::newRow("bad settings") << QStringLiteral("colour = blue\n")
                                  << QStringList{QStringLiteral("Sample.exe")} << 9;
    QTest::newRow("wrong use") << QString() << QStringList{QStringLiteral("--bogus")} << 2;
  }

  void jsonEndsAlsoWithoutARun() {
    QFETCH(QString, extraSettings);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    Prepare(Offer::NewerB, extraSettings.toStdString());
    const Outcome outcome = Run(QStringList{QStringLiteral("--json")} + arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.lines.size(), 2);
    QCOMPARE(JsonEvent(outcome.lines, QStringLiteral("error")).size(), 2);  // event and text
    QCOMPARE(outcome.lines.back(),
             QStringLiteral("{\"event\":\"end\",\"exit\":%1,\"result\":\"error\"}").arg(exitCode));
  }

  // A dry run fetches the catalog alone and changes nothing; it ends as the
  // catalog phase of a run would.
  void dryRunFetchesTheCatalogOnly_data() {
    QTest::addColumn<int>("offer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("a file to upgrade")
        << int(Offer::NewerB) << 0
        << QStringLiteral("Would upgrade Part T: Tool.exe 1.0.0.9 -> 1.0.0.10 (b.zip)");
    QTest::newRow("nothing to upgrade")
        << int(Offer::SameB) << 0 << QStringLiteral("Nothing to upgrade, all files up-to-date");
    QTest::newRow("not the catalog") << int(Offer::NotACatalog) << 5
                                     << QStringLiteral(
                                            "Unable to upgrade, possible internet problems, try again later");
  }

  void dryRunFetchesTheCatalogOnly() {
    QFETCH(int, offer);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    Prepare(Offer(offer));
    const std::string before = ReadBytes(run_->Install() / "Tool.exe");
    const Outcome outcome = Run({QStringLiteral("--dry-run"), QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.lines.back(), lastLine);
    QCOMPARE(run_->Server().requests().size(), 1);
    QVERIFY(run_->Server().requests().front().RequestLine.contains("/Catalog.csv"));
    QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == before);

    const Outcome json =
        Run({QStringLiteral("--dry-run"), QStringLiteral("--json"), QStringLiteral("Sample.exe")});
    const QJsonObject would = JsonEvent(json.lines, QStringLiteral("would-upgrade"));
    QCOMPARE(would.isEmpty(), offer != int(Offer::NewerB));
    if (!would.isEmpty()) {
      QCOMPARE(would.value(QStringLiteral("installed")).toString(), QStringLiteral("1.0.0.9"));
      QCOMPARE(would.value(QStringLiteral("new")).toString(), QStringLiteral("1.0.0.10"));
      QCOMPARE(JsonEvent(json.lines, QStringLiteral("end")).value(QStringLiteral("result")).toString(),
               QStringLiteral("would-upgrade"));
    }
  }

  // A signed catalog that a dry run checked is not recorded: the run that
  // installs it does that.
  void dryRunRecordsNoSignedCatalog() {
    if (MinisignCommand().isEmpty()) QSKIP("minisign is not installed (scripts/bootstrap)");
    const Signer maker(run_->Root(), "maker");
    Prepare(Offer::NewerB, "trusted-key = " + maker.PublicLine + "\n");
    const fs::path served = run_->Root() / "served" / "Sample";
    WriteText(served / "Catalog.csv",
              "Sample.exe\r\nTool.exe,1.0.0.10,,b.zip,Part T," + Signer::Pin(served / "b.zip") + "\r\n");
    maker.Sign(served / "Catalog.csv", Signer::Comment(served / "Catalog.csv", 1700000000));
    const Outcome outcome = Run({QStringLiteral("--dry-run"), QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.lines.back(),
             QStringLiteral("Would upgrade Part T: Tool.exe 1.0.0.9 -> 1.0.0.10 (b.zip)"));
    QVERIFY(!fs::exists(run_->Root() / "tarvik.state") || ReadBytes(run_->Root() / "tarvik.state").empty());
    // A line the signed catalog does not pin is its refusal.
    WriteText(served / "Catalog.csv", "Sample.exe\r\nTool.exe,1.0.0.10,,b.zip,Part T\r\n");
    maker.Sign(served / "Catalog.csv", Signer::Comment(served / "Catalog.csv", 1700000000));
    const Outcome unpinned = Run({QStringLiteral("--dry-run"), QStringLiteral("Sample.exe")});
    QCOMPARE(unpinned.exitCode, 10);
    QVERIFY2(unpinned.lines.back().startsWith(QStringLiteral("Part T could not be upgraded: ")),
             qPrintable(unpinned.lines.join(u'\n')));
  }

  // --all runs every installed product once, in the order of Products.csv
  // (a product listed twice at its last line), and exits with the highest
  // status of its runs.
  void allUpgradesEveryInstalledProduct() {
    Prepare(Offer::NewerB);
    WriteText(run_->Root() / "work" / "Products.csv",
              "Sample.exe,Quenbrix Sample,x\r\nOther.exe,Other,y\r\nSecond.exe,Second,z\r\n"
              "Sample.exe,Sample again,w\r\n");
    WriteAppPathsRegistry(
        run_->Root() / "r.reg",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
        "Paths\\Sample.exe]\r\n\"Path\"=\"" +
            run_->Install().generic_string() +
            "/\"\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
            "Paths\\Second.exe]\r\n\"Path\"=\"" +
            (run_->Root() / "second").generic_string() + "/\"\r\n");
    WriteText(run_->Root() / "served" / "Second" / "Catalog.csv", "<html>Not Found</html>\r\n");
    const Outcome outcome = Run({QStringLiteral("--all")});
    QCOMPARE(outcome.exitCode, 5);
    QCOMPARE(outcome.lines.filter(QStringLiteral("Product ")),
             QStringList({QStringLiteral("Product Second.exe (Second)"),
                          QStringLiteral("Product Sample.exe (Sample again)")}));
    QVERIFY(outcome.lines.contains(
        QStringLiteral("Unable to upgrade, possible internet problems, try again later")));
    QCOMPARE(outcome.lines.back(), QStringLiteral("Upgrade complete"));
    QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));

    const Outcome json = Run({QStringLiteral("--all"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 5);
    QStringList ends;
    for (const QString& line : json.lines) {
      const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
      if (event.value(QStringLiteral("event")).toString() != QStringLiteral("end")) continue;
      ends << event.value(QStringLiteral("product")).toString() + u' ' +
                  event.value(QStringLiteral("result")).toString();
    }
    QCOMPARE(ends, QStringList({QStringLiteral("Second.exe catalog-refused"),
                                QStringLiteral("Sample.exe nothing-to-upgrade"), QStringLiteral(" all")}));
  }

  // The password entry carries what a server line cannot; a password the
  // server refuses shows its real cause with --verbose and in JSON, while
  // the run's own texts stay as they are.
  void passwordsAndTheirRefusal_data() {
    QTest::addColumn<QString>("serverPassword");
    QTest::addColumn<QString>("extraSettings");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("a password entry with commas and blanks")
        << QStringLiteral("se,cr et") << QStringLiteral("password = se,cr et\n") << 0;
    QTest::newRow("the server line's own password") << QStringLiteral("secret") << QString() << 0;
    QTest::newRow("a password the server refuses") << QStringLiteral("other secret") << QString() << 5;
  }

  void passwordsAndTheirRefusal() {
    QFETCH(QString, serverPassword);
    QFETCH(QString, extraSettings);
    QFETCH(int, exitCode);
    run_->Server().setCredentials("demo", serverPassword.toUtf8());
    Prepare(Offer::NewerB, extraSettings.toStdString());
    const QString cause = QStringLiteral("Cause: Catalog.csv from ") +
                          QString::fromLatin1(run_->Server().hostPort()) +
                          QStringLiteral(": the server refused the user name or password (HTTP 401)");
    const Outcome plain = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(plain.exitCode, exitCode);
    QVERIFY(!plain.lines.join(u'\n').contains(QStringLiteral("Cause: ")));
    const Outcome verbose = Run({QStringLiteral("--verbose"), QStringLiteral("Sample.exe")});
    QCOMPARE(verbose.lines.contains(cause), exitCode != 0);
    if (exitCode != 0) {
      QCOMPARE(verbose.lines.back(),
               QStringLiteral("Unable to upgrade, possible internet problems, try again later"));
      const Outcome json = Run({QStringLiteral("--json"), QStringLiteral("Sample.exe")});
      QCOMPARE(JsonEvent(json.lines, QStringLiteral("cause")).value(QStringLiteral("text")).toString(),
               cause.mid(7));
    }
    for (const Outcome* outcome : {&plain, &verbose}) {
      QVERIFY(!outcome->lines.join(u'\n').contains(QStringLiteral("secret")));
      QVERIFY(!outcome->lines.join(u'\n').contains(QStringLiteral("se,cr")));
    }
  }

  // Under systemd each line carries the journal's priority, but only on the
  // stream that really is the journal's.
  void journalPriorities_data() {
    QTest::addColumn<bool>("journal");
    QTest::newRow("stdout is the journal stream") << true;
    QTest::newRow("JOURNAL_STREAM names another stream") << false;
  }

  void journalPriorities() {
#ifdef _WIN32
    QSKIP("systemd's journal is Linux's");
#else
    QFETCH(bool, journal);
    Prepare(Offer::BrokenArchive);
    // The shell names the pipe it hands on as standard output: fd 3 is that
    // pipe inside the command substitution too.
    const QString stream = journal ? QStringLiteral("$(stat -L -c %d:%i /dev/fd/3)") : QStringLiteral("1:1");
    const Outcome outcome =
        Run({QStringLiteral("-c"),
             QStringLiteral("exec 3>&1; stream=") + stream +
                 QStringLiteral("; exec 3>&-; export JOURNAL_STREAM=$stream; exec \"$0\" Sample.exe"),
             QStringLiteral(TARVIK_CLI)},
            QStringLiteral("/bin/sh"));
    QCOMPARE(outcome.exitCode, 8);
    const QString prefix = journal ? QStringLiteral("<6>") : QString();
    QCOMPARE(outcome.lines.front(),
             prefix + QStringLiteral("Connecting...") + QString::fromLatin1(run_->Server().hostPort()));
    QVERIFY2(outcome.lines.filter(QStringLiteral("could not be upgraded"))
                 .front()
                 .startsWith(journal ? "<4>Part T" : "Part T"),
             qPrintable(outcome.lines.join(u'\n')));
#endif
  }

  // Each kind of line a run prints carries its priority in the journal:
  // the run's end by a failure is an error, a line or a catalog that could
  // not be upgraded a warning, a line upgraded a notice, progress info.
  void journalPrioritiesOfEachKind_data() {
    QTest::addColumn<int>("offer");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QStringList>("lines");  // lines of the output, each with its priority
    // A key of the right form: the catalog's missing signature is refused before any key is used.
    const QString key =
        QStringLiteral("trusted-key = RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico\n");
    QTest::newRow("upgraded") << int(Offer::NewerB) << QString()
                              << QStringList{QStringLiteral("<6>Upgrading...Tool.exe"),
                                             QStringLiteral("<5>Part T Upgraded"),
                                             QStringLiteral("<6>Upgrade complete")};
    QTest::newRow("abandoned") << int(Offer::NewerB) << QStringLiteral("max-download = 16K\n")
                               << QStringList{QStringLiteral(
                                      "<3>Abandoned ~ b.zip is larger than the download limit of 16 KiB")};
    QTest::newRow("not a catalog")
        << int(Offer::NotACatalog) << QString()
        << QStringList{QStringLiteral("<4>Unable to upgrade, possible internet problems, try again later")};
    QTest::newRow("catalog refused")
        << int(Offer::NewerB) << key
        << QStringList{QStringLiteral(
               "<3>Catalog refused: its signature file is missing: the server answered HTTP 404")};
  }

  void journalPrioritiesOfEachKind() {
#ifdef _WIN32
    QSKIP("systemd's journal is Linux's");
#else
    QFETCH(int, offer);
    QFETCH(QString, settings);
    QFETCH(QStringList, lines);
    Prepare(static_cast<Offer>(offer), settings.toStdString());
    const Outcome outcome =
        Run({QStringLiteral("-c"),
             QStringLiteral("exec 3>&1; stream=$(stat -L -c %d:%i /dev/fd/3); exec 3>&-; export "
                            "JOURNAL_STREAM=$stream; exec \"$0\" Sample.exe"),
             QStringLiteral(TARVIK_CLI)},
            QStringLiteral("/bin/sh"));
    for (const QString& line : lines)
      QVERIFY2(outcome.lines.contains(line), qPrintable(outcome.lines.join(u'\n')));
#endif
  }

  void listsTheInstalledProducts() {
    Prepare(Offer::NewerB);
    const Outcome outcome = Run({QStringLiteral("--list")});
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.lines, QStringList{QStringLiteral("Sample.exe\tQuenbrix Sample\t") +
                                        QString::fromStdString(run_->Install().generic_string()) + u'/'});
  }

  // What stops the program before a run names the file or folder it found
  // wrong and why: an administrator's first runs on a new machine, where the
  // work folder, the registry file, the product list or the settings file
  // are not there yet. "@" in an expected text stands for the test's folder.
  void errorsBeforeARunSayWhereAndWhy_data() {
    QTest::addColumn<QString>("change");  // what is taken away from the prepared machine
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    const QStringList all{QStringLiteral("--all")};
    QTest::newRow("no work folder")
        << QString()
        << QStringList{QStringLiteral("--work-folder"), QStringLiteral("@/absent"), QStringLiteral("--all")}
        << 2 << QStringLiteral("Cannot use the work folder \"@/absent\": No such file or directory");
    QTest::newRow("the work-folder setting names no folder")
        << QStringLiteral("work-folder") << all << 9
        << QStringLiteral(
               "Cannot use the work folder \"@/absent\": No such file or directory (the work-folder "
               "setting in \"@/tarvik.conf\")");
    QTest::newRow("no registry file")
        << QStringLiteral("registry") << all << 4
        << QStringLiteral(
               "No installed product was found: no product of \"@/work/Products.csv\" has an App "
               "Paths entry in the registry file \"@/r.reg\", which does not exist (the registry "
               "setting or TARVIK_REGISTRY names another); each product's installer registers its "
               "install folder there");
    QTest::newRow("no product in the registry file")
        << QStringLiteral("registry entries")
        << QStringList{QStringLiteral("--dry-run"), QStringLiteral("--all")} << 4
        << QStringLiteral(
               "No installed product was found: no product of \"@/work/Products.csv\" has an App "
               "Paths entry in the registry file \"@/r.reg\"; each product's installer registers "
               "its install folder there");
    QTest::newRow("an empty product list")
        << QStringLiteral("products") << all << 4
        << QStringLiteral(
               "No installed product was found: \"@/work/Products.csv\" lists no product; each "
               "product's installer adds its line there");
    QTest::newRow("no settings file")
        << QStringLiteral("settings") << QStringList{QStringLiteral("Sample.exe")} << 9
        << QStringLiteral(
               "The settings file \"@/tarvik.conf\" does not exist: create it with a line server = "
               "host,user,password, and make it private to you with: chmod 600 \"@/tarvik.conf\"");
    QTest::newRow("settings without a server")
        << QStringLiteral("server") << QStringList{QStringLiteral("Sample.exe")} << 9
        << QStringLiteral("No update server is set in \"@/tarvik.conf\" (server = host,user,password)");
  }

  void errorsBeforeARunSayWhereAndWhy() {
#ifdef Q_OS_WIN
    QSKIP("the expected texts spell the paths as Linux does; Windows reads App Paths from its registry");
#endif
    QFETCH(QString, change);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    Prepare(Offer::NewerB, change == QLatin1String("work-folder") ? "work-folder = absent\n" : "");
    const fs::path settings = run_->Root() / "tarvik.conf";
    if (change == QLatin1String("registry")) fs::remove(run_->Root() / "r.reg");
    if (change == QLatin1String("registry entries"))
      WriteAppPathsRegistry(run_->Root() / "r.reg", "REGEDIT4\r\n");
    if (change == QLatin1String("products")) WriteText(run_->Root() / "work" / "Products.csv", "");
    if (change == QLatin1String("settings")) {
      fs::remove(settings);
      fs::rename(run_->Root() / "r.reg", run_->Root() / "registry.reg");  // where it is without settings
    }
    if (change == QLatin1String("server")) {
      run_->WriteSettings("# no server yet\nregistry = r.reg\n");
    }
    const QString root = QString::fromStdString(run_->Root().string());
    arguments.replaceInStrings(QStringLiteral("@"), root);
    const QString expected = QStringLiteral("tarvik-cli: ") + error.replace(u'@', root);
    const Outcome outcome = Run(arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(QString::fromLocal8Bit(outcome.errors).trimmed(), expected);
    QVERIFY(outcome.lines.isEmpty());
  }

  // The second run in the same folder finds the first one's work done, and
  // the work folder emptied.
  void aSecondRunInTheSameFolder() {
    Prepare(Offer::NewerB);
    QCOMPARE(Run({QStringLiteral("Sample.exe")}).exitCode, 0);
    const Outcome second = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.lines.back(), QStringLiteral("Nothing to upgrade, all files up-to-date"));
    QVERIFY(IsEmptiedWorkFolder(run_->Root() / "work" / "Files"));
  }

  // Two runs started at once in one work folder, as a timer and an operator
  // might: the second is refused at once (or, with --wait, runs after the
  // first and finds nothing left to do), and neither claims an upgrade it
  // did not make.
  void twoRunsAtOnce_data() {
    QTest::addColumn<bool>("wait");
    QTest::newRow("the second refused") << false;
    QTest::newRow("the second waits") << true;
  }

  void twoRunsAtOnce() {
    QFETCH(bool, wait);
    Prepare(Offer::NewerB);
    // A transfer long enough for the runs to meet.
    run_->Server().addFault(
        {{FaultKind::SlowBlocks, 16 * 1024, 40, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    const QString busy = QStringLiteral("another upgrade is running in ") +
                         QString::fromStdString((run_->Root() / "work" / "Files").make_preferred().string());
    // Where the system tells, the text goes on to name the run that holds
    // the folder.
    const auto holder = [](qint64 process) {
#ifdef Q_OS_LINUX
      return QStringLiteral(" (process %1, tarvik-cli, user %2)")
          .arg(process)
          .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
#else
      Q_UNUSED(process);
      return QString();
#endif
    };
    QStringList arguments{QStringLiteral("Sample.exe")};
    if (wait) arguments.prepend(QStringLiteral("--wait"));
    for (int trial = 0; trial < 10; ++trial) {
      WriteText(run_->Install() / "Tool.exe", Pe("1.0.0.9"));
      QProcess first, second;
      Start(first, arguments);
      Start(second, arguments);
      qint64 processes[] = {first.processId(), second.processId()};
      Outcome outcomes[] = {Finish(first), Finish(second)};
      if (outcomes[0].lines.contains(QStringLiteral("Part T Upgraded"))) {
        std::swap(outcomes[0], outcomes[1]);
        std::swap(processes[0], processes[1]);
      }
      const Outcome& other = outcomes[0];
      const Outcome& upgrader = outcomes[1];
      QCOMPARE(upgrader.exitCode, 0);
      QVERIFY2(upgrader.lines.contains(QStringLiteral("Part T Upgraded")),
               qPrintable(upgrader.lines.join(u'\n')));
      if (wait) {
        QCOMPARE(other.exitCode, 0);
        QCOMPARE(other.lines.front(), QStringLiteral("Waiting: ") + busy + holder(processes[1]));
        QCOMPARE(other.lines.back(), QStringLiteral("Nothing to upgrade, all files up-to-date"));
      } else {
        QCOMPARE(other.exitCode, 11);
        QCOMPARE(other.lines, QStringList{busy + holder(processes[1])});
      }
      QVERIFY(ReadBytes(run_->Install() / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));
      QVERIFY(IsEmptiedWorkFolder(run_->Root() / "work" / "Files"));
    }
  }

  // Started where a folder "Files" of somebody else's is: nothing of it is
  // deleted, and the message says which folder and what to do.
  void aWorkFolderOfSomebodyElsesIsLeftAlone() {
    Prepare(Offer::NewerB);
    WriteText(run_->Root() / "work" / "Files" / "thesis.txt", "chapter 1");
    const Outcome outcome = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 1);
    const QByteArray folder =
        QByteArray::fromStdString((run_->Root() / "work" / "Files").make_preferred().string());
    QVERIFY2(outcome.errors.contains('"' + folder + '"'), outcome.errors.constData());
    QVERIFY(outcome.errors.contains("Start Tarvik in a folder of its own"));
    QCOMPARE(ReadBytes(run_->Root() / "work" / "Files" / "thesis.txt"), std::string("chapter 1"));
    QCOMPARE(ReadBytes(run_->Install() / "Tool.exe"), Pe("1.0.0.9"));
  }

#ifndef _WIN32
  // Where libarchive is missing, as on a machine that lost the package: the
  // run says which library it could not load and ends with exit code 1
  // before any archive is fetched, and nothing is installed. The library is
  // hidden by mounting an empty file over it in a mount namespace of the
  // program's own, so that the program meets the real loader's failure.
  void aMissingExtractionEngineEndsTheProgram() {
    const QString library = LoadedLibraryPath("libarchive.so.13");
    QVERIFY(!library.isEmpty());
    const QStringList hidden{QStringLiteral("--mount"),
                             QStringLiteral("--propagation"),
                             QStringLiteral("private"),
                             QStringLiteral("sh"),
                             QStringLiteral("-c"),
                             QStringLiteral("mount --bind /dev/null \"$0\" && exec \"$@\""),
                             library,
                             QStringLiteral(TARVIK_CLI)};
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")}) !=
        0)
      QSKIP("a mount namespace of its own needs root");
    Prepare(Offer::NewerB);
    for (const QStringList& arguments : {QStringList{QStringLiteral("Sample.exe")}, QStringList {
                                           QStringLiteral("--all")
                                         }}) {
      const Outcome outcome = Run(hidden + arguments, QStringLiteral("unshare"));
      QCOMPARE(outcome.exitCode, 1);
      QVERIFY2(outcome.errors.contains("tarvik-cli: Could not load libarchive.so.13!\n"),
               outcome.errors.constData());
      QVERIFY2(!outcome.lines.contains(QStringLiteral("Upgrade complete")),
               qPrintable(outcome.lines.join(u'\n')));
      for (const RecordedRequest& request : run_->Server().requests())
        QVERIFY(!request.RequestLine.contains("b.zip"));
      QCOMPARE(ReadBytes(run_->Install() / "Tool.exe"), Pe("1.0.0.9"));
    }
  }
#endif

  // An App Paths Path with or without its closing separator names the same
  // folder: the file goes below it, and the next run finds it up to date.
  void thePathIsAFolder_data() {
    QTest::addColumn<bool>("separator");
    QTest::newRow("with separator") << true;
    QTest::newRow("without separator") << false;
  }

  void thePathIsAFolder() {
    QFETCH(bool, separator);
    Prepare(Offer::NewerB, "", run_->Install().generic_string() + (separator ? "/" : ""), "Bin\\");
    const Outcome outcome = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(outcome.exitCode, 0);
    QVERIFY(outcome.lines.contains(QStringLiteral("Part T Upgraded")));
    QVERIFY(ReadBytes(run_->Install() / "Bin" / "Tool.exe") == Pe("1.0.0.10") + std::string(100 * 1024, 'x'));
    QVERIFY(!fs::exists(run_->Root() / "installBin"));
    QCOMPARE(Run({QStringLiteral("Sample.exe")}).lines.back(),
             QStringLiteral("Nothing to upgrade, all files up-to-date"));
  }

  // A run stopped (SIGTERM) or killed (SIGKILL) while it downloads, unpacks
  // or puts in place an archive of many files over an older install: a
  // stopped run leaves each archive wholly old or wholly new and nothing of
  // its own behind; after a killed one, the next run finishes or undoes the
  // commit from its journal. Either way the next run ends upgraded and
  // leaves no staging folder.
  // SIGHUP (a closed terminal) stops a run as SIGTERM does.
  void stoppedOrKilledMidway_data() {
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("phase");
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"SIGTERM", {"download", "staging", "commit"}},
        {"SIGHUP", {"staging"}},
        {"SIGKILL", {"download", "staging", "commit"}}};
    for (const auto& [signal, phases] : rows) {
      for (const char* phase : phases) {
        QTest::newRow(qPrintable(QStringLiteral("%1 during the %2").arg(signal, phase)))
            << QString::fromLatin1(signal) << QString::fromLatin1(phase);
      }
    }
  }

  void stoppedOrKilledMidway() {
    QFETCH(QString, signal);
    QFETCH(QString, phase);
    const bool kill = signal == QLatin1String("SIGKILL");
#ifdef _WIN32
    // QProcess ends a program on Windows with TerminateProcess, a kill; a
    // console's Ctrl+C cannot be sent from here.
    if (!kill) QSKIP("SIGTERM and SIGHUP are POSIX's");
#endif
    Prepare(Offer::NewerB);
    OfferBigArchive();
    if (phase == QLatin1String("download"))
      run_->Server().addFault(
          {{FaultKind::SlowBlocks, 16 * 1024, 20, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});

    QProcess first;
    Start(first, {QStringLiteral("Sample.exe")});
    QVERIFY(WaitForPhase(phase, first));
    if (kill) {
      first.kill();
    } else if (signal == QLatin1String("SIGTERM")) {
      first.terminate();
    } else {
#ifndef _WIN32
      QCOMPARE(::kill(static_cast<pid_t>(first.processId()), SIGHUP), 0);
#endif
    }
    const Outcome stopped = Finish(first);
    if (!kill) {
      QCOMPARE(stopped.exitCode, 12);
      QCOMPARE(stopped.lines.back(), QStringLiteral("Stopped by ") + signal);
      const QString state = InstallState(kBigArchiveFiles);
      QVERIFY2(state == QLatin1String(phase == QLatin1String("commit") ? "new" : "old"), qPrintable(state));
      QVERIFY(!HoldsStagingFolder());
      QVERIFY(IsEmptiedWorkFolder(run_->Root() / "work" / "Files"));
    }
    const Outcome next = Run({QStringLiteral("Sample.exe")});
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(InstallState(kBigArchiveFiles), QStringLiteral("new"));
    QVERIFY(!HoldsStagingFolder());
    if (kill && phase == QLatin1String("commit")) {
      QVERIFY2(next.lines.front().startsWith(u"An upgrade interrupted in") &&
                   next.lines.front().contains(u"was completed"),
               qPrintable(next.lines.join(u'\n')));
    }
  }

  // A dry run after a run killed during its commit says that the interrupted
  // upgrade would be completed, and writes nothing: the install folder, the
  // work folder with what the killed run left in Files (and without Files,
  // where there is none) and the temporary folder stay as they were, to the
  // byte and the mode; only the catalog was fetched.
  void dryRunWritesNothing() {
    Prepare(Offer::NewerB);
    OfferBigArchive();
    QProcess killed;
    Start(killed, {QStringLiteral("Sample.exe")});
    QVERIFY(WaitForPhase(QStringLiteral("commit"), killed));
    killed.kill();
    Finish(killed);
    // The temporary folder of the system is this test's own.
    fs::create_directory(run_->Root() / "tmp");
    for (const bool files : {true, false}) {
      if (!files) fs::remove_all(run_->Root() / "work" / "Files");
      const qsizetype requests = run_->Server().requests().size();
      const std::map<std::string, std::string> before = Snapshot(run_->Root());
      QProcess process;
      PrepareCliProcess(process, run_->Root());
      QProcessEnvironment environment = process.processEnvironment();
      for (const char* name : {"TMPDIR", "TMP", "TEMP"})
        environment.insert(QString::fromLatin1(name),
                           QString::fromStdString((run_->Root() / "tmp").string()));
      process.setProcessEnvironment(environment);
      process.start(QStringLiteral(TARVIK_CLI), {QStringLiteral("--dry-run"), QStringLiteral("Sample.exe")});
      process.closeWriteChannel();
      const Outcome outcome = Finish(process);
      QCOMPARE(FirstDifference(before, Snapshot(run_->Root())), QString());
      QCOMPARE(outcome.exitCode, 0);
      QVERIFY2(outcome.lines
                       .filter(QRegularExpression(QStringLiteral("^An interrupted upgrade in \".*\" would be "
                                                                 "completed$")))
                       .size() == 1,
               qPrintable(outcome.lines.join(u'\n')));
      QCOMPARE(run_->Server().requests().size(), requests + 1);
      QVERIFY(run_->Server().requests().back().RequestLine.contains("/Catalog.csv"));
    }
  }

  // A product name in a maker's 8-bit code page, no valid UTF-8: PRODUCT is
  // compared as the bytes given, wherever it stands on the command line.
  // The shell's printf makes the bytes, which no QString can carry.
  void productNamesAreTheBytesGiven_data() {
    QTest::addColumn<QString>("words");  // after the program, as the shell reads them
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    const QString done = QStringLiteral("Upgrade complete");
    QTest::newRow("8-bit name") << QStringLiteral("\"$(printf 'Caf\\351.exe')\"") << 0 << done;
    QTest::newRow("after options and a folder")
        << QStringLiteral("--yes --work-folder . \"$(printf 'Caf\\351.exe')\"") << 0 << done;
    QTest::newRow("after --") << QStringLiteral("-- \"$(printf 'Caf\\351.exe')\"") << 0 << done;
    QTest::newRow("its look-alike as UTF-8 text")
        << QStringLiteral("\"$(printf 'Caf\\357\\277\\275.exe')\"") << 3 << QString();
  }

  void productNamesAreTheBytesGiven() {
#ifdef Q_OS_WIN
    QSKIP("needs a POSIX shell to pass the bytes");
#endif
    QFETCH(QString, words);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    Prepare(Offer::NewerB);
    const std::string name = "Caf\xE9";
    WriteText(run_->Root() / "work" / "Products.csv", name + ".exe,Caf\xE9 8-bit,x\r\n");
    run_->RegisterProduct(name + ".exe");
    const fs::path served = run_->Root() / "served";
    fs::rename(served / "Sample", served / name);
    WriteText(served / name / "Catalog.csv", name + ".exe\r\nTool.exe,1.0.0.10,,b.zip,Part T\r\n");
    const Outcome outcome =
        Run({QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + words, QStringLiteral(TARVIK_CLI)},
            QStringLiteral("/bin/sh"));
    QCOMPARE(outcome.exitCode, exitCode);
    if (lastLine.isEmpty()) {
      QVERIFY(outcome.errors.contains("is not in Products.csv"));
    } else {
      QVERIFY2(!outcome.lines.isEmpty(), outcome.errors.constData());
      QCOMPARE(outcome.lines.back(), lastLine);
    }
  }

  // --help and README's table give each exit status the same words.
  void helpAndReadmeAgreeOnTheExitStatuses() {
#ifdef Q_OS_WIN
    QSKIP("the source tree's README is read on the build machine");
#endif
    Prepare(Offer::NewerB);
    const Outcome help = Run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QStringList helped;
    const qsizetype heading = help.lines.indexOf(QStringLiteral("Exit status:"));
    QVERIFY(heading >= 0);
    for (qsizetype i = heading + 1; i < help.lines.size() && help.lines[i].startsWith(u"  "); ++i)
      helped << help.lines[i].simplified();
    QFile readme(QStringLiteral(TARVIK_README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QStringList tabled;
    static const QRegularExpression row(QStringLiteral("^\\| (\\d+) \\| (.*) \\|$"));
    for (const QByteArray& line : readme.readAll().split('\n')) {
      const QRegularExpressionMatch match = row.match(QString::fromUtf8(line));
      if (match.hasMatch()) tabled << match.captured(1) + u' ' + match.captured(2).remove(u'`');
    }
    QCOMPARE(helped.size(), 13);
    QCOMPARE(helped, tabled);
  }

  void helpAndVersion() {
    Prepare(Offer::NewerB);
    const Outcome help = Run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.lines.join(u'\n').contains(QStringLiteral("9  the settings cannot be used")));
    const Outcome version = Run({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.lines, QStringList{QStringLiteral("tarvik-cli " TARVIK_VERSION)});
    // The window's program answers them too, without a window or a display.
    const QStringList noDisplay{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY"),
                                QStringLiteral("WAYLAND_DISPLAY")};
    const Outcome windowVersion =
        Run({QStringLiteral("--version")}, QStringLiteral(TARVIK_WINDOW), noDisplay);
    QCOMPARE(windowVersion.exitCode, 0);
    QCOMPARE(windowVersion.lines, QStringList{QStringLiteral("tarvik " TARVIK_VERSION)});
    const Outcome windowHelp = Run({QStringLiteral("--help")}, QStringLiteral(TARVIK_WINDOW), noDisplay);
    QCOMPARE(windowHelp.exitCode, 0);
    QVERIFY2(!windowHelp.lines.isEmpty() && windowHelp.lines.front().startsWith(u"Usage: tarvik"),
             windowHelp.errors.constData());
  }
};

QTEST_MAIN(TestCli)
#include "test_cli.moc"
