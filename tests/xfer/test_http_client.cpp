// The HTTP client adapter on its own: what it sends, what it reports for
// each kind of answer, and when it reports it.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <optional>
#include <stdexcept>

#include "tests/xfer/xfer_fixture.h"
#include "xfer/http_client.h"

using namespace xfer_test;

namespace {

// A client writing into a temporary file, with its completions recorded.
struct Fetch {
  // The callback holds `this` and the client is given the address of `file`, so a Fetch has to
  // stay where it was made. `file` is declared before `client` and is therefore destroyed after
  // it.
  Fetch() {
    QVERIFY(file.open());
    client.SetRcvdStream(&file);
    client.OnRequestDone = [this](THttpRequest kind, std::uint16_t code) {
      QCOMPARE(kind, httpGET);
      errors.push_back(code);
    };
  }
  // Runs one request through the event loop and gives the code passed to OnRequestDone, or nothing
  // after ten seconds without one. It compares the number of completions instead of clearing the
  // list, so one Fetch can make several requests. Codes are unsigned, so -1 cannot be mistaken for
  // one.
  std::optional<int> Get(const std::string& url) {
    const std::size_t before = errors.size();
    client.URL = url;
    client.GetASync();
    if (errors.size() != before) return -1;  // delivered inside GetASync
    if (!QTest::qWaitFor([&] { return errors.size() > before; }, 10000)) return std::nullopt;
    return errors.back();
  }
  QByteArray Contents() {
    // The file is read back by name, so bytes still in this object's buffer have to be written out
    // first.
    file.flush();
    return ReadFile(file.fileName());
  }
  QTemporaryFile file;
  THttpCli client;
  std::vector<int> errors;
};

// Answers every request with the same bytes, for answers the update server
// would never give.
class CannedServer {
 public:
  explicit CannedServer(QByteArray reply) : reply_(std::move(reply)) {
    // No port is given, so the system picks a free one, which host() then reports.
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (!socket->readAll().contains("\r\n\r\n")) return;
        socket->write(reply_);
        // What is still buffered is sent before the connection closes, so the reply arrives whole.
        socket->disconnectFromHost();
      });
    });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }

 private:
  QByteArray reply_;
  // Declared last, so it is destroyed before reply_, which the connection handlers read.
  QTcpServer server_;
};

}  // namespace

class TestHttpClient : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // `error` -1 stands for any non-zero error.
  void answers_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("stored");
    // answers() serves a document built by the same call, so the two must keep the same arguments.
    const QByteArray body = Pattern(12000, 30);
    QTest::newRow("200") << QStringLiteral("a.zip") << QList<Fault>{} << 0 << body;
    QTest::newRow("404 is an answer")
        << QStringLiteral("none.zip") << QList<Fault>{} << 0 << QByteArray("<html>");
    // 18 is libcurl's code for a partial file. The connection drops after 100 of the 12000 bytes,
    // and those 100 must still reach the file.
    QTest::newRow("body shorter than announced")
        << QStringLiteral("a.zip") << QList<Fault>{{FaultKind::DropAfter, 100, 0, {}}} << int(18)
        << body.left(100);
    QTest::newRow("connection reset")
        << QStringLiteral("a.zip") << QList<Fault>{{FaultKind::Refuse, 0, 0, {}}} << -1 << QByteArray();
    // Twelve redirects lead back to the same address. A client that followed them all would get
    // the body on its thirteenth request; it must give up earlier, with libcurl's code 47 for too
    // many redirects.
    QTest::newRow("redirect loop") << QStringLiteral("a.zip")
                                   << QList<Fault>(12,
                                                   {FaultKind::Redirect, 0, 0, "/lumnap/upgrade/prod/a.zip"})
                                   << int(47) << QByteArray();
    QTest::newRow("slow blocks arrive whole")
        << QStringLiteral("a.zip") << QList<Fault>{{FaultKind::SlowBlocks, 3000, 5, {}}} << 0 << body;
  }

  void answers() {
    QFETCH(QString, path);
    QFETCH(QList<Fault>, faults);
    QFETCH(int, error);
    QFETCH(QByteArray, stored);
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(12000, 30));
    // Faults are keyed by request number starting at 1, so the twelve redirects fall on requests 1
    // to 12.
    for (qsizetype i = 0; i < faults.size(); ++i) site.AddFault(static_cast<int>(i + 1), faults[i]);
    Fetch fetch;
    const std::optional<int> result = fetch.Get(site.host() + "/lumnap/upgrade/prod/" + path.toStdString());
    QVERIFY(result);
    if (error < 0) {
      // Asking for more than 0 also turns down the -1 that Get gives for a completion inside
      // GetASync.
      QVERIFY(*result > 0);
    } else {
      QCOMPARE(*result, error);
    }
    // Compared as a prefix, because the 404 row names only how the error page begins.
    QVERIFY(fetch.Contents().startsWith(stored));
    // The file started empty, so after a completed answer the count must equal its whole size.
    if (error == 0) QCOMPARE(fetch.client.RcvdCount(), fetch.Contents().size());
    QCOMPARE(fetch.client.State(), httpReady);
  }

  void failuresBeforeAnyAnswer_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("error");
    // Even a URL that libcurl refuses outright must be reported later, from the event loop: a
    // completion inside GetASync would make Get return -1 instead of 1.
    QTest::newRow("unsupported scheme") << QStringLiteral("ftp://127.0.0.1/x") << 1;
    QTest::newRow("nothing listening") << QStringLiteral("127.0.0.1:1/x") << 7;
  }

  void failuresBeforeAnyAnswer() {
    QFETCH(QString, url);
    QFETCH(int, error);
    Fetch fetch;
    QCOMPARE(fetch.Get(url.toStdString()), std::optional<int>(error));
  }

  void sendsTheRangeAndAuthorizationItIsGiven() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(4000, 31));
    Fetch fetch;
    const std::string url = site.host() + "/lumnap/upgrade/prod/a.zip";
    fetch.client.ContentRangeBegin = std::to_string(fetch.file.size());  // "0": the file is empty
    QCOMPARE(fetch.Get(url), std::optional<int>(0));
    fetch.client.Username = "user";
    fetch.client.Password = "pass:word";
    QCOMPARE(fetch.Get(url), std::optional<int>(0));
    const QList<RecordedRequest>& requests = site.server().requests();
    QCOMPARE(requests.at(0).RequestLine, QByteArray("GET /lumnap/upgrade/prod/a.zip HTTP/1.0"));
    QCOMPARE(requests.at(0).header("Range"), QByteArray("bytes=0-"));
    QVERIFY(!requests.at(0).hasHeader("Authorization"));
    QVERIFY(!requests.at(1).hasHeader("Range"));
    QCOMPARE(requests.at(1).header("Authorization"), "Basic " + QByteArray("user:pass:word").toBase64());
  }

  // A resumed request whose answer is not the rest of the document.
  void resumedAnswers_data() {
    QTest::addColumn<qint64>("have");
    QTest::addColumn<bool>("ignoreRange");
    QTest::newRow("the document ends where the file does (416)") << qint64(4000) << false;
    QTest::newRow("the whole document (200)") << qint64(1500) << true;
  }

  void resumedAnswers() {
    QFETCH(qint64, have);
    QFETCH(bool, ignoreRange);
    Site site;
    const QByteArray body = Pattern(4000, 32);
    site.Serve(QStringLiteral("prod/a.zip"), body);
    if (ignoreRange) site.AddFault(1, {FaultKind::IgnoreRange, 0, 0, {}});
    Fetch fetch;
    fetch.file.write(body.left(have));
    fetch.client.ContentRangeBegin = std::to_string(have);
    QCOMPARE(fetch.Get(site.host() + "/lumnap/upgrade/prod/a.zip"), std::optional<int>(0));
    // Both rows must end with the same 4000 bytes. The first adds nothing to a complete file and
    // still counts as success. In the second the full answer has to replace the 1500 bytes already
    // there; appending it would give 5500.
    QCOMPARE(fetch.Contents(), body);
  }

  // A part that does not continue the file must not be appended to it.
  void partsFromTheWrongPlaceFailTheRequest_data() {
    QTest::addColumn<QByteArray>("reply");
    // The file holds 5 bytes, so the request asks from offset 5, but this part says it starts at
    // 0.
    QTest::newRow("a part from another offset") << QByteArray(
        "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: "
        "10\r\n\r\n0123456789");
    // These bytes would continue "01234" correctly, but without a Content-Range nothing proves it,
    // so the part is refused too.
    QTest::newRow("a part without its range")
        << QByteArray("HTTP/1.0 206 Partial Content\r\nContent-Length: 5\r\n\r\n56789");
  }

  void partsFromTheWrongPlaceFailTheRequest() {
    QFETCH(QByteArray, reply);
    CannedServer server(reply);
    Fetch fetch;
    fetch.file.write("01234");
    fetch.client.ContentRangeBegin = std::to_string(fetch.file.size());
    const std::optional<int> error = fetch.Get(server.host() + "/x");
    QVERIFY(error && *error != 0);
    QCOMPARE(fetch.Contents(), QByteArray("01234"));
  }

  void completionAllowsTheNextRequestButNotTwoAtOnce() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(2000, 33));
    Fetch fetch;
    const std::string url = site.host() + "/lumnap/upgrade/prod/a.zip";
    int done = 0;
    fetch.client.OnRequestDone = [&](THttpRequest, std::uint16_t) {
      // The second request starts inside the first one's completion, so the client must be ready
      // for a new request before it calls OnRequestDone.
      if (++done == 1) fetch.client.GetASync();
    };
    fetch.client.URL = url;
    fetch.client.GetASync();
    // The first request is still running here. The refused call must leave it undisturbed and send
    // nothing, which is why the server counts two requests at the end and not three.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, fetch.client.GetASync());
    QTRY_COMPARE(done, 2);
    QCOMPARE(site.server().requests().size(), 2);
  }

  void abortDropsTheRequestAndItsConnection() {
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(2000, 34));
    site.AddFault(1, {FaultKind::StallBeforeHeader, 0, 0, {}});
    Fetch fetch;
    fetch.client.URL = site.host() + "/lumnap/upgrade/prod/a.zip";
    fetch.client.GetASync();
    // Waits until the request is under way and its answer is held back, so that Abort meets a live
    // connection.
    QTRY_COMPARE(fetch.client.State(), httpWaitingHeader);
    fetch.client.Abort();
    QCOMPARE(fetch.client.State(), httpReady);
    QTRY_COMPARE(site.server().openConnections(), 0);
    // Gives a late completion time to arrive; after Abort none may be reported.
    QTest::qWait(50);
    QVERIFY(fetch.errors.empty());
  }

  // The body reaches the stream a turn at a time, after libcurl has taken
  // it: a stream that cannot take it still fails the request, with the
  // system's reason, whether the body's last block or an earlier one fails.
  void aStreamThatCannotBeWrittenFailsTheRequest_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("one block") << 2000;
    // 3 << 20 is 3145728 bytes, enough for the failure to come before the last block.
    QTest::newRow("many blocks") << (3 << 20);
  }

  void aStreamThatCannotBeWrittenFailsTheRequest() {
    QFETCH(int, size);
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), Pattern(size, 35));
    QFile full(QStringLiteral("/dev/full"));
    // /dev/full can be opened, but writes to it fail for lack of space. Unbuffered makes QFile
    // report that at the write itself instead of keeping the bytes in its own buffer.
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) QSKIP("no /dev/full here");
    Fetch fetch;
    fetch.client.SetRcvdStream(&full);
    const std::optional<int> error = fetch.Get(site.host() + "/lumnap/upgrade/prod/a.zip");
    // 23 is libcurl's code for a write error.
    QCOMPARE(error, std::optional<int>(23));
    QVERIFY2(fetch.client.WriteError().find("No space") != std::string::npos,
             fetch.client.WriteError().c_str());
  }
};

// Supplies the event loop that the waits above depend on, without needing a display.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
