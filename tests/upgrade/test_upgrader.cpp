// The upgrade controller through its view interface alone, with no widgets:
// what a front end sees of a run, against the project's update server. Its
// program file is Engine.exe, a name no other test program runs, since the
// running-program check sees every process of the machine.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/app_paths.h"
#include "tests/support/busy_program.h"
#include "tests/support/pe_writer.h"
#include "tests/support/recording_view.h"
#include "tests/support/run_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/zip_writer.h"
#include "tools/update_server.h"
#include "upgrade/upgrader.h"
#include "xfer/xfer_timings.h"

namespace fs = std::filesystem;

namespace {

// The real extraction after a wait, as a large archive takes its time.
tUpgrader::ExtractionWrapper SlowExtraction(int milliseconds) {
  return [milliseconds](const std::function<bool()>& extract) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return extract();
  };
}

}  // namespace

class TestUpgrader : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RunFixture> run_;
  std::unique_ptr<AppPaths> paths_;
  std::vector<std::string> errors_;

  Settings ServerSettings() const {
    Settings settings;
    settings.ServerLines = {run_->ServerLine()};
    return settings;
  }

  // Engine.exe at 1.0.0.9 installed; the catalog offers 1.0.0.10 in b.zip and C.dll in c.zip.
  void OfferNewerBAndC() {
    WriteText(run_->Install() / "Engine.exe", Pe("1.0.0.9"));
    run_->Offer("Sample/Catalog.csv",
                "Sample.exe\r\nEngine.exe,1.0.0.10,,b.zip,Part B\r\nC.dll,,,c.zip,Part C\r\n");
    run_->OfferZip("Sample/b.zip", {{"Engine.exe", Pe("1.0.0.10")}});
    run_->OfferZip("Sample/c.zip", {{"C.dll", "new C"}});
  }

  bool WaitForEnd(const RecordingView& view, int milliseconds = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!view.End && clock.elapsed() < milliseconds)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return view.End.has_value();
  }

 private Q_SLOTS:
  // The controller's work folder is Files below the current folder, the root.
  void init() {
    run_ = std::make_unique<RunFixture>(RunFixture::Options{.Credentials = false});
    QVERIFY(run_->IsValid());
    run_->EnterFolder(run_->Root());
    fs::create_directories(run_->Root() / "Files");
    run_->RegisterProduct("Sample.exe");
    paths_ = std::make_unique<AppPaths>(run_->Registry().string());
    errors_.clear();
    run_->CatchErrorReports([this](const std::string& text) { errors_.push_back(text); });
    SetXferTimingsForTest({300, 10000});
  }

  void cleanup() {
    paths_.reset();
    run_.reset();
  }

  // The controller keeps its own run from a second start, whoever calls it.
  void aStartDuringARunIsIgnored() {
    WriteText(run_->Root() / "served" / "Sample" / "Catalog.csv", "Sample.exe\r\n");
    run_->Server().addFault({{FaultKind::StallBeforeHeader, 0, 400, {}}, 1, {}, 1});
    RecordingView view;
    tUpgrader upgrader(view, *paths_, ServerSettings());
    upgrader.StartUpgrade({"Sample.exe", "Sample", "x"});
    QTRY_COMPARE(run_->Server().requests().size(), 1);
    upgrader.StartUpgrade({"Other.exe", "Other", "y"});
    QVERIFY(upgrader.IsRunInProgress());
    QVERIFY(WaitForEnd(view));
    QCOMPARE(run_->Server().requests().size(), 1);
    QCOMPARE(run_->Server().requests().front().RequestLine.split(' ').value(1),
             QByteArray("/lumnap/upgrade/Sample/Catalog.csv"));
    QCOMPARE(view.With("message: "), std::vector<std::string>{"Nothing to upgrade, all files up-to-date"});
  }

  // The archive job cannot make its temporary file: one error report, the
  // run is over as failed, and the install phase never starts.
  void anErrorStartingTheArchiveJobEndsTheRun() {
    OfferNewerBAndC();
    RecordingView view;
    view.OnText = [&](const std::string& line) {
      // The catalog has arrived; the archive job's temporary file becomes a
      // folder that cannot be removed in its place.
      if (line == "panel: Receiving...b.zip") {
        fs::create_directory(run_->Root() / "Files" / "Tmp000.zzz");
        std::ofstream(run_->Root() / "Files" / "Tmp000.zzz" / "kept");
      }
    };
    tUpgrader upgrader(view, *paths_, ServerSettings());
    upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
    QVERIFY(WaitForEnd(view));
    QCOMPARE(errors_.size(), std::size_t(1));
    QVERIFY2(errors_[0].starts_with("Cannot create file \""), errors_[0].c_str());
    QCOMPARE(view.End, std::optional<RunEnd>(RunEnd::Failed));
    QCOMPARE(view.Lines.back(), std::string("end"));
    for (const std::string& line : view.Lines)
      QVERIFY2(!line.starts_with("panel: Upgrading..."), line.c_str());
    QCOMPARE(ReadBytes(run_->Install() / "Engine.exe"), Pe("1.0.0.9"));
    QVERIFY(!upgrader.IsRunInProgress());
  }

  // The running-program message comes once, before that file's extraction,
  // and the extraction follows the OK.
  void aRunningProgramIsWarnedAboutOnceThenExtracted() {
    OfferNewerBAndC();
    BusyProgram busy(run_->Root() / "bin" / "Engine.exe");
    QVERIFY(busy.Started());
    RecordingView view;
    tUpgrader upgrader(view, *paths_, ServerSettings());
    upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
    QVERIFY(WaitForEnd(view));
    busy.Stop();
    const std::vector<std::string> install(
        std::find(view.Lines.begin(), view.Lines.end(), "panel: Upgrading...Engine.exe"), view.Lines.end());
    QCOMPARE(install,
             (std::vector<std::string>{"panel: Upgrading...Engine.exe",
                                       "box: Part B is still running - close it NOW, then click \"OK\"",
                                       "message: Part B Upgraded", "panel: Upgrading...C.dll",
                                       "message: Part C Upgraded", "panel: Upgrade complete", "end"}));
    QCOMPARE(view.End, std::optional<RunEnd>(RunEnd::Upgraded));
    QCOMPARE(ReadBytes(run_->Install() / "Engine.exe"), Pe("1.0.0.10"));
  }

  // An archive is unpacked as soon as it has arrived, ahead of its turn,
  // while the transfer goes on or the one before is put in place; when the
  // run ends before its turn (a stop or the program ending, during the
  // transfer, during the running-program warning or after the first line),
  // what was staged for it (`staged`, a file of it) is removed and nothing
  // of it is installed.
  void whatWasStagedAheadGoesWhenThePhaseEndsFirst_data() {
    QTest::addColumn<QString>("at");
    QTest::addColumn<bool>("stop");  // else the program ends
    QTest::addColumn<bool>("firstInstalled");
    QTest::addColumn<QString>("staged");
    const QString receiving = QStringLiteral("panel: Receiving...c.zip");
    const QString box = QStringLiteral("box: Part B is still running - close it NOW, then click \"OK\"");
    const QString upgraded = QStringLiteral("message: Part B Upgraded");
    QTest::newRow("stopped during the transfer") << receiving << true << false << "Engine.exe";
    QTest::newRow("program ending during the transfer") << receiving << false << false << "Engine.exe";
    QTest::newRow("stopped at the warning") << box << true << false << "C.dll";
    QTest::newRow("program ending at the warning") << box << false << false << "C.dll";
    QTest::newRow("stopped after the first line") << upgraded << true << true << "C.dll";
    QTest::newRow("program ending after the first line") << upgraded << false << true << "C.dll";
  }

  void whatWasStagedAheadGoesWhenThePhaseEndsFirst() {
    QFETCH(QString, at);
    QFETCH(bool, stop);
    QFETCH(bool, firstInstalled);
    QFETCH(QString, staged);
    OfferNewerBAndC();
    BusyProgram busy(run_->Root() / "bin" / "Engine.exe");
    QVERIFY(busy.Started());
    const auto stagedAhead = [this, &staged] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(run_->Install(), error)) {
        if (entry.path().filename().string().starts_with(".tarvik-") &&
            fs::exists(entry.path() / "e" / staged.toStdString(), error))
          return true;
      }
      return false;
    };
    RecordingView view;
    tUpgrader upgrader(view, *paths_, ServerSettings());
    bool sawStaged = false;
    view.OnText = [&](const std::string& line) {
      if (line != at.toStdString()) return;
      // The staging runs on its own thread: it needs no turn of this loop.
      for (QElapsedTimer waited; !sawStaged && (!waited.isValid() || waited.elapsed() < 5000);) {
        if (!waited.isValid()) waited.start();
        sawStaged = stagedAhead();
        if (!sawStaged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (stop) {
        upgrader.Stop();
      } else {
        upgrader.ProgramEnding();
      }
    };
    upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
    QTRY_VERIFY_WITH_TIMEOUT(!upgrader.IsRunInProgress(), 10000);
    busy.Stop();
    QVERIFY(sawStaged);
    QVERIFY(!stagedAhead());
    for (const auto& entry : fs::directory_iterator(run_->Install()))
      QVERIFY2(!entry.path().filename().string().starts_with(".tarvik-"), entry.path().string().c_str());
    QVERIFY(!fs::exists(run_->Install() / "C.dll"));
    QCOMPARE(ReadBytes(run_->Install() / "Engine.exe"), Pe(firstInstalled ? "1.0.0.10" : "1.0.0.9"));
    for (const std::string& line : view.Lines) {
      QVERIFY2(line != "message: Part C Upgraded" && line != "panel: Upgrade complete", line.c_str());
    }
  }

  // The owner goes away while a job pauses between retries: nothing reaches
  // the view afterwards and the work folder is emptied.
  void destroyedDuringAPause() {
    OfferNewerBAndC();
    SetXferTimingsForTest({3000, 10000});
    run_->Server().addFault({Fault{FaultKind::DropAfter, 10, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    RecordingView view;
    auto upgrader = std::make_unique<tUpgrader>(view, *paths_, ServerSettings());
    view.OnText = [&](const std::string& line) {
      if (line == "panel: Pausing #") QTimer::singleShot(0, [&] { upgrader.reset(); });
    };
    upgrader->StartUpgrade({"Sample.exe", "Sample", ""});
    QTRY_VERIFY_WITH_TIMEOUT(upgrader == nullptr, 10000);
    const std::size_t seen = view.Lines.size();
    QCOMPARE(view.Lines.back(), std::string("panel: Pausing #"));
    QTest::qWait(3500);  // past the pause that was under way
    QCOMPARE(view.Lines.size(), seen);
    QVERIFY(IsEmptiedWorkFolder(run_->Root() / "Files"));
  }

  // The unpacking leaves the event loop free: timers keep firing (the
  // window keeps painting) while a slow extraction goes on.
  void theEventLoopRunsDuringAnExtraction() {
    OfferNewerBAndC();
    RecordingView view;
    tUpgrader upgrader(view, *paths_, ServerSettings(), SlowExtraction(400));
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticksWhileInstalling = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (sinceTick.isValid()) longestGap = std::max(longestGap, sinceTick.elapsed());
      sinceTick.start();
      const bool installing = !view.Lines.empty() && view.Lines.back().starts_with("panel: Upgrading...");
      if (!installing) return;
      // A press of Start meanwhile is ignored: the run is still in progress.
      if (++ticksWhileInstalling == 5) upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
    });
    ticker.start(10);
    upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
    QVERIFY(WaitForEnd(view));
    QCOMPARE(view.End, std::optional<RunEnd>(RunEnd::Upgraded));
    QVERIFY2(ticksWhileInstalling > 40, qPrintable(QString::number(ticksWhileInstalling)));
    QVERIFY2(longestGap < 200, qPrintable(QString::number(longestGap)));
    QCOMPARE(run_->Server().requests().size(), 3);  // the catalog and the two archives, once
    QCOMPARE(ReadBytes(run_->Install() / "C.dll"), std::string("new C"));
  }

  // Ending the program during an extraction lets that extraction finish
  // whole and stops the install phase there, also when the quitting comes
  // just as the extraction ends, before the install phase has heard of it.
  // The run goes on inside the application's own event loop, as in the
  // programs, and ends it.
  void quittingDuringAnExtractionFinishesItAndStops_data() {
    QTest::addColumn<bool>("atTheEnd");
    QTest::newRow("while extracting") << false;
    QTest::newRow("as the extraction ends") << true;
  }

  void quittingDuringAnExtractionFinishesItAndStops() {
    QFETCH(bool, atTheEnd);
    OfferNewerBAndC();
    RecordingView view;
    view.OnText = [&](const std::string& line) {
      if (!atTheEnd && line == "panel: Upgrading...Engine.exe")
        QTimer::singleShot(50, [] { QCoreApplication::exit(0); });
    };
    int extractions = 0;
    const tUpgrader::ExtractionWrapper slowly = [&](const std::function<bool()>& extract) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const bool extracted = extract();
      if (atTheEnd && ++extractions == 1) {
        // The quitting reaches the event loop behind this, once the
        // extraction has ended on its thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
      }
      return extracted;
    };
    tUpgrader upgrader(view, *paths_, ServerSettings(), slowly);
    QTimer::singleShot(0, [&] { upgrader.StartUpgrade({"Sample.exe", "Sample", ""}); });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    giveUp.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(std::find(view.Lines.begin(), view.Lines.end(), "message: Part B Upgraded") != view.Lines.end());
    QCOMPARE(ReadBytes(run_->Install() / "Engine.exe"), Pe("1.0.0.10"));
    QVERIFY(!fs::exists(run_->Install() / "C.dll"));
    for (const std::string& line : view.Lines) QVERIFY2(line != "panel: Upgrade complete", line.c_str());
  }
};

QTEST_GUILESS_MAIN(TestUpgrader)
#include "test_upgrader.moc"
