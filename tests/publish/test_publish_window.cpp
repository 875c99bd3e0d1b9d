// A release made by tarvik-publish, signed with a key the tool made and its
// archives pinned, served by Debian's nginx, upgrades a product through the
// real window (offscreen); the next release, with one file changed, makes
// the window fetch only that file's archive.
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/message_box.h"
#include "common/error_report.h"
#include "platform/app_paths.h"
#include "publish/publish.h"
#include "signing/minisign.h"
#include "tests/app/shown_box.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/peer.h"
#include "tests/support/test_files.h"
#include "upgrade/upgrader.h"

namespace fs = std::filesystem;

namespace {

// tarvik-publish as its command line runs it; its output, on failure, in `output`.
bool Publish(const std::vector<std::string>& args, std::string& output) {
  std::ostringstream out;
  const PublishStatus status = RunPublish(args, out, out);
  output = out.str();
  return status == PublishStatus::kDone;
}

QStringList Messages(const TMainForm& form) {
  const QString text = form.MainMemo->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(u'\n');
}

}  // namespace

class TestPublishWindow : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir root_;
  QString previousFolder_;
  std::unique_ptr<NginxSite> nginx_;
  std::vector<std::string> boxes_;

  fs::path Root() const { return fs::path(root_.path().toStdString()); }
  fs::path Served() const { return Root() / "site" / "lumnap" / "upgrade"; }
  fs::path Install() const { return Root() / "install"; }
  fs::path Key() const { return Root() / "maker.key"; }

  // Builds the release folder `release` with the maker's key into the served
  // tree, the tree served so far given as the previous release.
  void Serve(const fs::path& release, std::int64_t timestamp) {
    std::vector<std::string> args = {"build",       release.string(),
                                     "--product",   "Sample.exe",
                                     "--out",       (Root() / "next").string(),
                                     "--key",       Key().string(),
                                     "--names",     (Root() / "names.csv").string(),
                                     "--timestamp", std::to_string(timestamp)};
    fs::remove_all(Root() / "next");
    fs::remove_all(Root() / "previous");
    if (fs::exists(Served())) {
      fs::rename(Served(), Root() / "previous");
      args.insert(args.end(), {"--previous", (Root() / "previous").string()});
    }
    std::string output;
    QVERIFY2(Publish(args, output), output.c_str());
    fs::create_directories(Served().parent_path());
    fs::rename(Root() / "next", Served());
  }

  // The settings of a user of the nginx site who trusts the maker's key.
  Settings TrustingTheMaker() const {
    Settings settings;
    settings.ServerLines = {"127.0.0.1:" + std::to_string(nginx_->Port()) + ",maker,unused"};
    settings.StateFile = (Root() / "tarvik.state").string();
    std::istringstream publicKey(ReadBytes(Root() / "maker.pub"));
    std::string line;
    std::getline(publicKey, line);  // its untrusted comment
    std::getline(publicKey, line);
    const auto key = ParseMinisignPublicKey(line);
    if (key) settings.TrustedKeys = {*key};
    return settings;
  }

  // Opens the window on Sample.exe, presses Start and waits until the run
  // has ended. `seen`: the window's messages, then panel 0's text; `fetched`:
  // the archives nginx served meanwhile, sorted.
  void RunWindow(QStringList& seen, QStringList& fetched) {
    const qsizetype logBefore = nginx_->AccessLog().size();
    const AppPaths paths((Root() / "r.reg").string());
    TMainForm form(paths, TrustingTheMaker(), "Sample.exe");
    form.FormActivate();
    QTest::mouseClick(form.StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Upgrader->IsRunInProgress(), 30000);
    const QString prefix = QStringLiteral("/lumnap/upgrade/Sample/");
    fetched.clear();
    for (const QString& request : nginx_->AccessLog().mid(logBefore)) {
      if (request.startsWith(prefix) && request.endsWith(QStringLiteral(".zip 200")))
        fetched << request.mid(prefix.size()).chopped(4);
    }
    fetched.sort();
    seen = Messages(form);
    seen << QString::fromStdString(form.StatusText(0));
  }

 private Q_SLOTS:
  void initTestCase() {
    if (!NginxSite::Installed()) QSKIP("nginx is not installed (scripts/bootstrap installs it)");
    QVERIFY(root_.isValid());
    fs::create_directories(Root() / "site");
    nginx_ = std::make_unique<NginxSite>(root_.path(), QString::fromStdString((Root() / "site").string()));
    QVERIFY(nginx_->WaitListening());
    previousFolder_ = QDir::currentPath();
    fs::create_directories(Root() / "work");
    QDir::setCurrent(QString::fromStdString((Root() / "work").string()));
    SetMessageBoxInterceptor([this](QMessageBox& box) { boxes_.push_back(Shown(box).text); });
    SetErrorReportHandler([this](const std::string& text) { boxes_.push_back("error: " + text); });
  }

  void cleanupTestCase() {
    SetMessageBoxInterceptor({});
    SetErrorReportHandler({});
    if (!previousFolder_.isEmpty()) QDir::setCurrent(previousFolder_);
    nginx_.reset();
  }

  void upgradesThroughTheWindowThenFetchesOnlyTheChangedFile() {
    std::string output;
    QVERIFY2(Publish({"keygen", "--no-password", "--secret-key", Key().string(), "--public-key",
                      (Root() / "maker.pub").string()},
                     output),
             output.c_str());
    QVERIFY(!TrustingTheMaker().TrustedKeys.empty());
    WriteText(Root() / "work" / "Products.csv", "Sample.exe,Quenbrix Sample,x\r\n");
    WriteAppPathsRegistry(Root() / "r.reg", AppPathsExport("Sample.exe", Install()));
    WriteText(Install() / "Sample.exe", Pe("1.0.0.9"));
    WriteText(Install() / "Bin" / "Helper.dll", Pe("1.2.0.0"));
    WriteText(Root() / "names.csv", "Sample.exe,Quenbrix Sample\nBin/Helper.dll,Sample Helper\n");

    const fs::path first = Root() / "r1";
    WriteText(first / "Sample.exe", Pe("1.0.0.10"));
    WriteText(first / "Bin" / "Helper.dll", Pe("1.2.0.1"));
    // Signed an hour ago: a client refuses a catalog signed ahead of its clock.
    const std::int64_t signedAt = std::time(nullptr) - 3600;
    Serve(first, signedAt);
    QStringList seen;
    QStringList fetched;
    RunWindow(seen, fetched);
    QCOMPARE(seen, (QStringList{"Sample Helper Upgraded", "Quenbrix Sample Upgraded", "Upgrade complete"}));
    QCOMPARE(fetched, (QStringList{"Helper.zip", "Sample.zip"}));
    QVERIFY(ReadBytes(Install() / "Sample.exe") == ReadBytes(first / "Sample.exe"));
    QVERIFY(ReadBytes(Install() / "Bin" / "Helper.dll") == ReadBytes(first / "Bin" / "Helper.dll"));

    // Only the program changes; the library's archive stays as it was.
    const fs::path second = Root() / "r2";
    fs::copy(first, second, fs::copy_options::recursive);
    WriteText(second / "Sample.exe", Pe("1.0.0.11"));
    Serve(second, signedAt + 100);
    RunWindow(seen, fetched);
    QCOMPARE(seen, (QStringList{"Quenbrix Sample Upgraded", "Upgrade complete"}));
    QCOMPARE(fetched, QStringList{"Sample.zip"});
    QVERIFY(ReadBytes(Install() / "Sample.exe") == ReadBytes(second / "Sample.exe"));
    QVERIFY(ReadBytes(Install() / "Bin" / "Helper.dll") == ReadBytes(first / "Bin" / "Helper.dll"));
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_.front().c_str());
  }
};

QTEST_MAIN(TestPublishWindow)
#include "test_publish_window.moc"
