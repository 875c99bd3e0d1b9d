// Whole upgrade runs: the real window (offscreen) against the project's update
// server on 127.0.0.1, with installed files carrying version resources and
// archives made by the fixture writers.
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/main_form.h"
#include "app/message_box.h"
#include "common/error_report.h"
#include "extract/archive_library.h"
#include "platform/app_paths.h"
#include "tests/app/shown_box.h"
#include "tests/app/signing.h"
#include "tests/support/busy_program.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/zip_writer.h"
#include "tools/update_server.h"
#include "upgrade/upgrader.h"
#include "xfer/xfer_timings.h"

namespace fs = std::filesystem;

// Signed runs need the minisign command to make their fixtures.
#define REQUIRE_MINISIGN()                                                                   \
  do {                                                                                       \
    if (MinisignCommand().isEmpty()) QSKIP("minisign is not installed (scripts/bootstrap)"); \
  } while (false)

// Lets Signer::Form travel through QVariant, which the addColumn and QFETCH calls of
// signedCatalogAndArchiveAreAccepted need. It must stand at global scope, because it specializes a
// Qt template.
Q_DECLARE_METATYPE(Signer::Form)

namespace {

// Changes one byte of the file, in a way that keeps base64 text base64.
void FlipByte(const fs::path& path, std::size_t offset) {
  // An 'A' becomes 'B' and any other byte becomes 'A', so the new byte differs from the old one
  // whatever it was, and the file keeps its length. at() throws when the offset lies past the end.
  std::string bytes = ReadBytes(path);
  bytes.at(offset) = bytes.at(offset) == 'A' ? 'B' : 'A';
  WriteText(path, bytes);
}

// Where the signature line of a .minisig file begins.
std::size_t SignatureLineStart(const fs::path& signature) { return ReadBytes(signature).find('\n') + 1; }

// `start` followed by blanks up to `size` bytes.
QByteArray Padded(const QByteArray& start, qsizetype size) {
  // The result is exactly `size` bytes long, which the tests of limits count on; `size` must not
  // be smaller than `start`.
  return start + QByteArray(size - start.size(), ' ');
}

// A catalog of `size` bytes whose data lines (each under 1 KiB) select nothing.
QByteArray CatalogOfSize(qsizetype size) {
  QByteArray catalog = "Sample.exe\r\n";
  // The archive name climbs out of its folder with "../", so these lines can never lead to a
  // download, and the size alone decides the outcome.
  const QByteArray line = Padded("B.exe,1,,../b.zip,", 1000) + "\r\n";
  catalog.reserve(size);
  while (catalog.size() + line.size() <= size) catalog += line;
  // Fills up what is too short for another whole line, at most 1001 bytes; this last line of
  // blanks also stays far below the limit on a single line.
  return Padded(catalog, size);
}

// The window with every status text recorded as it is set.
class RecordingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  // Only texts for panel 0 that aren't empty are recorded, before the real window handles them.
  // The hook runs afterwards, when the text is already set, and it is also called for empty texts.
  void SetStatusText(int panel, const std::string& text, TextKind kind = TextKind::Progress) override {
    if (panel == 0 && !text.empty()) Panel0.push_back(text);
    TMainForm::SetStatusText(panel, text, kind);
    if (panel == 0 && OnPanel0) OnPanel0(text);
  }
  std::vector<std::string> Panel0;
  // Left unset by most tests. A test that sets it can act at a known point of the run, as
  // closingDuringTheInstallPhaseStopsIt does to close the window.
  std::function<void(const std::string& text)> OnPanel0;
};

}  // namespace

// QtTest runs the private slots in the order they are declared, with init() before and cleanup()
// after each data row. The first and the last test depend on their places, so new tests belong
// between them. The helpers above the slots arrange files on the server and in the install folder;
// a test then makes a form, runs it, and compares messages, status texts, requests and files.
class TestUpgradeRun : public QObject {
  Q_OBJECT

 private:
  // Owns the folders, the update server and the registry of one test. Made anew by init() and
  // destroyed last by cleanup(), since the other members are built from its paths.
  std::unique_ptr<RunFixture> run_;
  // Texts of the message boxes and, with "error: " in front, of the error reports, in the order
  // they came. Many tests end by checking that it stayed empty.
  std::vector<std::string> boxes_;
  // Null until Register has run. MakeForm dereferences it, so a test that changes the product must
  // register it before making the form.
  std::unique_ptr<AppPaths> paths_;

  // A product "Sample.exe" installed in install/, its server folder Sample/.
  void Register(const std::string& product = "Sample.exe") {
    // The second field stays "Sample" whatever the product is called. The folder asked for on the
    // server doesn't follow it: productFolderOnTheServer expects /a/ for "a.b.exe" with this same
    // field.
    run_->WriteProducts(product + ",Sample,x\r\n");
    run_->RegisterProduct(product);
    paths_ = std::make_unique<AppPaths>(run_->Registry().string());
  }

  // Writes into the served tree and replaces an earlier file of that name, so a test can call
  // OfferNewerB first and then put its own catalog in place of the common one.
  void Offer(const std::string& name, const std::string& bytes, const std::string& folder = "Sample") {
    run_->Offer(fs::path(folder) / name, bytes);
  }

  void OfferArchive(const std::string& archive, const std::vector<ZipEntry>& entries,
                    const ZipOptions& options = {}) {
    run_->OfferZip(fs::path("Sample") / archive, entries, options);
  }

  // The common case: B.exe installed at 1.0.0.9, the catalog offering 1.0.0.10 in b.zip.
  void OfferNewerB() {
    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));
    // The fields of a data line are file name, version, folder below the install folder (empty
    // here), archive and the name shown to the user. Signed catalogs add the archive's pin as a
    // sixth.
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\n");
    OfferArchive("b.zip", {{"B.exe", Pe("1.0.0.10")}});
  }

  // FormActivate is called directly because the form is not shown here; the tests that need a
  // visible window call show() themselves. The argument names the product the window is opened
  // for.
  std::unique_ptr<RecordingForm> MakeForm(Settings settings, const std::string& argument = "Sample.exe") {
    auto form = std::make_unique<RecordingForm>(*paths_, std::move(settings), argument);
    form->FormActivate();
    return form;
  }

  // The settings of a user of the test server.
  Settings Servers() const {
    // No trusted key is set, so a run with these settings fetches no signature and takes the
    // catalog as it comes.
    Settings settings;
    settings.ServerLines = {run_->ServerLine()};
    return settings;
  }

  // Presses Start and waits until the run has ended.
  void Run(RecordingForm& form, int timeoutMs = 20000) {
    // Forgets the texts of window creation and of an earlier run, so Panel0 describes this run
    // alone. The wait keeps the event loop turning, which the transfers and the server need. When
    // Start is refused no run is in progress and the wait ends at once. A failed check returns
    // only from this helper; the calling test goes on to its own checks.
    form.Panel0.clear();
    QTest::mouseClick(form.StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Upgrader->IsRunInProgress(), timeoutMs);
  }

  // Signed updates: the maker's key and a stranger's, made by minisign.
  std::unique_ptr<Signer> maker_;
  // Both signers are null until MakeSigners is called, which has to happen before
  // OfferSignedNewerB or TrustingTheMaker. Only the maker's key ever gets into the settings.
  std::unique_ptr<Signer> stranger_;

  void MakeSigners() {
    maker_ = std::make_unique<Signer>(run_->Root(), "maker");
    stranger_ = std::make_unique<Signer>(run_->Root(), "stranger");
  }

  // Kept in the fixture's root rather than in the work folder, so emptying the work folder does
  // not remove it. Its content is a line with the product and the timestamp of the accepted
  // catalog, such as "Sample.exe 2000".
  fs::path StateFile() const { return run_->Root() / "tarvik.state"; }

  // A trusted key turns the run into a signed one: the catalog's signature is asked for first, and
  // archives need a pin.
  Settings TrustingTheMaker() const {
    Settings settings = Servers();
    settings.TrustedKeys = {maker_->Key};
    settings.StateFile = StateFile().string();
    return settings;
  }

  // OfferNewerB with b.zip pinned by its catalog line (`pin`; the archive's
  // own when empty) and the catalog signed by the maker at `timestamp`.
  void OfferSignedNewerB(std::int64_t timestamp = 2000, Signer::Form form = Signer::Form::Prehashed,
                         std::string pin = "") {
    // The order matters: the archive must exist before its pin can be computed, and the catalog
    // must have its final bytes before it is signed. Changing either file afterwards makes the run
    // refuse it, which is what refusedSignatures does on purpose.
    OfferNewerB();
    const fs::path catalog = run_->Served() / "Sample" / "Catalog.csv";
    // A pin carries its leading comma, because it is appended to the line as it is. Passing ","
    // therefore gives an empty sixth field, while passing nothing gives the correct pin.
    if (pin.empty()) pin = "," + Signer::Pin(run_->Served() / "Sample" / "b.zip");
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B" + pin + "\r\n");
    maker_->Sign(catalog, Signer::Comment(catalog, timestamp), form);
  }

  // An empty memo needs its own case: splitting an empty string yields a list with one empty
  // string, which would not equal the empty QStringList that tests compare with.
  static QStringList Messages(const TMainForm& form) {
    const QString text = form.MainMemo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
  }

 private Q_SLOTS:
  // The folders are created before the work folder is entered, and from then on relative paths
  // such as "Files/b.zip" mean the work folder. The interceptor and the report catcher go in
  // before any form exists, so no box can wait for a user.
  void init() {
    run_ = std::make_unique<RunFixture>();
    QVERIFY(run_->IsValid());
    for (const fs::path& folder : {run_->Install(), run_->Served(), run_->Work()})
      fs::create_directories(folder);
    run_->EnterFolder(run_->Work());
    boxes_.clear();
    SetMessageBoxInterceptor([this](QMessageBox& box) { boxes_.push_back(Shown(box).text); });
    run_->CatchErrorReports([this](const std::string& text) { boxes_.push_back("error: " + text); });
    // The first value is the pause before another try, the second the time after which a silent
    // transfer is given up. They are set again for every test, so tests that change them need not
    // restore them.
    SetXferTimingsForTest({50, 60000});
    Register();
  }

  // Runs after failed and skipped tests too, so settings that outlive a test, such as the
  // signature's time limit and the box interceptor, are undone here and not at the end of a test.
  // The signers and the paths go before the fixture whose folders they were made from.
  void cleanup() {
    SetSignatureTimeLimitForTest(kSignatureTimeLimit);
    maker_.reset();
    stranger_.reset();
    SetMessageBoxInterceptor({});
    paths_.reset();
    run_.reset();
  }

  // The first test of this program, before any extraction has loaded
  // libarchive: where the library cannot be loaded, the window says so in a
  // warning and the program ends with exit code 1, with no archive fetched
  // and nothing installed.
  void aMissingExtractionEngineEndsTheProgram() {
#ifdef Q_OS_WIN
    QSKIP("the Windows program links libarchive in: there is no library to miss");
#else
    OfferNewerB();
    // Must come before anything has been extracted in this process, because a library that is
    // already loaded would not be looked for under the new name.
    SetArchiveLibraryForTest("libtarvik-absent.so.13");
    std::vector<ShownBox> shown;
    // Takes the place of the interceptor from init(), which keeps only the text; this test also
    // compares the icon.
    SetMessageBoxInterceptor([&shown](QMessageBox& box) { shown.push_back(Shown(box)); });
    auto form = MakeForm(Servers());
    // QCoreApplication::exit has an effect only while exec() is running, so the run is started
    // from inside the event loop. The timer fires on the first turn, and exec() then returns the
    // code the program ended with.
    QTimer::singleShot(0, form.get(), [&] { Run(*form); });
    const int exitCode = QCoreApplication::exec();
    // Put back before the first comparison: a failing QCOMPARE returns at once and would leave the
    // absent name in force for the tests that follow.
    SetArchiveLibraryForTest("libarchive.so.13");
    QCOMPARE(exitCode, 1);
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown.front().icon, QMessageBox::Warning);
    QCOMPARE(shown.front().text, std::string("Could not load libtarvik-absent.so.13!"));
    QVERIFY(Messages(*form).isEmpty());
    // Only the catalog was fetched, so the missing library is noticed before any archive is
    // downloaded.
    QCOMPARE(run_->RequestedPaths(), QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv"});
    QCOMPARE(ReadBytes(run_->Install() / "B.exe"), Pe("1.0.0.9"));
#endif
  }

  void upgradesTheOneNewerFile() {
    WriteText(run_->Install() / "A.dll", Pe("1.0.0.5"));
    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));
    WriteText(run_->Install() / "C.dll", Pe("2.0.0.0"));
    Offer("Catalog.csv",
          "Sample.exe,catalog\r\nA.dll,1.0.0.5,,a.zip,Part A\r\nB.exe,1.0.0.10,,b.zip,Part B\r\n"
          "C.dll,1.9.0.0,,c.zip,Part C\r\n");
    const std::string newB = Pe("1.0.0.10");
    OfferArchive("b.zip", {{"B.exe", newB}});
    auto form = MakeForm(Servers());
    Run(*form);

    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
    // The last four texts cover the install phase; the texts of the transfers come before them.
    // A.dll and C.dll get their "Upgrading..." text as well, although nothing is installed for
    // them.
    const std::vector<std::string> installSteps(form->Panel0.end() - 4, form->Panel0.end());
    QCOMPARE(installSteps, (std::vector<std::string>{"Upgrading...A.dll", "Upgrading...B.exe",
                                                     "Upgrading...C.dll", "Upgrade complete"}));
    QCOMPARE(form->StatusText(0), std::string("Upgrade complete"));
    QVERIFY(ReadBytes(run_->Install() / "B.exe") == newB);
    QCOMPARE(run_->RequestedPaths(),
             (QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv", "/lumnap/upgrade/Sample/b.zip"}));
    for (const RecordedRequest& request : run_->Server().requests())
      QVERIFY(request.hasHeader("Authorization"));
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  void catalogOutcomesWithoutArchives_data() {
    QTest::addColumn<QByteArray>("catalog");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("header only") << QByteArray("Sample.exe,catalog\r\n")
                                 << QStringList{"Nothing to upgrade, all files up-to-date"};
    // The first field of the header has to be the product's name. A catalog for another product is
    // treated like a broken answer, and its data line is not acted on.
    QTest::newRow("other product's catalog")
        << QByteArray("Other.exe,catalog\r\nB.exe,,,b.zip,B\r\n")
        << QStringList{"Unable to upgrade, possible internet problems, try again later"};
    QTest::newRow("empty catalog") << QByteArray()
                                   << QStringList{
                                          "Unable to upgrade, possible internet problems, try again later"};
    // An answer that only begins like a catalog passes the header check; its
    // lines name no archive that may be fetched.
    QTest::newRow("answer beginning with the product name")
        << QByteArray("Sample.exe is not available\r\nSorry\r\n<p>try later</p>\r\n")
        << QStringList{"Nothing to upgrade, all files up-to-date"};
    // The first three lines hide a path in the archive name: "../", a leading backslash, and a
    // plain subfolder. The last has a good archive name, but its folder field leads above the
    // install folder. All four are passed over without failing the run.
    QTest::newRow("names reaching out of the work or install folder")
        << QByteArray(
               "Sample.exe\r\nB.exe,,,../b.zip,B\r\nC.exe,,,\\tmp\\c.zip,C\r\nD.exe,,,d/e.zip,D\r\n"
               "E.exe,,..\\..\\,e.zip,E\r\n")
        << QStringList{"Nothing to upgrade, all files up-to-date"};
    const QString refused = QStringLiteral("Unable to upgrade, possible internet problems, try again later");
    const QString nothing = QStringLiteral("Nothing to upgrade, all files up-to-date");
    const QByteArray lineStart = "B.exe,1,,../b.zip,";
    // The limit on a line is inclusive: 65536 bytes are accepted and 65537 refuse the whole
    // catalog, not just that line. The line names an archive that can't be fetched, so acceptance
    // shows as "Nothing to upgrade".
    QTest::newRow("data line of 64 KiB")
        << "Sample.exe\r\n" + Padded(lineStart, 64 * 1024) << QStringList{nothing};
    QTest::newRow("data line over 64 KiB") << "Sample.exe\r\n" + Padded(lineStart, 64 * 1024 + 1) + "\r\n"
                                           << QStringList{refused};
    // Begins with the right product name, so the header check alone would let it pass; the line's
    // length is what refuses it.
    QTest::newRow("header line over 64 KiB") << Padded("Sample.exe,", 64 * 1024 + 1) << QStringList{refused};
    // The limit on the whole catalog is inclusive too: 16777216 bytes pass, one more does not.
    // Since the data lines are short, the limit on a line cannot be the cause of the refusal.
    QTest::newRow("catalog of 16 MiB") << CatalogOfSize(16 * 1024 * 1024) << QStringList{nothing};
    QTest::newRow("catalog over 16 MiB") << CatalogOfSize(16 * 1024 * 1024 + 1) << QStringList{refused};
  }

  void catalogOutcomesWithoutArchives() {
    QFETCH(QByteArray, catalog);
    QFETCH(QStringList, messages);
    Offer("Catalog.csv", catalog.toStdString());
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), messages);
    // A single request shows two things: a refused catalog is not asked for again, and no archive
    // was requested.
    QCOMPARE(run_->Server().requests().size(), 1);
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  void refusedCatalogFromAnErrorPage() {
    // No Catalog.csv on the server: its 404 page becomes the item.
    auto form = MakeForm(Servers());
    // The error page arrives complete, so it counts as a finished transfer and fails only the
    // header check. That is why there is one request here, against six when the connection itself
    // is refused.
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Unable to upgrade, possible internet problems, try again later"});
    QCOMPARE(run_->Server().requests().size(), 1);
  }

  void emptyServerListEndsSilently() {
    // Default settings hold no server line, so there is nothing to ask. The run ends without a
    // message, a box or a request.
    auto form = MakeForm({});
    Run(*form);
    QCOMPARE(Messages(*form), QStringList());
    QCOMPARE(run_->Server().requests().size(), 0);
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  void productFolderOnTheServer_data() {
    QTest::addColumn<QString>("product");
    QTest::addColumn<QByteArray>("path");
    // The folder is the product's name up to its first dot: "a.b.exe" gives "a", not "a.b".
    // Without a dot the folder is empty, which leaves two slashes in a row.
    QTest::newRow("one dot") << "Sample.exe" << QByteArray("/lumnap/upgrade/Sample/Catalog.csv");
    QTest::newRow("several dots") << "a.b.exe" << QByteArray("/lumnap/upgrade/a/Catalog.csv");
    QTest::newRow("no dot") << "Sample" << QByteArray("/lumnap/upgrade//Catalog.csv");
  }

  void productFolderOnTheServer() {
    QFETCH(QString, product);
    QFETCH(QByteArray, path);
    // Replaces the product registered by init(). No catalog is offered under these folders, so
    // each run ends after the one request that is compared.
    Register(product.toStdString());
    auto form = MakeForm(Servers(), product.toStdString());
    Run(*form);
    QCOMPARE(run_->RequestedPaths(), QList<QByteArray>{path});
  }

  void startHandsTheChosenLineToTheRun() {
    // Overwrites the product list from init(). Only Sample.exe is registered, so the box shows one
    // entry, and its data is the line's number in the list counted from zero: Old 0, Gone 1,
    // Sample 2. A mix-up of box index and line number would ask for the folder Old.
    WriteText(run_->Root() / "work" / "Products.csv",
              "Old.exe,Old,x\r\nGone.exe,Gone,y\r\nSample.exe,Sample,z\r\n");
    auto form = MakeForm(Servers());
    QCOMPARE(form->MainComboBox->count(), 1);
    QCOMPARE(form->MainComboBox->itemData(0).toLongLong(), 2);
    // This line must be gone afterwards, since a run that starts clears the memo first.
    form->MainMemo->appendPlainText(QStringLiteral("an earlier line"));
    Run(*form);
    QCOMPARE(run_->RequestedPaths(), QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv"});
    QCOMPARE(Messages(*form), QStringList{"Unable to upgrade, possible internet problems, try again later"});
  }

  void secondRunStartsAfresh() {
    OfferNewerB();
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Nothing to upgrade, all files up-to-date"});
    QCOMPARE(run_->RequestedPaths(),
             (QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv", "/lumnap/upgrade/Sample/b.zip",
                                "/lumnap/upgrade/Sample/Catalog.csv"}));
  }

  void startDuringARunIsIgnored() {
    Offer("Catalog.csv", "Sample.exe\r\n");
    // The server holds back its answer to the catalog request, which gives the test time to press
    // Start again while the run is still waiting.
    run_->Server().addFault({{FaultKind::StallBeforeHeader, 0, 400, {}}, 1, {}, 1});
    auto form = MakeForm(Servers());
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_COMPARE(run_->Server().requests().size(), 1);
    // Starting a run clears the memo, so this text serves as a witness: it survives only if the
    // second click did nothing. The first run's message is then appended below it.
    form->MainMemo->setPlainText(QStringLiteral("typed by the user"));
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form->Upgrader->IsRunInProgress(), 10000);
    QCOMPARE(run_->Server().requests().size(), 1);
    QCOMPARE(Messages(*form), (QStringList{"typed by the user", "Nothing to upgrade, all files up-to-date"}));
  }

  // While another run (here: this test) holds the work folder, Start says
  // so in the status bar and starts nothing; once it is free, Start works.
  void aRunElsewhereInTheWorkFolderKeepsStartIdle() {
    OfferNewerB();
    auto form = MakeForm(Servers());
    std::unique_ptr<FileLock> other;
    // Answer::Taken means that the claim succeeded and `other` now holds the lock. The window
    // already exists at this point, so the folder is claimed when Start is pressed and not when
    // the window is made.
    QCOMPARE(ClaimWorkFolder("Files", other), FileLock::Answer::Taken);
    Run(*form);
    const std::string busy = form->StatusText(0);
    QVERIFY2(busy.starts_with("another upgrade is running in " + ShownFolder("Files")), busy.c_str());
#ifdef Q_OS_LINUX
    // The holder named: this process.
    QVERIFY2(busy.find(" (process " + std::to_string(QCoreApplication::applicationPid()) + ", ") !=
                 std::string::npos,
             busy.c_str());
#endif
    QCOMPARE(run_->Server().requests().size(), 0);
    QCOMPARE(Messages(*form), QStringList());
    // Destroying the lock releases the folder. The same window can then run normally, so the
    // refusal leaves nothing behind that would block it.
    other.reset();
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
  }

  // A folder "Files" of somebody else's in the working folder, also with the
  // marker of a work folder of the program's copied into it: the run is
  // refused with the folder's name and the fix, and nothing is deleted, also
  // when the window closes.
  void aWorkFolderOfSomebodyElsesIsLeftAlone_data() {
    QTest::addColumn<bool>("copiedMarker");
    QTest::newRow("without a marker") << false;
    QTest::newRow("with a marker copied from a work folder") << true;
  }

  void aWorkFolderOfSomebodyElsesIsLeftAlone() {
    QFETCH(bool, copiedMarker);
    OfferNewerB();
    // "Files" is the name of the program's work folder relative to the current one. It exists here
    // before the window does, with a file in it that the program never wrote.
    WriteText("Files/thesis.txt", "chapter 1");
    if (copiedMarker) {
      std::unique_ptr<FileLock> other;
      // Claiming another folder is how the test gets a genuine marker. Copied into "Files" it must
      // not count as proof of ownership, so the marker's mere presence cannot be what the check
      // relies on.
      QCOMPARE(ClaimWorkFolder("Other", other), FileLock::Answer::Taken);
      std::filesystem::copy_file(std::filesystem::path("Other") / kWorkFolderMarker,
                                 std::filesystem::path("Files") / kWorkFolderMarker);
    }
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(boxes_.size(), std::size_t{1});
    const QString box = QString::fromStdString(boxes_.front());
    QVERIFY2(box.contains(QString::fromStdString(ShownFolder("Files")) +
                          QStringLiteral("\" was not made by Tarvik")),
             qPrintable(box));
    QCOMPARE(run_->Server().requests().size(), 0);
    // Destroying the window normally empties the work folder, as
    // workFolderIsEmptiedWhenTheProgramEnds shows. Here it has to leave the folder alone, because
    // the run never got to claim it.
    form.reset();
    QCOMPARE(ReadBytes("Files/thesis.txt"), std::string("chapter 1"));
  }

  void clearWorkFolderLeavesDotFilesReadOnlyFilesAndFolders() {
    auto form = MakeForm({});
    // Of these entries only old.zip and Tmp000.zzz may be deleted. Files beginning with a dot
    // stay, and so does the folder's own marker; read-only files stay, and subfolders are neither
    // entered nor removed, even when empty.
    WriteText("Files/.keep", "k");
    WriteText("Files/old.zip", "o");
    WriteText("Files/Tmp000.zzz", "t");
    WriteText("Files/locked.zip", "l");
    fs::permissions("Files/locked.zip", fs::perms::owner_read);
    WriteText("Files/sub/inner.zip", "i");
    fs::create_directory("Files/empty");
    form->Upgrader->ClearWorkFolder();
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator("Files"))
      left.insert(entry.path().generic_string());
    QCOMPARE(left, (std::set<std::string>{"Files/.keep", "Files/.tarvik-work-folder", "Files/empty",
                                          "Files/locked.zip", "Files/sub", "Files/sub/inner.zip"}));
    // Makes the file writable again so that the fixture's folders can be removed.
    fs::permissions("Files/locked.zip", fs::perms::owner_all);
  }

  void workFolderIsEmptiedWhenTheProgramEnds() {
    OfferNewerB();
    auto form = MakeForm(Servers());
    Run(*form);
    // Archives stay in the work folder after a successful run; only the end of the window clears
    // them.
    QVERIFY(fs::exists("Files/b.zip"));
    form.reset();
    QVERIFY(IsEmptiedWorkFolder("Files"));
  }

  void twoLinesNamingOneArchive() {
    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));
    WriteText(run_->Install() / "B2.exe", Pe("3.0.0.0"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\nB2.exe,1.0.0.10,,b.zip,Part B2\r\n");
    OfferArchive("b.zip", {{"B.exe", Pe("1.0.0.10")}});
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(run_->RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 1);
    QCOMPARE(Messages(*form), (QStringList{"Part B Upgraded", "Part B2 Upgraded"}));
  }

  void runningProgramIsWarnedAboutThenUpgraded() {
    // A program running under the catalog line's file name.
    BusyProgram busy(run_->Root() / "bin" / "Busy.exe");
    // Without a running program no warning could appear, so a failure to start it is reported here
    // rather than as a missing box.
    QVERIFY(busy.Started());

    WriteText(run_->Install() / "Busy.exe", Pe("1.0.0.1"));
    // The letter case differs from the running Busy.exe on purpose: both the search for the
    // process and the replacement of the installed file must disregard case. The program also runs
    // from bin/ and not from the install folder, so its file name alone is what matches.
    Offer("Catalog.csv", "Sample.exe\r\nbusy.EXE,1.0.0.2,,busy.zip,Busy Tool\r\n");
    const std::string upgraded = Pe("1.0.0.2");
    OfferArchive("busy.zip", {{"Busy.exe", upgraded}});
    auto form = MakeForm(Servers());
    Run(*form);
    // Stopped only after the run. The warning does not wait for the program to end: once the box
    // is closed, the upgrade goes ahead.
    busy.Stop();
    QCOMPARE(boxes_,
             std::vector<std::string>{"Busy Tool is still running - close it NOW, then click \"OK\""});
    QCOMPARE(Messages(*form), QStringList{"Busy Tool Upgraded"});
    QVERIFY(ReadBytes(run_->Install() / "Busy.exe") == upgraded);
  }

  // A program of the product started while the warning about another one
  // is open is warned about too, before its own file is replaced.
  void aProgramStartedDuringTheWarningIsWarnedAbout() {
    BusyProgram early(run_->Root() / "bin" / "Early.exe");
    QVERIFY(early.Started());
    WriteText(run_->Install() / "Early.exe", Pe("1.0.0.1"));
    WriteText(run_->Install() / "Late.exe", Pe("1.0.0.1"));
    Offer(
        "Catalog.csv",
        "Sample.exe\r\nEarly.exe,1.0.0.2,,early.zip,Early Tool\r\nLate.exe,1.0.0.2,,late.zip,Late Tool\r\n");
    OfferArchive("early.zip", {{"Early.exe", Pe("1.0.0.2")}});
    OfferArchive("late.zip", {{"Late.exe", Pe("1.0.0.2")}});
    std::optional<BusyProgram> late;
    // The first box starts the second program, so Late.exe is not running when the run begins to
    // look for busy programs. The test on `late` keeps the second box from starting it again. The
    // lambda refers to locals of this test, and cleanup() removes it.
    SetMessageBoxInterceptor([&](QMessageBox& box) {
      boxes_.push_back(Shown(box).text);
      if (!late) late.emplace(run_->Root() / "bin" / "Late.exe");
    });
    auto form = MakeForm(Servers());
    Run(*form);
    QVERIFY(late && late->Started());
    QCOMPARE(boxes_,
             (std::vector<std::string>{"Early Tool is still running - close it NOW, then click \"OK\"",
                                       "Late Tool is still running - close it NOW, then click \"OK\""}));
    QCOMPARE(Messages(*form), (QStringList{"Early Tool Upgraded", "Late Tool Upgraded"}));
  }

  void failedExtractionIsReportedAndChangesNothing() {
    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));
    WriteText(run_->Install() / "C.exe", Pe("1.0.0.9"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\nC.exe,1.0.0.10,,c.zip,Part C\r\n");
    // Stored entries lie in the archive uncompressed, so CorruptFirst can find the text of
    // extra.txt and damage it. The entry for B.exe stays intact, yet it must not be installed
    // either: an archive is installed whole or not at all.
    OfferArchive("b.zip", {{"B.exe", "new B contents"}, {"extra.txt", "stored new file"}},
                 {ZipOptions::Method::Stored});
    CorruptFirst((run_->Served() / "Sample" / "b.zip").string(), "stored new file");
    OfferArchive("c.zip", {{"C.exe", Pe("1.0.0.10")}});
    const auto before = TreeContents(run_->Install());
    auto form = MakeForm(Servers());
    Run(*form);
    // The message says why, with the zip engine's own words.
    QCOMPARE(Messages(*form),
             (QStringList{
                 "Part B could not be upgraded: the entry \"extra.txt\" is damaged or cannot be decrypted: "
                 "ZIP bad CRC: 0xd33c408f should be 0xcf6fa905",
                 "Part C Upgraded"}));
    auto after = TreeContents(run_->Install());
    // C.exe is the one file that should have changed. Putting its old content into the later
    // snapshot lets a single comparison show that everything else, B.exe included, is as it was.
    after["C.exe"] = before.at("C.exe");
    QVERIFY(after == before);
    QCOMPARE(form->StatusText(0), std::string("Upgrade complete"));
  }

  void abandonedArchiveJobInstallsNothing() {
    OfferNewerB();
    // The fault stays in force for all tries at b.zip, while the catalog still arrives. The
    // archive is asked for six times before the run gives up.
    run_->Server().addFault({{FaultKind::Refuse, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    const auto before = TreeContents(run_->Install());
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(form->StatusText(0), std::string("Abandoned ~ check internet connection"));
    QCOMPARE(run_->RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 6);
    QVERIFY(TreeContents(run_->Install()) == before);
    // The run stopped in the transfer phase, so the install phase never reported its end.
    QVERIFY(std::find(form->Panel0.begin(), form->Panel0.end(), "Upgrade complete") == form->Panel0.end());
    QCOMPARE(Messages(*form), QStringList());
  }

  // An archive the server answers with an error page is not unpacked: its
  // line says what the server answered, and the other lines are upgraded.
  void anArchiveAnsweredWithAnErrorIsNamedByItsStatus_data() {
    QTest::addColumn<bool>("signedRun");
    QTest::newRow("unsigned") << false;
    QTest::newRow("signed") << true;
  }

  void anArchiveAnsweredWithAnErrorIsNamedByItsStatus() {
    QFETCH(bool, signedRun);
    // The skip returns from the test function, so it comes before any fixture is made. The
    // unsigned row goes on without minisign.
    if (signedRun) REQUIRE_MINISIGN();
    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));
    WriteText(run_->Install() / "C.exe", Pe("1.0.0.9"));
    OfferArchive("c.zip", {{"C.exe", Pe("1.0.0.10")}});
    // Left empty in the unsigned row, so one catalog text serves both rows.
    std::string pins[2];
    if (signedRun) {
      MakeSigners();
      // The pin of the archive the maker meant to publish, which the server lost.
      OfferArchive("b.zip", {{"B.exe", Pe("1.0.0.10")}});
      pins[0] = "," + Signer::Pin(run_->Served() / "Sample" / "b.zip");
      fs::remove(run_->Served() / "Sample" / "b.zip");
      pins[1] = "," + Signer::Pin(run_->Served() / "Sample" / "c.zip");
    }
    const fs::path catalog = run_->Served() / "Sample" / "Catalog.csv";
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B" + pins[0] +
                             "\r\nC.exe,1.0.0.10,,c.zip,Part C" + pins[1] + "\r\n");
    if (signedRun) maker_->Sign(catalog, Signer::Comment(catalog, 2000));
    auto form = MakeForm(signedRun ? TrustingTheMaker() : Servers());
    Run(*form);
    // An error page costs only its own line. Compare abandonedArchiveJobInstallsNothing, where a
    // refused connection ends the whole run.
    QCOMPARE(Messages(*form),
             (QStringList{"Part B could not be upgraded: the server answered HTTP 404", "Part C Upgraded"}));
    QCOMPARE(form->StatusText(0), std::string("Upgrade complete"));
    QCOMPARE(ReadBytes(run_->Install() / "B.exe"), Pe("1.0.0.9"));
    QVERIFY(ReadBytes(run_->Install() / "C.exe") == Pe("1.0.0.10"));
  }

  // The settings' ceiling reaches the jobs; the run ends with the reason in the status bar.
  void archiveOverTheDownloadLimitInstallsNothing() {
    OfferNewerB();
    run_->Server().addFault({{FaultKind::Endless, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    const auto before = TreeContents(run_->Install());
    Settings settings = Servers();
    // 65536 bytes. The server keeps sending without end, so only this ceiling can stop the
    // transfer.
    settings.MaxDownload = 64 * 1024;
    auto form = std::make_unique<RecordingForm>(*paths_, std::move(settings), "Sample.exe");
    form->FormActivate();
    Run(*form);
    QCOMPARE(form->StatusText(0),
             std::string("Abandoned ~ b.zip is larger than the download limit of 64 KiB"));
    // One request: going over the limit is final and is not retried, unlike a refused connection.
    QCOMPARE(run_->RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 1);
    QVERIFY(TreeContents(run_->Install()) == before);
    QVERIFY(!fs::exists(run_->Root() / "work" / "Files" / "Tmp000.zzz"));
    QCOMPARE(Messages(*form), QStringList());
  }

  // A server that drips: the signature's time limit (one second here) and
  // the min-speed setting end the run with the reason in the status bar,
  // and nothing is installed.
  void slowServersEndTheRun_data() {
    QTest::addColumn<bool>("signedRun");
    QTest::addColumn<QByteArray>("dripping");
    QTest::addColumn<QString>("panel0");
    QTest::addColumn<int>("requests");
    // The signature's time limit ends the run after one try, whereas a transfer below the minimum
    // speed is tried six times like a lost connection.
    QTest::newRow("the signature, in a signed run")
        << true << QByteArray("Catalog.csv.minisig")
        << QStringLiteral("Abandoned ~ Catalog.csv.minisig did not arrive within 1 second") << 1;
    QTest::newRow("an archive, with min-speed")
        << false << QByteArray("b.zip")
        << QStringLiteral("Abandoned ~ b.zip arrived slower than 1 KiB/s for 200 ms (the min-speed setting)")
        << 6;
  }

  void slowServersEndTheRun() {
    QFETCH(bool, signedRun);
    QFETCH(QByteArray, dripping);
    QFETCH(QString, panel0);
    QFETCH(int, requests);
    Settings settings = Servers();
    if (signedRun) {
      REQUIRE_MINISIGN();
      MakeSigners();
      OfferSignedNewerB();
      settings = TrustingTheMaker();
    } else {
      OfferNewerB();
      settings.MinSpeed = MinimumSpeed{1024, std::chrono::milliseconds(200)};
    }
    // Shortened for both rows, though only the signed one asks for a signature. cleanup() restores
    // the usual limit, also when a check fails.
    SetSignatureTimeLimitForTest(std::chrono::seconds(1));
    const QByteArray path = "/lumnap/upgrade/Sample/" + dripping;
    run_->Server().addFault({{FaultKind::SlowBlocks, 1, 50, {}}, 0, path, -1});
    const auto before = TreeContents(run_->Install());
    auto form = MakeForm(std::move(settings));
    QElapsedTimer clock;
    clock.start();
    Run(*form);
    QCOMPARE(QString::fromStdString(form->StatusText(0)), panel0);
    QCOMPARE(run_->RequestedPaths().count(path), requests);
    // The dripping file is the last thing asked for, so the run did not go on to fetch something
    // else after giving up.
    QCOMPARE(run_->RequestedPaths().back(), path);
    // Six tries of 200 ms come to about 1.2 seconds plus the short pauses, and the signature row
    // takes about one second, so five seconds leave room for a slow machine.
    QVERIFY2(clock.elapsed() < 5000, std::to_string(clock.elapsed()).c_str());
    QVERIFY(TreeContents(run_->Install()) == before);
    QCOMPARE(Messages(*form), QStringList());
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  void signedCatalogAndArchiveAreAccepted_data() {
    QTest::addColumn<Signer::Form>("form");
    QTest::newRow("prehashed") << Signer::Form::Prehashed;
    QTest::newRow("legacy") << Signer::Form::Legacy;
  }

  void signedCatalogAndArchiveAreAccepted() {
    REQUIRE_MINISIGN();
    QFETCH(Signer::Form, form);
    MakeSigners();
    OfferSignedNewerB(2000, form);
    // The trailing underscore keeps the window apart from `form`, the fetched signature format.
    auto form_ = MakeForm(TrustingTheMaker());
    Run(*form_);
    QCOMPARE(Messages(*form_), QStringList{"Part B Upgraded"});
    QCOMPARE(form_->StatusText(0), std::string("Upgrade complete"));
    QVERIFY(ReadBytes(run_->Install() / "B.exe") == Pe("1.0.0.10"));
    // The signature before the catalog; the catalog's pin covers the archive.
    QCOMPARE(run_->RequestedPaths(),
             (QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv.minisig",
                                "/lumnap/upgrade/Sample/Catalog.csv", "/lumnap/upgrade/Sample/b.zip"}));
    QCOMPARE(ReadBytes(StateFile()), std::string("Sample.exe 2000\n"));
    // The state file may be read and written by its owner and by nobody else.
    QCOMPARE(fs::status(StateFile()).permissions() & fs::perms::all,
             fs::perms::owner_read | fs::perms::owner_write);
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  // What a man in the middle, or a careless maker, may serve: the run ends
  // with the reason and leaves the install folder as it was.
  void refusedSignatures_data() {
    QTest::addColumn<QString>("attack");
    // "<stranger>" stands for the stranger's key id, "<size>" for b.zip's length.
    QTest::addColumn<QString>("panel0");  // how the last status text begins
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("archiveFetched");
    const QStringList none;
    const QString done = QStringLiteral("Upgrade complete");
    // Shared by two rows. In a minisign file a second signature covers the first one together with
    // the trusted comment, so a change to either breaks the same check. The changed signature byte
    // is reported this way too, so this check comes before the one on the content.
    const QString commentAltered = QStringLiteral(
        "Catalog refused: the signature does not match its trusted comment: the signature or its comment was "
        "altered");
    QTest::newRow("catalog: a byte changed") << "catalog byte"
                                             << QStringLiteral(
                                                    "Catalog refused: the signature does not match the "
                                                    "file's content: the file or its signature was "
                                                    "altered")
                                             << none << false;
    QTest::newRow("catalog: a byte of its signature changed")
        << "catalog signature byte" << commentAltered << none << false;
    QTest::newRow("catalog: its trusted comment changed")
        << "catalog comment" << commentAltered << none << false;
    QTest::newRow("catalog: signed by another key")
        << "catalog stranger"
        << QStringLiteral("Catalog refused: the signature was made with key <stranger>, which is not trusted")
        << none << false;
    QTest::newRow("catalog: the signature of another file")
        << "catalog other name"
        << QStringLiteral("Catalog refused: its signature is for \"Other.csv\", not for \"Catalog.csv\"")
        << none << false;
    // The signed name is compared exactly, although file names in the catalog's lines are matched
    // regardless of case.
    QTest::newRow("catalog: its name in other letter case")
        << "catalog name case"
        << QStringLiteral("Catalog refused: its signature is for \"catalog.csv\", not for \"Catalog.csv\"")
        << none << false;
    QTest::newRow("catalog: no timestamp")
        << "catalog no timestamp" << QStringLiteral("Catalog refused: its signature carries no timestamp")
        << none << false;
    // 1000000000 seconds after the start of 1970 is this moment in UTC.
    QTest::newRow("catalog: expired")
        << "catalog expired" << QStringLiteral("Catalog refused: it expired on 2001-09-09 01:46:40 UTC")
        << none << false;
    // The signature arrives first, so its signed size becomes the ceiling for the catalog's
    // transfer. A longer file is cut off while arriving, which is why the text says "Abandoned"
    // and not "Catalog refused".
    QTest::newRow("catalog: longer than its signed size")
        << "catalog short size" << QStringLiteral("Abandoned ~ Catalog.csv is larger than its size limit of ")
        << none << false;
    QTest::newRow("unsigned server")
        << "unsigned"
        << QStringLiteral("Catalog refused: its signature file is missing: the server answered HTTP 404")
        << none << false;
    // In the rows about a line's pin the catalog itself is good: the run completes, the timestamp
    // is recorded, and only this line fails, before its archive is requested.
    QTest::newRow("line: no pin")
        << "no pin" << done
        << QStringList{"Part B could not be upgraded: the catalog gives no sha256:<64 lower-case hex digits>:<bytes> "
                       "pin for it"}
        << false;
    QTest::newRow("line: a pin in capitals")
        << "capital pin" << done
        << QStringList{"Part B could not be upgraded: the catalog pins it with \"SHA256:"} << false;
    // The pinned size is the transfer's ceiling, so an extra byte ends the whole run. An archive
    // that is too short or altered arrives in full, is checked afterwards, and fails only its own
    // line.
    QTest::newRow("archive: one byte longer")
        << "archive longer"
        << QStringLiteral("Abandoned ~ b.zip is larger than its size limit of <size> bytes") << none << true;
    QTest::newRow("archive: one byte shorter")
        << "archive shorter" << done
        << QStringList{"Part B could not be upgraded: it is <size-1> bytes long, not the <size> bytes its catalog "
                       "pins: it is not the archive the catalog was signed with"}
        << true;
    QTest::newRow("archive: a byte changed")
        << "archive byte" << done
        << QStringList{"Part B could not be upgraded: its SHA-256 is not the one its catalog pins: it is not the "
                       "archive the catalog was signed with"}
        << true;
  }

  void refusedSignatures() {
    REQUIRE_MINISIGN();
    QFETCH(QString, attack);
    QFETCH(QString, panel0);
    QFETCH(QStringList, messages);
    QFETCH(bool, archiveFetched);
    MakeSigners();
    const fs::path folder = run_->Served() / "Sample";
    const fs::path catalog = folder / "Catalog.csv";
    const fs::path archive = folder / "b.zip";
    std::string pin;
    if (attack == "no pin") pin = ",";
    if (attack == "capital pin") {
      // The archive must exist before a pin can be taken from it, and OfferSignedNewerB would
      // compute only a correct one. The loop turns the letters of both "sha256" and the hex digits
      // into capitals.
      OfferNewerB();
      pin = "," + Signer::Pin(archive);
      std::transform(pin.begin(), pin.end(), pin.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    }
    OfferSignedNewerB(2000, Signer::Form::Prehashed, pin);
    // Measured before the archive is altered below, because the expected messages quote the pinned
    // size and not the size served.
    const std::size_t size = fs::file_size(archive);
    const auto sign = [&](const Signer& signer, const std::string& comment) {
      signer.Sign(catalog, comment);
    };
    // Offset 5 is the first 'e' of "Sample.exe", which becomes "SamplA.exe". The length is
    // unchanged, so the size limit does not interfere and only the signature can reveal the
    // change.
    if (attack == "catalog byte") FlipByte(catalog, 5);
    // The line is base64 of two algorithm bytes, eight bytes of key id and the signature.
    // Character 40 encodes bytes from number 30 on, inside the signature itself; a change in the
    // first 14 characters could be reported as an unknown key or format instead.
    if (attack == "catalog signature byte")
      FlipByte(catalog.string() + ".minisig", SignatureLineStart(catalog.string() + ".minisig") + 40);
    if (attack == "catalog comment") {
      std::string signature = ReadBytes(catalog.string() + ".minisig");
      // Both texts are 14 characters long, so the rest of the file keeps its place.
      signature.replace(signature.find("timestamp:2000"), 14, "timestamp:9000");
      WriteText(catalog.string() + ".minisig", signature);
    }
    if (attack == "catalog stranger") stranger_->Sign(catalog, Signer::Comment(catalog, 2000));
    if (attack == "catalog other name") sign(*maker_, "timestamp:2000 file:Other.csv");
    if (attack == "catalog name case")
      sign(*maker_, "timestamp:2000 file:catalog.csv size:" + std::to_string(fs::file_size(catalog)));
    if (attack == "catalog no timestamp") sign(*maker_, "file:Catalog.csv");
    if (attack == "catalog expired") sign(*maker_, "timestamp:2000 file:Catalog.csv expires:1000000000");
    if (attack == "catalog short size")
      sign(*maker_, "timestamp:2000 file:Catalog.csv size:" + std::to_string(fs::file_size(catalog) - 1));
    if (attack == "unsigned") fs::remove(catalog.string() + ".minisig");
    if (attack == "archive longer") WriteText(archive, ReadBytes(archive) + "x");
    if (attack == "archive shorter") WriteText(archive, ReadBytes(archive).substr(0, size - 1));
    // The length stays the same, so the size check passes and the SHA-256 has to find the
    // difference.
    if (attack == "archive byte") FlipByte(archive, 40);

    const auto before = TreeContents(run_->Install());
    auto form = MakeForm(TrustingTheMaker());
    Run(*form);
    // Takes its text by value because replace() changes the string in place.
    const auto fill = [&](QString text) {
      return text.replace(QStringLiteral("<stranger>"), QString::fromStdString(stranger_->KeyIdText))
          .replace(QStringLiteral("<size-1>"), QString::number(size - 1))
          .replace(QStringLiteral("<size>"), QString::number(size));
    };
    // Only the beginning is compared, as some expected texts stop before a part that varies, such
    // as the size limit in bytes.
    QVERIFY2(QString::fromStdString(form->StatusText(0)).startsWith(fill(panel0)),
             form->StatusText(0).c_str());
    const QStringList shown = Messages(*form);
    QCOMPARE(shown.size(), messages.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
      QVERIFY2(shown[i].startsWith(fill(messages[i])), qPrintable(shown[i]));
    QVERIFY(TreeContents(run_->Install()) == before);
    // A refused archive must not stay in the work folder under its own name, even if it was
    // downloaded.
    QVERIFY(!fs::exists(run_->Root() / "work" / "Files" / "b.zip"));
    QCOMPARE(run_->RequestedPaths().contains("/lumnap/upgrade/Sample/b.zip"), archiveFetched);
    QVERIFY(!run_->RequestedPaths().contains("/lumnap/upgrade/Sample/b.zip.minisig"));
    // The mark moves only with a catalog that was used.
    QCOMPARE(fs::exists(StateFile()), archiveFetched || !messages.isEmpty());
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }

  // After a catalog signed at 2000 has been accepted: a freeze or rollback
  // (one signed before it) is refused, the same one served again and a newer
  // one are taken; another product's signed catalog served in its place
  // leaves the mark alone, so that it cannot shut out the genuine one.
  void signedCatalogAfterAnAcceptedOne_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<QString>("panel0");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("state");
    const QString done = QStringLiteral("Upgrade complete");
    const QStringList upgraded{QStringLiteral("Part B Upgraded")};
    QTest::newRow("older") << QByteArray("Sample.exe") << qint64(1999)
                           << QStringLiteral("Catalog refused: it is older than the one already installed")
                           << QStringList() << QByteArray("Sample.exe 2000\n");
    QTest::newRow("the same again") << QByteArray("Sample.exe") << qint64(2000) << done << upgraded
                                    << QByteArray("Sample.exe 2000\n");
    QTest::newRow("newer") << QByteArray("Sample.exe") << qint64(2001) << done << upgraded
                           << QByteArray("Sample.exe 2001\n");
    // The signature is genuine and its timestamp newer, but the header names another product. The
    // run ends with an empty status text, and the mark stays at 2000; had it moved to 3000, the
    // product's own catalog of 2001 would then be refused as too old.
    QTest::newRow("another product's, newer")
        << QByteArray("Other.exe") << qint64(3000) << QString()
        << QStringList{QStringLiteral("Unable to upgrade, possible internet problems, try again later")}
        << QByteArray("Sample.exe 2000\n");
  }

  void signedCatalogAfterAnAcceptedOne() {
    REQUIRE_MINISIGN();
    QFETCH(QByteArray, header);
    QFETCH(qint64, timestamp);
    QFETCH(QString, panel0);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, state);
    MakeSigners();
    OfferSignedNewerB(2000);
    const fs::path catalog = run_->Served() / "Sample" / "Catalog.csv";
    // The same window does both runs, so the second must read the mark the first one wrote.
    auto form = MakeForm(TrustingTheMaker());
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
    QCOMPARE(ReadBytes(StateFile()), std::string("Sample.exe 2000\n"));

    WriteText(run_->Install() / "B.exe", Pe("1.0.0.9"));  // as if the old one were back
    const auto before = TreeContents(run_->Install());
    // Rewritten with the header of the row but the correct pin, so that the header and the
    // timestamp are the only things that decide. Signing follows, because it covers these bytes.
    Offer("Catalog.csv", header.toStdString() + "\r\nB.exe,1.0.0.10,,b.zip,Part B," +
                             Signer::Pin(run_->Served() / "Sample" / "b.zip") + "\r\n");
    maker_->Sign(catalog, Signer::Comment(catalog, timestamp));
    Run(*form);
    QCOMPARE(QString::fromStdString(form->StatusText(0)), panel0);
    QCOMPARE(Messages(*form), messages);
    // The install folder may differ from its snapshot only when a message says "Upgraded". The
    // check for an empty list comes first, since front() needs an element.
    QCOMPARE(TreeContents(run_->Install()) == before,
             messages.isEmpty() || !messages.front().endsWith(u"Upgraded"));
    QCOMPARE(ReadBytes(StateFile()), state.toStdString());
  }

  void timedOutArchiveJobKeepsItsLastText() {
    // The second value is cut to 300 so that the silent transfer is given up quickly.
    SetXferTimingsForTest({50, 300});
    OfferNewerB();
    run_->Server().addFault({{FaultKind::StallAfterHeader, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    auto form = MakeForm(Servers());
    Run(*form);
    // Running into the time-out puts no "Abandoned" reason in the status bar; the last progress
    // text simply remains.
    QCOMPARE(form->StatusText(0), std::string("Receiving...b.zip"));
    QCOMPARE(Messages(*form), QStringList());
    QVERIFY(ReadBytes(run_->Install() / "B.exe") == Pe("1.0.0.9"));
  }

  // Closing the window once the install phase is under way ends it: the
  // archive being extracted is finished, nothing after it is begun, whenever
  // the application's quitting follows. The close comes one turn of the
  // event loop after "Upgrading...B.exe", before b.zip's extraction has
  // begun, or two turns after, while it is extracted.
  void closingDuringTheInstallPhaseStopsIt_data() {
    QTest::addColumn<int>("turns");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("before the extraction begins") << 1 << QStringList();
    QTest::newRow("during the extraction") << 2 << QStringList{"Part B Upgraded"};
  }

  void closingDuringTheInstallPhaseStopsIt() {
    QFETCH(int, turns);
    QFETCH(QStringList, messages);
    OfferNewerB();
    // C.dll gives the run a second archive to install after B.exe, so that stopping early can be
    // seen.
    WriteText(run_->Install() / "C.dll", Pe("1.0.0.1"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\nC.dll,1.0.0.2,,c.zip,Part C\r\n");
    OfferArchive("c.zip", {{"C.dll", Pe("1.0.0.2")}});
    auto form = MakeForm(Servers());
    form->show();
    // Each timer of zero length uses up one turn of the event loop, and the window closes when one
    // turn is left: with 2, the first timer only sets the second. `left` is captured by value
    // because the parameter is gone when the timer fires. The cast to void gives both branches the
    // same type.
    std::function<void(int)> closeAfter = [&](int left) {
      QTimer::singleShot(0, form.get(), [&, left] { left > 1 ? closeAfter(left - 1) : void(form->close()); });
    };
    // Called while the run is setting its status text, so the close is only scheduled here and
    // happens after control has gone back to the event loop.
    form->OnPanel0 = [&](const std::string& text) {
      if (text == "Upgrading...B.exe") closeAfter(turns);
    };
    Run(*form);
    QCOMPARE(Messages(*form), messages);
    QVERIFY(ReadBytes(run_->Install() / "B.exe") == Pe(messages.isEmpty() ? "1.0.0.9" : "1.0.0.10"));
    QVERIFY(ReadBytes(run_->Install() / "C.dll") == Pe("1.0.0.1"));
    QVERIFY(std::find(form->Panel0.begin(), form->Panel0.end(), "Upgrade complete") == form->Panel0.end());
  }

  void closingDuringATransferEndsTheRun() {
    OfferNewerB();
    run_->Server().addFault({{FaultKind::StallAfterHeader, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    auto form = MakeForm(Servers());
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    // The second request is the one for b.zip, whose answer stalls after its header, so from here
    // on the run is certainly in the middle of a transfer.
    QTRY_COMPARE(run_->Server().requests().size(), 2);
    QVERIFY(form->Upgrader->IsRunInProgress());
    // Destroys the window while its run is in progress; this must end the transfer and still empty
    // the work folder.
    form.reset();
    QVERIFY(IsEmptiedWorkFolder("Files"));
    // The server learns of the closed connection through the event loop, so the test has to wait
    // for it.
    QTRY_COMPARE(run_->Server().openConnections(), 0);
    QVERIFY(ReadBytes(run_->Install() / "B.exe") == Pe("1.0.0.9"));
  }

  // Last: it makes the application quit, which ends every later event loop.
  void closingDuringAPauseEndsTheRunPromptly() {
    // A pause of 20000 is longer than the whole test may take, so the run can pass the checks
    // below only if closing cuts the pause short.
    SetXferTimingsForTest({20000, 60000});
    Offer("Catalog.csv", "Sample.exe\r\n");
    run_->Server().addFault({{FaultKind::Refuse, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/Catalog.csv", -1});
    auto form = MakeForm(Servers());
    form->show();
    QElapsedTimer elapsed;
    // Connected before Start is pressed, so the first request cannot be missed. That request is
    // refused, and by the time the inner timer fires the run is in its pause.
    connect(&run_->Server(), &UpdateServer::requestReceived, this, [&] {
      // What closing the last window does to the running application.
      QTimer::singleShot(300, form.get(), [&] {
        form->close();
        QCoreApplication::exit(0);
      });
    });
    elapsed.start();
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    // Waits for the run to end or for one second to pass, whichever comes first. After the
    // application has been told to quit, the window is destroyed below whether or not the run has
    // ended by itself.
    QTRY_VERIFY_WITH_TIMEOUT(elapsed.elapsed() > 1000 || !form->Upgrader->IsRunInProgress(), 5000);
    QVERIFY(elapsed.elapsed() < 5000);
    form.reset();
    QVERIFY(IsEmptiedWorkFolder("Files"));
    // No second try was made after the window closed.
    QCOMPARE(run_->Server().requests().size(), 1);
  }
};

// Creates the application object and runs all tests on one TestUpgradeRun in a single process,
// which is why library names, time limits and interceptors set by one test would reach the next.
// The class is defined in this source file, so its moc output has to be included below.
QTEST_MAIN(TestUpgradeRun)
#include "test_upgrade_run.moc"
