// The transfer job against the project's update server on loopback: the
// report sequences, resumed requests, faults, and the job's lifetime.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "common/error_report.h"
#include "common/native_path.h"
#include "tests/support/wine.h"
#include "tests/xfer/xfer_fixture.h"
#include "xfer/xfer.h"

using namespace xfer_test;

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& text) { return QString::fromStdString(text); }

std::string Url(const Site& site, const std::string& name) {
  return site.host() + "/lumnap/upgrade/prod/" + name;
}

// A loopback port with nothing listening on it.
std::string ClosedHost() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  const quint16 port = probe.serverPort();
  probe.close();
  return "127.0.0.1:" + std::to_string(port);
}

QStringList Replaced(QStringList lines, const QString& placeholder, const std::string& value) {
  lines.replaceInStrings(placeholder, Q(value));
  return lines;
}

// Every file below the working folder apart from the served ones.
QStringList LocalFiles() {
  QStringList files;
  QDirIterator it(QDir::currentPath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = QDir::current().relativeFilePath(it.next());
    if (!path.startsWith(QStringLiteral("serve/"))) files << path;
  }
  files.sort();
  return files;
}

Fault Make(FaultKind kind, qint64 bytes = 0, int milliseconds = 0) { return {kind, bytes, milliseconds, {}}; }

// Files are written and read here by their names' bytes, which need not be
// UTF-8 (QString would not keep them).
void WriteBytes(const std::filesystem::path& path, const QByteArray& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

QByteArray ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return QByteArray::fromStdString({std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
}

// The names in `folder` as the program's 8-bit text (on Windows in the ANSI
// code page, the catalog's).
QByteArrayList NamesIn(const std::filesystem::path& folder) {
  QByteArrayList names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names << QByteArray::fromStdString(PathText(entry.path().filename()));
  return names;
}

// Whether the in-process server is sure to see every connection the client
// dropped: under Wine it is told of one dropped while it was still sending
// only now and then, so there the check is left out.
bool ServerSeesEveryDrop() { return !UnderWine(); }

#ifdef Q_OS_UNIX
// Lowers the process's file size limit with its signal ignored, so that a
// write past it fails (EFBIG) the way one on a full disk does (ENOSPC).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  void (*previousHandler_)(int);
  rlimit previous_{};
  bool set_ = false;
};
#endif

}  // namespace

class TestXfer : public QObject {
  Q_OBJECT

  TransferTimings shipped_;

 private Q_SLOTS:
  void initTestCase() { shipped_ = XferTimings(); }
  void init() { SetXferTimingsForTest({20, 3000}); }
  void cleanup() {
    SetXferTimingsForTest({});
    SetErrorReportHandler(nullptr);
  }

  void oneItemIntoANewFolder() {
    Site site;
    const QByteArray body = Pattern(20000, 1);
    site.Serve(QStringLiteral("prod/Catalog.csv"), body);
    site.server().setCredentials("u", "pw");
    JobRun run({site.host() + ",u,pw"});
    run.AddItem("Catalog.csv", "prod/", "Files\\deep\\");
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request("Catalog.csv", Url(site, "Catalog.csv")) << QStringLiteral("S 20000")
             << QStringLiteral("N Normal");
    QCOMPARE(Readable(run.reports()), expected);
    QCOMPARE(ReadFile(QStringLiteral("Files/deep/Catalog.csv")), body);
    QCOMPARE(LocalFiles(), QStringList{QStringLiteral("Files/deep/Catalog.csv")});

    QCOMPARE(site.server().requests().size(), 1);
    const RecordedRequest& request = site.server().requests().front();
    QCOMPARE(request.RequestLine, QByteArray("GET /lumnap/upgrade/prod/Catalog.csv HTTP/1.0"));
    QCOMPARE(request.header("Host"), site.server().hostPort());
    QCOMPARE(request.header("Authorization"), QByteArray("Basic dTpwdw=="));
    QVERIFY(!request.hasHeader("Range"));
  }

  void replacesTheOldFileAndNeverResumesAStaleTemporaryFile() {
    Site site;
    const QByteArray body = Pattern(3000, 2);
    site.Serve(QStringLiteral("prod/a.zip"), body);
    WriteFile(QStringLiteral("Files/a.zip"), "old contents");
    WriteFile(QStringLiteral("Files/Tmp000.zzz"), Pattern(5000, 3));
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());
    QCOMPARE(run.reports().back(), std::string("N Normal"));
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), body);
    QVERIFY(!site.server().requests().front().hasHeader("Range"));
    QVERIFY(!site.server().requests().front().hasHeader("Authorization"));
    QCOMPARE(LocalFiles(), QStringList{QStringLiteral("Files/a.zip")});
  }

  void twoItemsInOneAttempt() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(7000, 4));
    site.Serve(QStringLiteral("prod/b.zip"), Pattern(9000, 5));
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.AddItem("b.zip");
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request("a.zip", Url(site, "a.zip")) << QStringLiteral("S 7000")
             << Request("b.zip", Url(site, "b.zip"), false) << QStringLiteral("S 9000")
             << QStringLiteral("N Normal");
    QCOMPARE(Readable(run.reports()), expected);
    QCOMPARE(site.server().requests().size(), 2);
    QVERIFY(!site.server().requests().at(1).hasHeader("Range"));
    QCOMPARE(ReadFile(QStringLiteral("Files/b.zip")), Pattern(9000, 5));
  }

  // Failing requests are reset connections; each item is 1000 bytes.
  void failureSchedules_data() {
    QTest::addColumn<QList<int>>("failing");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("expected");

    const auto a = [](bool again = true) { return Request("a.zip", "{H}/lumnap/upgrade/prod/a.zip", again); };
    const auto b = [](bool again = true) { return Request("b.zip", "{H}/lumnap/upgrade/prod/b.zip", again); };
    const auto c = [](bool again = true) { return Request("c.zip", "{H}/lumnap/upgrade/prod/c.zip", again); };
    const QString got = QStringLiteral("S 1000");
    const QStringList start{QStringLiteral("A Connecting...{H}"), QStringLiteral("S Attempt: 1")};

    QTest::newRow("every request fails: six requests, three pauses")
        << QList<int>{1, 2, 3, 4, 5, 6} << QStringList{QStringLiteral("a.zip")}
        << (QStringList(start) << a() << Failure(1, "a.zip") << a() << Failure(2, "a.zip") << a()
                               << Failure(3, "a.zip") << a() << QStringLiteral("S Attempt: 2") << a()
                               << QStringLiteral("S Attempt: 3") << a()
                               << QStringLiteral("L Attempted 3 times to connect to {H} to get a.zip")
                               << QStringLiteral("A Abandoned ~ check internet connection"));
    QTest::newRow("every second request fails: one pause each, no second attempt")
        << QList<int>{1, 3, 5}
        << QStringList{QStringLiteral("a.zip"), QStringLiteral("b.zip"), QStringLiteral("c.zip")}
        << (QStringList(start) << a() << Failure(1, "a.zip") << a() << got << b(false) << Failure(1, "b.zip")
                               << b() << got << c(false) << Failure(1, "c.zip") << c() << got
                               << QStringLiteral("N Normal"));
    QTest::newRow("a success in attempt 2 gives the next item three retries again")
        << QList<int>{1, 2, 3, 4, 6, 7, 8, 9} << QStringList{QStringLiteral("a.zip"), QStringLiteral("b.zip")}
        << (QStringList(start) << a() << Failure(1, "a.zip") << a() << Failure(2, "a.zip") << a()
                               << Failure(3, "a.zip") << a() << QStringLiteral("S Attempt: 2") << a() << got
                               << b(false) << Failure(1, "b.zip") << b() << Failure(2, "b.zip") << b()
                               << Failure(3, "b.zip") << b() << QStringLiteral("S Attempt: 3") << b() << got
                               << QStringLiteral("N Normal"));
  }

  void failureSchedules() {
    QFETCH(QList<int>, failing);
    QFETCH(QStringList, items);
    QFETCH(QStringList, expected);
    Site site;
    JobRun run({site.host()});
    for (const QString& item : items) {
      site.Serve(QStringLiteral("prod/") + item, Pattern(1000, 6));
      run.AddItem(item.toStdString());
    }
    for (int number : failing) site.AddFault(number, Make(FaultKind::Refuse));
    QElapsedTimer clock;
    clock.start();
    run.Start();
    QVERIFY(run.WaitGone());

    QCOMPARE(Readable(run.reports()), Replaced(expected, QStringLiteral("{H}"), site.host()));
    const int pauses = static_cast<int>(expected.filter(QStringLiteral("A Pausing")).size());
    QVERIFY(clock.elapsed() >= pauses * XferTimings().PauseMs);
    const QList<RecordedRequest>& requests = site.server().requests();
    QCOMPARE(requests.size(), expected.filter(QStringLiteral("/lumnap/upgrade/")).size());
    // A request after a failure resumes the same item, from 0 since nothing arrived.
    for (qsizetype i = 0; i < requests.size(); ++i) {
      const bool resumed = failing.contains(static_cast<int>(i));  // request i + 1 follows request i
      QCOMPARE(requests[i].header("Range"), resumed ? QByteArray("bytes=0-") : QByteArray());
    }
    const bool normal = expected.back() == QStringLiteral("N Normal");
    for (const QString& item : items) {
      QCOMPARE(ReadFile(QStringLiteral("Files/") + item),
               normal ? Pattern(1000, 6) : QByteArray("<missing>"));
    }
  }

  void nothingListeningGivesTheConnectionError() {
    const std::string host = ClosedHost();
    QTemporaryDir root;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(root.path());
    JobRun run({host});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());
    QDir::setCurrent(previous);
    const std::vector<std::string>& reports = run.reports();
    QVERIFY(std::find(reports.begin(), reports.end(), "L HTP Problem: 7, Tried 1 times to Get a.zip") !=
            reports.end());
    QCOMPARE(std::count(reports.begin(), reports.end(), "L " + host + "/lumnap/upgrade/prod/a.zip"), 6);
    QCOMPARE(reports.back(), std::string("A Abandoned ~ check internet connection"));
  }

  // The causes behind the job's fixed texts name the item, the server, the
  // real reason and the proxy, and never a password.
  void causesNameTheRealReason_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("begins");  // {H}: the server
    QTest::addColumn<QString>("ends");    // {P}: the proxy's port
    QTest::newRow("wrong password") << "401"
                                    << "a.zip from {H}: "
                                    << "the server refused the user name or password (HTTP 401)";
    QTest::newRow("no such file") << "404"
                                  << "a.zip from {H}: the server has no such file (HTTP 404)"
                                  << "";
    QTest::newRow("nothing listening") << "closed"
                                       << "a.zip from {H}: Failed to connect to 127.0.0.1 port"
                                       << "";
    QTest::newRow("a proxy that is down") << "proxy"
                                          << "a.zip from {H}: Failed to connect to 127.0.0.1 port {P}"
                                          << " (through the proxy http://127.0.0.1:{P})";
  }

  void causesNameTheRealReason() {
    QFETCH(QString, kind);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    Site site;
    if (kind != QStringLiteral("404")) site.Serve(QStringLiteral("prod/a.zip"), Pattern(1000, 9));
    site.server().setCredentials("u", "pw");
    const std::string host = kind == QStringLiteral("closed") ? ClosedHost() : site.host();
    const std::string proxyPort = ClosedHost().substr(10);
    if (kind == QStringLiteral("proxy")) {
      qputenv("http_proxy", QByteArray::fromStdString("http://u:proxysecret@127.0.0.1:" + proxyPort));
      qputenv("no_proxy", "");
    }
    JobRun run({host + ",u," + (kind == QStringLiteral("401") ? "wrong" : "pw")});
    run.AddItem("a.zip");
    std::vector<std::string> causes;
    run.Create().OnCause = [&](const std::string& cause) { causes.push_back(cause); };
    run.job()->Start();
    QVERIFY(run.WaitGone());
    qunsetenv("http_proxy");
    qunsetenv("no_proxy");

    QVERIFY(!causes.empty());
    const QString cause = Q(causes.front());
    QVERIFY2(cause.startsWith(QString(begins)
                                  .replace(QStringLiteral("{H}"), Q(host))
                                  .replace(QStringLiteral("{P}"), Q(proxyPort))),
             qPrintable(cause));
    QVERIFY2(cause.endsWith(QString(ends).replace(QStringLiteral("{P}"), Q(proxyPort))), qPrintable(cause));
    for (const std::string& each : causes) {
      QVERIFY(each.find("wrong") == std::string::npos && each.find("secret") == std::string::npos);
    }
  }

  // The item is 20000 bytes; faults apply to requests 1 and 2.
  void resumedRequests_data() {
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QStringList>("counts");
    QTest::newRow("dropped after 5000 bytes")
        << QList<Fault>{Make(FaultKind::DropAfter, 5000)} << QByteArray("bytes=5000-")
        << QStringList{QStringLiteral("S 5000"), QStringLiteral("S 15000")};
    QTest::newRow("dropped before any body byte")
        << QList<Fault>{Make(FaultKind::DropAfter, 0)} << QByteArray("bytes=0-")
        << QStringList{QStringLiteral("S 20000")};
    QTest::newRow("resumed request answered with the whole document")
        << QList<Fault>{Make(FaultKind::DropAfter, 5000), Make(FaultKind::IgnoreRange)}
        << QByteArray("bytes=5000-") << QStringList{QStringLiteral("S 5000"), QStringLiteral("S 20000")};
  }

  void resumedRequests() {
    QFETCH(QList<Fault>, faults);
    QFETCH(QByteArray, range);
    QFETCH(QStringList, counts);
    Site site;
    const QByteArray body = Pattern(20000, 7);
    site.Serve(QStringLiteral("prod/a.zip"), body);
    for (qsizetype i = 0; i < faults.size(); ++i) site.AddFault(static_cast<int>(i + 1), faults[i]);
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());

    QCOMPARE(Readable(run.reports()).filter(QRegularExpression(QStringLiteral("^S \\d+$"))), counts);
    QCOMPARE(run.reports().back(), std::string("N Normal"));
    QCOMPARE(site.server().requests().size(), 2);
    QCOMPARE(site.server().requests().at(1).header("Range"), range);
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), body);
  }

  void secondOfThreeItemsFails() {
    Site site;
    for (unsigned i = 0; i < 3; ++i)
      site.Serve(Q("prod/" + std::string(1, char('a' + i)) + ".zip"), Pattern(3000, 10 + i));
    site.AddFault(2, Make(FaultKind::DropAfter, 1000));
    JobRun run({site.host()});
    for (const char* name : {"a.zip", "b.zip", "c.zip"}) run.AddItem(name);
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request("a.zip", Url(site, "a.zip")) << QStringLiteral("S 3000")
             << Request("b.zip", Url(site, "b.zip"), false) << QStringLiteral("S 1000") << Failure(1, "b.zip")
             << Request("b.zip", Url(site, "b.zip")) << QStringLiteral("S 2000")
             << Request("c.zip", Url(site, "c.zip"), false) << QStringLiteral("S 3000")
             << QStringLiteral("N Normal");
    QCOMPARE(Readable(run.reports()), expected);
    const QList<RecordedRequest>& requests = site.server().requests();
    QCOMPARE(requests.at(2).RequestLine, QByteArray("GET /lumnap/upgrade/prod/b.zip HTTP/1.0"));
    QCOMPARE(requests.at(2).header("Range"), QByteArray("bytes=1000-"));
    QVERIFY(!requests.at(3).hasHeader("Range"));
    for (unsigned i = 0; i < 3; ++i)
      QCOMPARE(ReadFile(Q("Files/" + std::string(1, char('a' + i)) + ".zip")), Pattern(3000, 10 + i));
  }

  void errorAnswersAreStoredAsTheItem_data() {
    QTest::addColumn<QString>("served");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("title");
    QTest::newRow("404 for a missing file")
        << QStringLiteral("prod/other.zip") << QByteArray("pw") << QByteArray("<title>404 Not Found</title>");
    QTest::newRow("401 for a wrong password") << QStringLiteral("prod/a.zip") << QByteArray("wrong")
                                              << QByteArray("<title>401 Unauthorized</title>");
  }

  void errorAnswersAreStoredAsTheItem() {
    QFETCH(QString, served);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, title);
    Site site;
    site.Serve(served, Pattern(100, 8));
    site.server().setCredentials("u", "pw");
    JobRun run({site.host() + ",u," + password.toStdString()});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());
    QCOMPARE(run.reports().back(), std::string("N Normal"));
    QCOMPARE(site.server().requests().size(), 1);
    QVERIFY(ReadFile(QStringLiteral("Files/a.zip")).contains(title));
  }

  void inactivity_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("ending");
    QTest::newRow("no header") << Make(FaultKind::StallBeforeHeader)
                               << QStringList{QStringLiteral(
                                                  "L HTP Timeout where HTP state is WaitingHeader for a.zip"),
                                              QStringLiteral("T Timeout")};
    QTest::newRow("a header, then no body")
        << Make(FaultKind::StallAfterHeader)
        << QStringList{QStringLiteral("L HTP Timeout where HTP state is WaitingBody for a.zip"),
                       QStringLiteral("T Timeout")};
    QTest::newRow("slow blocks, each within the timeout")
        << Make(FaultKind::SlowBlocks, 1000, 100)
        << QStringList{QStringLiteral("S 5000"), QStringLiteral("N Normal")};
  }

  void inactivity() {
    QFETCH(Fault, fault);
    QFETCH(QStringList, ending);
    SetXferTimingsForTest({20, 400});
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(5000, 9));
    site.AddFault(1, fault);
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request("a.zip", Url(site, "a.zip")) << ending;
    QCOMPARE(Readable(run.reports()), expected);
    QCOMPARE(site.server().requests().size(), 1);
    const bool normal = ending.back() == QStringLiteral("N Normal");
    // A timed-out item keeps what arrived in the temporary file, closed.
    QCOMPARE(LocalFiles(),
             QStringList{normal ? QStringLiteral("Files/a.zip") : QStringLiteral("Files/Tmp000.zzz")});
    QTRY_COMPARE(site.server().openConnections(), 0);
  }

  // A signature file of 1000 bytes with a time limit of one second; the
  // pause before a retry is two seconds. Faults apply to the requests in turn; a
  // second item, when there is one, has no limit and takes the faults.
  void anItemsTimeLimit_data() {
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<bool>("secondItem");
    QTest::addColumn<QStringList>("ending");
    QTest::addColumn<int>("requests");
    const QString abandoned =
        QStringLiteral("A Abandoned ~ Catalog.csv.minisig did not arrive within 1 second");
    const auto limit = [](const char* state) {
      return QStringLiteral("L HTP Time limit where HTP state is %1 for Catalog.csv.minisig")
          .arg(QLatin1String(state));
    };
    QTest::newRow("a server dripping one byte at a time")
        << QList<Fault>{Make(FaultKind::SlowBlocks, 1, 50)} << false
        << QStringList{limit("WaitingBody"), abandoned} << 1;
    QTest::newRow("a server that never answers, within the inactivity timeout")
        << QList<Fault>{Make(FaultKind::StallBeforeHeader)} << false
        << QStringList{limit("WaitingHeader"), abandoned} << 1;
    // The limit counts the pause too, and cuts it short: no retry follows.
    QTest::newRow("a failed request: the pause before its retry ends at the limit")
        << QList<Fault>{Make(FaultKind::Refuse)} << false
        << (QStringList(Failure(1, "Catalog.csv.minisig")) << limit("Ready") << abandoned) << 1;
    QTest::newRow("an item in time leaves the next one unbounded")
        << QList<Fault>{Make(FaultKind::SlowBlocks, 100, 150)} << true
        << QStringList{QStringLiteral("S 1000"), QStringLiteral("N Normal")} << 2;
  }

  void anItemsTimeLimit() {
    QFETCH(QList<Fault>, faults);
    QFETCH(bool, secondItem);
    QFETCH(QStringList, ending);
    QFETCH(int, requests);
    SetXferTimingsForTest({2000, 3000});
    Site site;
    site.Serve(QStringLiteral("prod/Catalog.csv.minisig"), Pattern(1000, 30));
    site.Serve(QStringLiteral("prod/b.zip"), Pattern(1000, 31));
    // With a second item, the faults are its requests'.
    const int first = secondItem ? 2 : 1;
    for (qsizetype i = 0; i < faults.size(); ++i) site.AddFault(first + static_cast<int>(i), faults[i]);
    JobRun run({site.host()});
    run.AddItem("Catalog.csv.minisig", "prod/", "Files\\", std::nullopt, std::chrono::seconds(1));
    if (secondItem) run.AddItem("b.zip");
    std::vector<std::string> causes;
    run.Create().OnCause = [&](const std::string& cause) { causes.push_back(cause); };
    QElapsedTimer clock;
    clock.start();
    run.job()->Start();
    QVERIFY(run.WaitGone());
    const qint64 elapsed = clock.elapsed();

    const QStringList reports = Readable(run.reports());
    QCOMPARE(reports.mid(reports.size() - ending.size()), ending);
    QCOMPARE(site.server().requests().size(), requests);
    if (secondItem) {
      QVERIFY(elapsed >= 1400);
      QCOMPARE(ReadFile(QStringLiteral("Files/b.zip")), Pattern(1000, 31));
    } else {
      // Ended by the limit, with room for a slow machine (less than a
      // pause), and what arrived is gone.
      QVERIFY2(elapsed >= 1000 && elapsed < 1700, std::to_string(elapsed).c_str());
      QVERIFY(!causes.empty());
      QVERIFY2(
          causes.back().starts_with("Catalog.csv.minisig from " + site.host() +
                                    ": it did not arrive within 1 second, its time limit for every request"),
          causes.back().c_str());
      QCOMPARE(LocalFiles(), QStringList());
      if (ServerSeesEveryDrop()) QTRY_COMPARE(site.server().openConnections(), 0);
    }
  }

  // A minimum speed of 1 KiB/s over 100 ms, when set. Faults apply to the
  // requests in turn; a drip is one byte every 25 ms, 40 bytes a second.
  void aMinimumSpeed_data() {
    QTest::addColumn<bool>("minSpeed");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<QString>("final");
    QTest::addColumn<int>("requests");
    const Fault drip = Make(FaultKind::SlowBlocks, 1, 25);
    const QString normal = QStringLiteral("N Normal");
    QTest::newRow("no min-speed: a slow answer still arrives")
        << false << qint64(40) << QList<Fault>{drip} << normal << 1;
    QTest::newRow("a slow request is retried and resumed")
        << true << qint64(40) << QList<Fault>{drip} << normal << 2;
    QTest::newRow("a server slow throughout is abandoned, naming the setting")
        << true << qint64(40) << QList<Fault>(6, drip)
        << QStringLiteral(
               "A Abandoned ~ a.zip arrived slower than 1 KiB/s for 100 ms (the min-speed setting)")
        << 6;
    QTest::newRow("slow blocks above the speed arrive in one request")
        << true << qint64(1000) << QList<Fault>{Make(FaultKind::SlowBlocks, 100, 25)} << normal << 1;
    QTest::newRow("a late first byte, within the window")
        << true << qint64(1000) << QList<Fault>{Make(FaultKind::StallBeforeHeader, 0, 60)} << normal << 1;
  }

  void aMinimumSpeed() {
    QFETCH(bool, minSpeed);
    QFETCH(qint64, size);
    QFETCH(QList<Fault>, faults);
    QFETCH(QString, final);
    QFETCH(int, requests);
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(size, 32));
    for (qsizetype i = 0; i < faults.size(); ++i) site.AddFault(static_cast<int>(i + 1), faults[i]);
    JobRun run({site.host()});
    run.AddItem("a.zip");
    std::vector<std::string> causes;
    tHtpMode& job = run.Create();
    if (minSpeed) job.MinSpeed = MinimumSpeed{1024, std::chrono::milliseconds(100)};
    job.OnCause = [&](const std::string& cause) { causes.push_back(cause); };
    job.Start();
    QVERIFY(run.WaitGone());

    QCOMPARE(Q(run.reports().back()), final);
    const QList<RecordedRequest>& sent = site.server().requests();
    QCOMPARE(sent.size(), requests);
    // Each request after a slow one goes on where the data stopped.
    for (qsizetype i = 1; i < sent.size(); ++i) {
      const QByteArray range = sent[i].header("Range");
      QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
    }
    QCOMPARE(static_cast<qsizetype>(causes.size()), requests - (final == QStringLiteral("N Normal") ? 1 : 0));
    for (const std::string& cause : causes) {
      QVERIFY2(cause.starts_with("a.zip from " + site.host() +
                                 ": it arrived slower than 1 KiB/s for 100 ms (the min-speed setting); "),
               cause.c_str());
    }
    if (final == QStringLiteral("N Normal"))
      QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(size, 32));
  }

  void emptyServerListMakesNoRequestAndNoFolder() {
    Site site;
    JobRun run({});
    run.AddItem("a.zip");
    run.Start();
    QCOMPARE(run.reports(), std::vector<std::string>{"N Normal"});
    QVERIFY(run.WaitGone());
    QVERIFY(LocalFiles().isEmpty());
    QVERIFY(!QDir(QStringLiteral("Files")).exists());
  }

  void onlyTheLastServerEntryIsUsed_data() {
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("final");
    QTest::addColumn<int>("requests");
    QTest::newRow("the last entry works")
        << QStringList{QStringLiteral("{C},x,y"), QStringLiteral("nowhere.invalid,x,y"),
                       QStringLiteral("{H},u,pw")}
        << QStringLiteral("N Normal") << 1;
    QTest::newRow("the last entry fails")
        << QStringList{QStringLiteral("{H},u,pw"), QStringLiteral("{C},x,y")}
        << QStringLiteral("A Abandoned ~ check internet connection") << 0;
  }

  void onlyTheLastServerEntryIsUsed() {
    QFETCH(QStringList, servers);
    QFETCH(QString, final);
    QFETCH(int, requests);
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(100, 11));
    const std::string closed = ClosedHost();
    servers = Replaced(Replaced(servers, QStringLiteral("{H}"), site.host()), QStringLiteral("{C}"), closed);
    std::vector<std::string> list;
    for (const QString& entry : servers) list.push_back(entry.toStdString());
    JobRun run(list);
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());
    const std::string last = list.back().substr(0, list.back().find(','));
    QCOMPARE(run.reports().front(), "A Connecting..." + last);
    QCOMPARE(std::count_if(run.reports().begin(), run.reports().end(),
                           [](const std::string& r) { return r.starts_with("A Connecting..."); }),
             1);
    QCOMPARE(Q(run.reports().back()), final);
    QCOMPARE(site.server().requests().size(), requests);
  }

  void fetchesSilentlyWithoutAReportHandler() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(4000, 12));
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start(false);
    QVERIFY(run.WaitGone());
    QVERIFY(run.reports().empty());
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(4000, 12));
  }

  // Names from the catalog that would lead out of the folder, and a folder
  // that cannot be written: the error goes to the standard error report (or
  // out of Start for the first item), the job says nothing more and goes away.
  void itemsThatCannotBeWritten_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("first");
    QTest::addColumn<QString>("error");
    const QString unsafe = QStringLiteral("not a plain file name");
    QTest::newRow("parent folder, first item")
        << QStringLiteral("../escape.zip") << QStringLiteral("Files\\") << true << unsafe;
    QTest::newRow("parent folder, backslash")
        << QStringLiteral("..\\escape.zip") << QStringLiteral("Files\\") << false << unsafe;
    QTest::newRow("subfolder") << QStringLiteral("sub/x.zip") << QStringLiteral("Files\\") << false << unsafe;
    QTest::newRow("absolute path") << QStringLiteral("/tmp/x.zip") << QStringLiteral("Files\\") << true
                                   << unsafe;
    QTest::newRow("empty name") << QString() << QStringLiteral("Files\\") << false << unsafe;
    QTest::newRow("folder is a file, first item") << QStringLiteral("a.zip") << QStringLiteral("blocker\\")
                                                  << true << QStringLiteral("The work folder \"");
    QTest::newRow("folder is a file, later item") << QStringLiteral("a.zip") << QStringLiteral("blocker\\")
                                                  << false << QStringLiteral("is not a folder");
  }

  void itemsThatCannotBeWritten() {
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(bool, first);
    QFETCH(QString, error);
    Site site;
    site.Serve(QStringLiteral("prod/ok.zip"), Pattern(500, 13));
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(500, 14));
    site.Serve(QStringLiteral("escape.zip"), Pattern(500, 15));
    WriteFile(QStringLiteral("blocker"), "a file where a folder should be");
    std::vector<std::string> errors;
    SetErrorReportHandler([&errors](const std::string& text) { errors.push_back(text); });
    JobRun run({site.host()});
    if (!first) run.AddItem("ok.zip");
    run.AddItem(name.toStdString(), "prod/", folder.toStdString());
    if (first) {
      QVERIFY_THROWS_EXCEPTION(std::runtime_error, run.Start());
    } else {
      run.Start();
    }
    QVERIFY(run.WaitGone());
    QTest::qWait(50);

    QCOMPARE(run.reports().back(), "A Receiving..." + name.toStdString());
    QCOMPARE(errors.size(), first ? 0u : 1u);
    if (!first) QVERIFY2(Q(errors.front()).contains(error), errors.front().c_str());
    QStringList expected{QStringLiteral("blocker")};
    if (!first) expected.prepend(QStringLiteral("Files/ok.zip"));
    QCOMPARE(LocalFiles(), expected);
  }

#ifdef Q_OS_UNIX
  // What someone else may have planted in or as the work folder: the job
  // refuses a folder that is not the user's own, naming it, and never
  // writes through whatever has the temporary file's name; the file it
  // points to stays as it was.
  void plantedWorkFolders_data() {
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("error");  // empty: the item arrives
    QTest::newRow("the folder a link to another")
        << QStringLiteral("folder link") << QStringLiteral("\" is a symbolic link, so downloads would land");
    QTest::newRow("the folder another user's")
        << QStringLiteral("folder foreign") << QStringLiteral("\" belongs to another user (user id 65534)");
    QTest::newRow("the folder writable by all")
        << QStringLiteral("folder open") << QStringLiteral("\" can be written by every user");
    QTest::newRow("the temporary file a link") << QStringLiteral("temp link") << QString();
    QTest::newRow("the temporary file a read-only hard link")
        << QStringLiteral("temp hard link") << QString();
    QTest::newRow("the temporary file a FIFO") << QStringLiteral("temp fifo") << QString();
  }

  void plantedWorkFolders() {
    QFETCH(QString, plant);
    QFETCH(QString, error);
    if (plant == QLatin1String("folder foreign") && ::geteuid() != 0)
      QSKIP("only root can give a folder to another user");
    Site site;
    const QByteArray body = Pattern(5000, 31);
    site.Serve(QStringLiteral("prod/a.zip"), body);
    const fs::path elsewhere = fs::current_path() / "elsewhere";
    const fs::path victim = elsewhere / "victim";
    fs::create_directories(elsewhere);
    WriteFile(QString::fromStdString(victim.string()), "precious");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (plant == QLatin1String("folder link")) {
      fs::create_directory_symlink(elsewhere, "Files");
    } else {
      fs::create_directory("Files");
    }
    if (plant == QLatin1String("folder foreign")) QCOMPARE(::chown("Files", 65534, 65534), 0);
    if (plant == QLatin1String("folder open")) fs::permissions("Files", fs::perms::all);
    if (plant == QLatin1String("temp link")) fs::create_symlink(victim, "Files/Tmp000.zzz");
    if (plant == QLatin1String("temp hard link")) fs::create_hard_link(victim, "Files/Tmp000.zzz");
    if (plant == QLatin1String("temp fifo")) QCOMPARE(::mkfifo("Files/Tmp000.zzz", 0600), 0);

    JobRun run({site.host()});
    run.AddItem("a.zip");
    if (error.isEmpty()) {
      run.Start();
      QVERIFY(run.WaitGone(5000));
      QCOMPARE(run.reports().back(), std::string("N Normal"));
      QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), body);
      QVERIFY(!fs::exists(fs::symlink_status("Files/Tmp000.zzz")));
    } else {
      try {
        run.Start();
        QFAIL("the job started");
      } catch (const std::runtime_error& refusal) {
        QVERIFY2(Q(refusal.what()).contains(error), refusal.what());
        QVERIFY2(Q(refusal.what()).contains(QString::fromStdString((fs::current_path() / "Files").string())),
                 refusal.what());
      }
      QVERIFY(run.WaitGone());
    }
    QCOMPARE(ReadFile(QString::fromStdString(victim.string())), QByteArray("precious"));
    QVERIFY(!fs::exists(elsewhere / "a.zip"));
  }
#endif

  // The owner's handler fails inside a data report, that is inside
  // libcurl: the error box waits for the event loop, the job goes quietly.
  void anErrorInADataReportEndsTheJobQuietly() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(200000, 21));
    site.AddFault(1, {FaultKind::SlowBlocks, 20000, 5, {}});
    std::vector<std::string> errors;
    SetErrorReportHandler([&errors](const std::string& text) { errors.push_back(text); });
    JobRun run({site.host()});
    run.AddItem("a.zip");
    tHtpMode& job = run.Create();
    job.OnReport = [record = job.OnReport](char code, const std::string& text) {
      record(code, text);
      if (IsCount(std::string(1, code) + ' ' + text)) throw std::runtime_error("No room for the status text");
    };
    job.Start();
    QVERIFY(run.WaitGone());
    QTest::qWait(50);
    QCOMPARE(errors, std::vector<std::string>{"No room for the status text."});
    QVERIFY(IsCount(run.reports().back()));
    QCOMPARE(std::count_if(run.reports().begin(), run.reports().end(), IsCount), 1);
    QCOMPARE(site.server().requests().size(), 1);
    if (ServerSeesEveryDrop()) QTRY_COMPARE(site.server().openConnections(), 0);
  }

  void redirects_data() {
    QTest::addColumn<bool>("sameServer");
    QTest::newRow("to the same server: credentials kept") << true;
    QTest::newRow("to another server: credentials withheld") << false;
  }

  void redirects() {
    QFETCH(bool, sameServer);
    Site site;
    site.Serve(QStringLiteral("prod/moved.zip"), Pattern(2500, 16));
    site.server().setCredentials("u", "pw");
    UpdateServer other(site.path(QStringLiteral("serve")));
    other.listen();
    const QByteArray path = "/lumnap/upgrade/prod/moved.zip";
    site.AddFault(1, {FaultKind::Redirect, 0, 0, sameServer ? path : "http://" + other.hostPort() + path});
    JobRun run({site.host() + ",u,pw"});
    run.AddItem("a.zip");
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request("a.zip", Url(site, "a.zip")) << QStringLiteral("S 2500")
             << QStringLiteral("N Normal");
    QCOMPARE(Readable(run.reports()), expected);
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(2500, 16));
    const QList<RecordedRequest>& followed = sameServer ? site.server().requests() : other.requests();
    QCOMPARE(followed.back().RequestLine, "GET " + path + " HTTP/1.0");
    QCOMPARE(followed.back().hasHeader("Authorization"), sameServer);
  }

  // The owner's next phase runs inside the final report: a nested loop (a
  // modal box) and the next job; the lent list is the owner's again there,
  // to free or rebuild (the sanitizer build sees any later read of it).
  void theFinalReportMayRunTheNextPhase() {
    Site site;
    site.Serve(QStringLiteral("prod/Catalog.csv"), Pattern(800, 17));
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(900, 18));
    JobRun catalog({site.host()});
    catalog.AddItem("Catalog.csv");
    JobRun archives({site.host()});
    archives.AddItem("a.zip");
    catalog.OnFinal = [&] {
      QEventLoop modal;
      QTimer::singleShot(50, &modal, &QEventLoop::quit);
      modal.exec();
      QVERIFY(!catalog.job().isNull());
      catalog.FreeItems();
      archives.Start();
    };
    catalog.Start();
    QVERIFY(catalog.WaitGone());
    QVERIFY(archives.WaitGone());
    QCOMPARE(catalog.reports().back(), std::string("N Normal"));
    QCOMPARE(archives.reports().back(), std::string("N Normal"));
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(900, 18));
    QCOMPARE(ReadFile(QStringLiteral("Files/Catalog.csv")), Pattern(800, 17));
  }

  void theOwnerMayDeleteALiveJob_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("lastReport");
    QTest::newRow("during a transfer")
        << Make(FaultKind::StallAfterHeader) << QStringLiteral("L {H}/lumnap/upgrade/prod/a.zip");
    QTest::newRow("during a pause") << Make(FaultKind::Refuse) << QStringLiteral("A Pausing #");
  }

  void theOwnerMayDeleteALiveJob() {
    QFETCH(Fault, fault);
    QFETCH(QString, lastReport);
    SetXferTimingsForTest({30000, 30000});
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(3000, 19));
    site.AddFault(1, fault);
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start();
    lastReport.replace(QStringLiteral("{H}"), Q(site.host()));
    // Polled by a timer, since a pause is a nested loop that this function's waits do not see.
    QElapsedTimer clock;
    QTimer owner;
    QObject::connect(&owner, &QTimer::timeout, [&] {
      if (Q(run.reports().back()) != lastReport || site.server().requests().size() != 1) return;
      owner.stop();
      clock.start();
      delete run.job();
    });
    owner.start(5);
    QVERIFY(run.WaitGone(5000));
    QTest::qWait(50);
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(Q(run.reports().back()), lastReport);
    QCOMPARE(site.server().requests().size(), 1);
    QTRY_COMPARE(site.server().openConnections(), 0);
  }

  // Quitting ends a pause at once; the job then stops without a word, and
  // the owner frees what is left after the main loop.
  void quittingEndsTheJobPromptly_data() {
    QTest::addColumn<Fault>("fault");
    QTest::newRow("during a pause") << Make(FaultKind::Refuse);
    QTest::newRow("during a transfer") << Make(FaultKind::StallAfterHeader);
  }

  void quittingEndsTheJobPromptly() {
    QFETCH(Fault, fault);
    SetXferTimingsForTest({30000, 30000});
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(3000, 20));
    site.AddFault(1, fault);
    JobRun run({site.host()});
    run.AddItem("a.zip");
    run.Start();
    QTimer::singleShot(300, QCoreApplication::instance(), &QCoreApplication::quit);
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::exec();
    QVERIFY(clock.elapsed() < 3000);
    const std::vector<std::string> atQuit = run.reports();
    QTest::qWait(100);
    delete run.job();
    QTest::qWait(50);
    QCOMPARE(run.reports(), atQuit);
    QCOMPARE(site.server().requests().size(), 1);
    QTRY_COMPARE(site.server().openConnections(), 0);
  }

  // Every other test sets its own timings and ceiling; these are the ones
  // the program runs with.
  void theProgramsOwnTimingsAndCeiling() {
    QCOMPARE(shipped_.PauseMs, 6000);
    QCOMPARE(shipped_.InactivityMs, 60000);
    const std::vector<std::string> servers;
    QCOMPARE(tHtpMode(servers).MaxDownload, std::int64_t{4} << 30);
  }

  // Names as a catalog gives them, below a product folder: the request
  // carries exactly their bytes, and the file is stored under them.
  void namesReachTheServerAsTheyAre_data() {
    QTest::addColumn<QByteArray>("remote");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("requested");  // below /lumnap/upgrade/
    QTest::newRow("plain") << QByteArray("prod/") << QByteArray("Catalog.csv")
                           << QByteArray("prod/Catalog.csv");
    QTest::newRow("unreserved marks")
        << QByteArray("prod/") << QByteArray("a-b_c.d~e.zip") << QByteArray("prod/a-b_c.d~e.zip");
    QTest::newRow("a blank") << QByteArray("prod/") << QByteArray("My File.zip")
                             << QByteArray("prod/My%20File.zip");
    QTest::newRow("a number sign") << QByteArray("prod/") << QByteArray("a#1.zip")
                                   << QByteArray("prod/a%231.zip");
    QTest::newRow("a percent sign") << QByteArray("prod/") << QByteArray("100%.zip")
                                    << QByteArray("prod/100%25.zip");
#ifndef Q_OS_WIN  // not a character of Windows file names
    QTest::newRow("a question mark") << QByteArray("prod/") << QByteArray("q?.zip")
                                     << QByteArray("prod/q%3F.zip");
#endif
    QTest::newRow("a plus sign") << QByteArray("prod/") << QByteArray("a+b.zip")
                                 << QByteArray("prod/a%2Bb.zip");
    QTest::newRow("an 8-bit byte") << QByteArray("prod/") << QByteArray("caf\xE9.zip")
                                   << QByteArray("prod/caf%E9.zip");
    QTest::newRow("UTF-8") << QByteArray("prod/") << QByteArray("\xC3\xA9t\xC3\xA9 1.zip")
                           << QByteArray("prod/%C3%A9t%C3%A9%201.zip");
    QTest::newRow("a product folder with a blank")
        << QByteArray("My Prod/") << QByteArray("a.zip") << QByteArray("My%20Prod/a.zip");
  }

  void namesReachTheServerAsTheyAre() {
    QFETCH(QByteArray, remote);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, requested);
    Site site;
    const QByteArray body = Pattern(3000, 22);
    WriteBytes(std::filesystem::path(site.path(QStringLiteral("serve")).toStdString()) /
                   (remote + name).toStdString(),
               body);
    JobRun run({site.host()});
    run.AddItem(name.toStdString(), remote.toStdString());
    run.Start();
    QVERIFY(run.WaitGone());

    QStringList expected{Q("A Connecting..." + site.host()), QStringLiteral("S Attempt: 1")};
    expected << Request(name.toStdString(), site.host() + "/lumnap/upgrade/" + requested.toStdString())
             << QStringLiteral("S 3000") << QStringLiteral("N Normal");
    QCOMPARE(Readable(run.reports()), expected);
    QCOMPARE(site.server().requests().size(), 1);
    QCOMPARE(site.server().requests().front().RequestLine, "GET /lumnap/upgrade/" + requested + " HTTP/1.0");
    QCOMPARE(NamesIn("Files"), QByteArrayList{name});
    QCOMPARE(ReadBytes(FileSystemPath("Files\\" + name.toStdString())), body);
  }

  // With a ceiling of 64 KiB, and an item's own one below it: an answer
  // past either ends the job at once, without a retry, and what arrived is
  // removed.
  void answersOverTheCeiling_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("endless");
    QTest::addColumn<qint64>("itemLimit");  // -1: none
    QTest::addColumn<QString>("final");
    const QString over = QStringLiteral("A Abandoned ~ a.zip is larger than the download limit of 64 KiB");
    const QString overItem =
        QStringLiteral("A Abandoned ~ a.zip is larger than its size limit of 1000 bytes");
    const QString normal = QStringLiteral("N Normal");
    QTest::newRow("zeros without a length, without end") << qint64(1000) << true << qint64(-1) << over;
    QTest::newRow("an announced length one byte over")
        << qint64(64 * 1024 + 1) << false << qint64(-1) << over;
    QTest::newRow("exactly the ceiling") << qint64(64 * 1024) << false << qint64(-1) << normal;
    QTest::newRow("item: endless") << qint64(1000) << true << qint64(1000) << overItem;
    QTest::newRow("item: one byte over") << qint64(1001) << false << qint64(1000) << overItem;
    QTest::newRow("item: exactly its size") << qint64(1000) << false << qint64(1000) << normal;
    QTest::newRow("item's own above the ceiling")
        << qint64(64 * 1024 + 1) << false << qint64(1024 * 1024) << over;
  }

  void answersOverTheCeiling() {
    QFETCH(qint64, size);
    QFETCH(bool, endless);
    QFETCH(qint64, itemLimit);
    QFETCH(QString, final);
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(size, 23));
    if (endless) site.AddFault(1, Make(FaultKind::Endless));
    JobRun run({site.host()});
    run.AddItem("a.zip", "prod/", "Files\\",
                itemLimit < 0 ? std::nullopt : std::optional<std::int64_t>(itemLimit));
    tHtpMode& job = run.Create();
    job.MaxDownload = 64 * 1024;
    job.Start();
    QVERIFY(run.WaitGone());

    QCOMPARE(Q(run.reports().back()), final);
    QCOMPARE(site.server().requests().size(), 1);
    const bool normal = final == QStringLiteral("N Normal");
    QCOMPARE(LocalFiles(), normal ? QStringList{QStringLiteral("Files/a.zip")} : QStringList());
    if (normal) QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(size, 23));
    if (normal || ServerSeesEveryDrop()) QTRY_COMPARE(site.server().openConnections(), 0);
  }

  // Two items, a.zip and b.zip, of 1000 bytes; the faults are a.zip's
  // requests'. The state beside each report says what its text says: the
  // item a "Receiving..." names, and at the final report how the job ended.
  void theStateTellsWhatTheTextSays_data() {
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<qint64>("itemLimit");  // a.zip's own MaxSize; -1: none
    QTest::addColumn<int>("timeLimitMs");   // a.zip's TimeLimit; -1: none
    QTest::addColumn<int>("end");           // JobEnd
    QTest::addColumn<int>("cause");         // AbandonCause
    QTest::addColumn<QString>("final");
    const auto end = [](JobEnd value) { return static_cast<int>(value); };
    const auto cause = [](AbandonCause value) { return static_cast<int>(value); };
    QTest::newRow("both arrive") << QList<Fault>{} << qint64(-1) << -1 << end(JobEnd::Normal)
                                 << cause(AbandonCause::None) << QStringLiteral("N Normal");
    QTest::newRow("every request refused")
        << QList<Fault>(9, Make(FaultKind::Refuse)) << qint64(-1) << -1 << end(JobEnd::Abandoned)
        << cause(AbandonCause::NoConnection) << QStringLiteral("A Abandoned ~ check internet connection");
    QTest::newRow("endless, over the download limit")
        << QList<Fault>{Make(FaultKind::Endless)} << qint64(-1) << -1 << end(JobEnd::Abandoned)
        << cause(AbandonCause::DownloadLimit)
        << QStringLiteral("A Abandoned ~ a.zip is larger than the download limit of 64 KiB");
    QTest::newRow("over its own size limit")
        << QList<Fault>{} << qint64(999) << -1 << end(JobEnd::Abandoned) << cause(AbandonCause::SizeLimit)
        << QStringLiteral("A Abandoned ~ a.zip is larger than its size limit of 999 bytes");
    QTest::newRow("nothing arrives") << QList<Fault>{Make(FaultKind::StallBeforeHeader)} << qint64(-1) << -1
                                     << end(JobEnd::Timeout) << cause(AbandonCause::None)
                                     << QStringLiteral("T Timeout");
    QTest::newRow("a drip past its time limit")
        << QList<Fault>{Make(FaultKind::SlowBlocks, 1, 50)} << qint64(-1) << 300 << end(JobEnd::Abandoned)
        << cause(AbandonCause::TimeLimit)
        << QStringLiteral("A Abandoned ~ a.zip did not arrive within 300 milliseconds");
  }

  void theStateTellsWhatTheTextSays() {
    QFETCH(QList<Fault>, faults);
    QFETCH(qint64, itemLimit);
    QFETCH(int, timeLimitMs);
    QFETCH(int, end);
    QFETCH(int, cause);
    QFETCH(QString, final);
    SetXferTimingsForTest({20, 1000});
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(1000, 40));
    site.Serve(QStringLiteral("prod/b.zip"), Pattern(1000, 41));
    for (qsizetype i = 0; i < faults.size(); ++i) site.AddFault(1 + static_cast<int>(i), faults[i]);
    JobRun run({site.host()});
    run.AddItem(
        "a.zip", "prod/", "Files\\", itemLimit < 0 ? std::nullopt : std::optional<std::int64_t>(itemLimit),
        timeLimitMs < 0 ? std::nullopt
                        : std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(timeLimitMs)));
    run.AddItem("b.zip");
    tHtpMode& job = run.Create();
    job.MaxDownload = 64 * 1024;
    job.Start();
    QVERIFY(run.WaitGone());

    const std::vector<std::string>& reports = run.reports();
    const std::vector<JobState>& states = run.states();
    QCOMPARE(states.size(), reports.size());
    QCOMPARE(Q(reports.back()), final);
    const bool normal = static_cast<JobEnd>(end) == JobEnd::Normal;
    // Only the final report carries an end; its item is the one the job
    // gave up on, or past the list once every item has arrived.
    QCOMPARE(static_cast<int>(states.back().End), end);
    QCOMPARE(static_cast<int>(states.back().Cause), cause);
    QCOMPARE(states.back().Item, normal ? std::size_t{2} : std::size_t{0});
    const char* const names[] = {"a.zip", "b.zip"};
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      QCOMPARE(states[i].End, JobEnd::Running);
      QCOMPARE(states[i].Cause, AbandonCause::None);
      if (reports[i].starts_with("A Receiving..."))
        QCOMPARE(reports[i], std::string("A Receiving...") + names[states[i].Item]);
    }
  }

  // The disk refuses the data of the second item: the job ends at once with
  // the file and the system's reason, and the first item stays.
  void aFailedWriteEndsTheJobAtOnce() {
#ifndef Q_OS_UNIX
    QSKIP("needs a file size limit");
#else
    Site site;
    site.Serve(QStringLiteral("prod/ok.zip"), Pattern(1000, 24));
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(1024 * 1024, 25));
    JobRun run({site.host()});
    run.AddItem("ok.zip");
    run.AddItem("a.zip");
    {
      const FileSizeLimit limit(256 * 1024);
      QVERIFY(limit.set());
      run.Start();
      QVERIFY(run.WaitGone());
    }
    const std::string temp =
        QDir::current().absoluteFilePath(QStringLiteral("Files/Tmp000.zzz")).toStdString();
    QCOMPARE(run.reports().back(),
             "A Abandoned ~ cannot write a.zip into \"" + temp + "\": " + std::strerror(EFBIG));
    QVERIFY(Readable(run.reports()).filter(QStringLiteral("HTP Problem")).isEmpty());
    QCOMPARE(site.server().requests().size(), 2);
    QCOMPARE(LocalFiles(), QStringList{QStringLiteral("Files/ok.zip")});
    QTRY_COMPARE(site.server().openConnections(), 0);
#endif
  }

  void pauseKeepsHandlingEvents() {
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    QElapsedTimer clock;
    clock.start();
    Pause(200);
    QVERIFY(clock.elapsed() >= 200);
    QVERIFY2(ticks >= 5, std::to_string(ticks).c_str());
  }
};

QTEST_GUILESS_MAIN(TestXfer)
#include "test_xfer.moc"
