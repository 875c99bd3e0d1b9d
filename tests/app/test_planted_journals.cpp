// tarvik-cli over an install folder whose top someone else may write to, who
// has planted a journal in a staging folder there: each run names the
// journal and refuses it, leaves the victim's files and the install folder
// as they were, and goes on with the upgrade; the next run says it again.
#include <QProcess>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>

#include "extract/journal.h"
#include "tests/app/cli_process.h"
#include "tests/support/run_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_snapshot.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using Plant = std::function<void(const fs::path& root)>;

// The folders of a test: the install folder, with a staging folder of a
// killed commit at its top, and beside it a victim's folder.
fs::path Install(const fs::path& root) { return root / "install"; }
fs::path Staging(const fs::path& root) { return Install(root) / ".tarvik-7"; }
fs::path Journal(const fs::path& root) { return Staging(root) / "journal"; }
fs::path Victim(const fs::path& root) { return root / "victim"; }

void WriteJournal(const fs::path& root, const fs::path& base, std::string_view target) {
  InstallPlan plan(base);
  plan.Push(InstallPlan::Kind::Replace, "Tool.exe", target);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  WriteJournalText(out, plan);
  WriteText(Journal(root), out.str());
}

// A genuine-looking journal that replaces the victim's file with the staged one.
void AimedAtTheVictim(const fs::path& root, std::string_view target) {
  WriteJournal(root, Install(root), target);
}

}  // namespace

Q_DECLARE_METATYPE(Plant)

class TestPlantedJournals : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RunFixture> run_;

  // The root as the program names it, with no link in its path.
  fs::path Root() const { return fs::canonical(run_->Root()); }

  // Sample.exe installed with Tool.exe 1.0.0.9, which the catalog offers
  // as it is: a run that gets past the recovery has nothing to upgrade.
  void Prepare() {
    run_->WriteProducts("Sample.exe,Quenbrix Sample,x\r\n");
    run_->RegisterProduct("Sample.exe", Install(Root()));
    run_->WriteSettings(run_->ServerSettings());
    WriteText(Install(Root()) / "Tool.exe", Pe("1.0.0.9"));
    run_->Offer("Sample/Catalog.csv", "Sample.exe\r\nTool.exe,1.0.0.9,,b.zip,Part T\r\n");
    WriteText(Staging(Root()) / "e" / "Tool.exe", "planted");
    WriteText(Staging(Root()) / "lock", "");
    fs::create_directories(Staging(Root()) / "r");
    WriteText(Victim(Root()) / "secret.txt", "the victim's secret");
  }

  // Runs tarvik-cli for Sample.exe while this event loop serves it: its
  // exit status and the lines it printed.
  std::pair<int, QStringList> Run() {
    QProcess process;
    PrepareCliProcess(process, Root());
    process.start(QStringLiteral(TARVIK_CLI), {QStringLiteral("Sample.exe")});
    process.closeWriteChannel();
    const CliOutcome outcome = FinishCliProcess(process, 20000);
    return {outcome.exitCode, outcome.lines};
  }

 private Q_SLOTS:
  void init() {
    run_ = std::make_unique<RunFixture>();
    QVERIFY(run_->IsValid());
  }
  void cleanup() { run_.reset(); }

  void eachRunRefusesThePlantedJournal_data() {
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<QString>("why");
    QTest::newRow("made for another folder")
        << Plant([](const fs::path& root) { WriteJournal(root, Victim(root), "secret.txt"); })
        << QStringLiteral("was made for another folder");
    QTest::newRow("a target with ../")
        << Plant([](const fs::path& root) { AimedAtTheVictim(root, "../victim/secret.txt"); })
        << QStringLiteral("outside the install folder");
    QTest::newRow("over the size bound") << Plant([](const fs::path& root) {
      AimedAtTheVictim(root, "Tool.exe");
      fs::resize_file(Journal(root), 300u << 20);
    }) << QStringLiteral("is larger than 64 MiB");
#ifndef Q_OS_WIN
    QTest::newRow("a link for a parent") << Plant([](const fs::path& root) {
      AimedAtTheVictim(root, "Bin/secret.txt");
      fs::create_directory_symlink(Victim(root), Install(root) / "Bin");
    }) << QStringLiteral("leads through the link");
    QTest::newRow("a FIFO") << Plant([](const fs::path& root) { ::mkfifo(Journal(root).c_str(), 0600); })
                            << QStringLiteral("is not a regular file");
    QTest::newRow("a link to /dev/zero")
        << Plant([](const fs::path& root) { fs::create_symlink("/dev/zero", Journal(root)); })
        << QStringLiteral("is a symbolic link");
#endif
  }

  void eachRunRefusesThePlantedJournal() {
    QFETCH(Plant, plant);
    QFETCH(QString, why);
    Prepare();
    plant(Root());
    const TreeSnapshot victim = SnapshotTree(Victim(Root()));
    const TreeSnapshot install = SnapshotTree(Install(Root()));
    const QString journal = u'"' + QString::fromStdString(Journal(Root()).string()) + u'"';
    for (int run = 0; run < 2; ++run) {
      const auto [status, lines] = Run();
      const QString said = lines.join(u'\n');
      QCOMPARE(status, 0);
      QVERIFY2(lines.size() >= 2 && lines.front().contains(journal) && lines.front().contains(why),
               qPrintable(said));
      QCOMPARE(lines.back(), QStringLiteral("Nothing to upgrade, all files up-to-date"));
      QVERIFY(SnapshotTree(Victim(Root())) == victim);
      QVERIFY(SnapshotTree(Install(Root())) == install);
    }
  }
};

QTEST_GUILESS_MAIN(TestPlantedJournals)
#include "test_planted_journals.moc"
