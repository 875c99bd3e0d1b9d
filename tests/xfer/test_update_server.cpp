// The update server's own rules: which paths it serves, how it decodes them,
// and how fault rules are written on its command line.
#include <QEventLoop>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "tests/xfer/xfer_fixture.h"
#include "tools/update_server.h"

using namespace xfer_test;

namespace {

// Sends `request` as it stands and answers the status line of the reply.
QByteArray StatusOf(quint16 port, const QByteArray& request) {
  // Speaks over a bare socket because an HTTP client might tidy up "..", escapes or a malformed
  // request line before sending. The reply is gathered until the server closes the connection.
  QTcpSocket socket;
  QByteArray reply;
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
  // Ends the wait if the server never closes the connection; what has arrived by then is still
  // evaluated.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  socket.connectToHost(QHostAddress::LocalHost, port);
  loop.exec();
  // Without a line end in the reply indexOf gives -1 and the result is empty, which matches no
  // expected status.
  return reply.left(reply.indexOf("\r\n"));
}

}  // namespace

class TestUpdateServer : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void servesOnlyTheFolderBelowTheBasePath_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    const QByteArray ok = "HTTP/1.0 200 OK";
    const QByteArray missing = "HTTP/1.0 404 Not Found";
    QTest::newRow("a served file") << QByteArray("GET /lumnap/upgrade/prod/a.zip HTTP/1.0") << ok;
    QTest::newRow("a query is ignored") << QByteArray("GET /lumnap/upgrade/prod/a.zip?x=1 HTTP/1.0") << ok;
    QTest::newRow("outside the base path") << QByteArray("GET /prod/a.zip HTTP/1.0") << missing;
    // secret.txt does exist one level above the served folder, so the 404 shows a refusal and not
    // merely an absent file.
    QTest::newRow("parent folder") << QByteArray("GET /lumnap/upgrade/../secret.txt HTTP/1.0") << missing;
    // Two steps up from prod/ lead to the same secret.txt, and the mixed case of the hex digits
    // must make no difference.
    QTest::newRow("encoded parent folder")
        << QByteArray("GET /lumnap/upgrade/prod/%2e%2e/%2E%2E/secret.txt HTTP/1.0") << missing;
#ifndef Q_OS_WIN  // a link made there is a shortcut file, which is served as it stands
    QTest::newRow("a symbolic link out of the folder")
        << QByteArray("GET /lumnap/upgrade/prod/link HTTP/1.0") << missing;
#endif
    QTest::newRow("a folder") << QByteArray("GET /lumnap/upgrade/prod HTTP/1.0") << missing;
    // Only a whole path segment of ".." means the parent folder; a check for two dots anywhere
    // would wrongly refuse this name.
    QTest::newRow("two dots inside a name")
        << QByteArray("GET /lumnap/upgrade/prod/v1..2.zip HTTP/1.0") << ok;
    // The path is decoded as web servers decode it (nginx answers the same).
    QTest::newRow("an encoded blank") << QByteArray("GET /lumnap/upgrade/prod/My%20File.zip HTTP/1.0") << ok;
    // %75 is "u" and %65 is "e", so this decodes to the path of My File.zip; the base path is
    // therefore compared after decoding.
    QTest::newRow("encoded letters, lower-case hex")
        << QByteArray("GET /lumnap/%75pgrade/prod/My%20Fil%65.zip HTTP/1.0") << ok;
    // A plus sign means a blank in form data but not in a path. Were it turned into one, My
    // File.zip would be found and the answer would be 200.
    QTest::newRow("a plus sign stays a plus sign")
        << QByteArray("GET /lumnap/upgrade/prod/My+File.zip HTTP/1.0") << missing;
    QTest::newRow("an encoded 8-bit byte")
        << QByteArray("GET /lumnap/upgrade/prod/caf%e9.zip HTTP/1.0") << ok;
    // prod/a.zip exists, so the 404 shows that a decoded slash does not act as a separator between
    // folders.
    QTest::newRow("an encoded slash names no file")
        << QByteArray("GET /lumnap/upgrade/prod%2Fa.zip HTTP/1.0") << missing;
    const QByteArray bad = "HTTP/1.0 400 Bad Request";
    // The characters after the percent sign are ".z", which is no hex pair; such requests get 400
    // and are not looked up as they stand.
    QTest::newRow("a bare percent sign") << QByteArray("GET /lumnap/upgrade/prod/100%.zip HTTP/1.0") << bad;
    QTest::newRow("a percent sign before non-hex")
        << QByteArray("GET /lumnap/upgrade/prod/%zz.zip HTTP/1.0") << bad;
    QTest::newRow("a cut-off escape") << QByteArray("GET /lumnap/upgrade/prod/a.zip%2 HTTP/1.0") << bad;
    QTest::newRow("an encoded NUL") << QByteArray("GET /lumnap/upgrade/prod/a.zip%00 HTTP/1.0") << bad;
    QTest::newRow("another method") << QByteArray("POST /lumnap/upgrade/prod/a.zip HTTP/1.0")
                                    << QByteArray("HTTP/1.0 405 Method Not Allowed");
    QTest::newRow("not a request line") << QByteArray("hello") << QByteArray("HTTP/1.0 400 Bad Request");
  }

  void servesOnlyTheFolderBelowTheBasePath() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    // Built anew for each row, so nothing left by another row can affect the answer.
    Site site;
    site.Serve(QStringLiteral("prod/a.zip"), "zip");
    site.Serve(QStringLiteral("prod/My File.zip"), "zip");
    site.Serve(QStringLiteral("prod/v1..2.zip"), "zip");
    // A name that is no UTF-8: its bytes as they stand.
    std::ofstream(
        std::filesystem::path(site.path(QStringLiteral("serve/prod/")).toStdString() + "caf\xE9.zip"))
        << "zip";
    WriteFile(site.path(QStringLiteral("secret.txt")), "secret");
    // The link lies inside the served folder but points outside it, so checking the requested path
    // alone would not be enough.
    QFile::link(site.path(QStringLiteral("secret.txt")), site.path(QStringLiteral("serve/prod/link")));
    // The rows give just the request line; its line end, a header and the closing blank line are
    // added here, for the malformed "hello" as well.
    QCOMPARE(StatusOf(site.server().listen(), request + "\r\nHost: x\r\n\r\n"), status);
  }

  void faultRules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("times");
    const auto kind = [](FaultKind k) { return static_cast<int>(k); };
    // A rule without "times" is expected to hold -1.
    QTest::newRow("drop") << QStringLiteral("drop=5000,request=3") << true << kind(FaultKind::DropAfter) << 3
                          << -1;
    // A rule aimed at a path has the request number 0, which is why "request=0" is rejected as a
    // target further down.
    QTest::newRow("refuse a path twice") << QStringLiteral("refuse,path=/lumnap/upgrade/p/a.zip,times=2")
                                         << true << kind(FaultKind::Refuse) << 0 << 2;
    QTest::newRow("slow blocks") << QStringLiteral("slow=1000/50,request=1") << true
                                 << kind(FaultKind::SlowBlocks) << 1 << -1;
    QTest::newRow("redirect") << QStringLiteral("redirect=http://127.0.0.1:9/x,request=2") << true
                              << kind(FaultKind::Redirect) << 2 << -1;
    QTest::newRow("endless") << QStringLiteral("endless,request=1") << true << kind(FaultKind::Endless) << 1
                             << -1;
    // From here on the rows are invalid, and their zeros are placeholders: the test returns before
    // it compares them.
    QTest::newRow("no target") << QStringLiteral("refuse") << false << 0 << 0 << 0;
    QTest::newRow("no kind") << QStringLiteral("request=1") << false << 0 << 0 << 0;
    QTest::newRow("two kinds") << QStringLiteral("refuse,ignore-range,request=1") << false << 0 << 0 << 0;
    // A rule names exactly one target, a request number or a path; both together are refused just
    // as none is.
    QTest::newRow("two targets") << QStringLiteral("refuse,request=1,path=/x") << false << 0 << 0 << 0;
    QTest::newRow("negative bytes") << QStringLiteral("drop=-1,request=1") << false << 0 << 0 << 0;
    QTest::newRow("request 0") << QStringLiteral("refuse,request=0") << false << 0 << 0 << 0;
    QTest::newRow("slow without a delay") << QStringLiteral("slow=1000,request=1") << false << 0 << 0 << 0;
    QTest::newRow("unknown term") << QStringLiteral("explode,request=1") << false << 0 << 0 << 0;
  }

  void faultRules() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, kind);
    QFETCH(int, request);
    QFETCH(int, times);
    QString error;
    const std::optional<FaultRule> rule = ParseFaultRule(text, error);
    QCOMPARE(rule.has_value(), valid);
    QCOMPARE(error.isEmpty(), valid);
    if (!rule) return;
    QCOMPARE(static_cast<int>(rule->fault.Kind), kind);
    QCOMPARE(rule->RequestNumber, request);
    QCOMPARE(rule->Times, times);
  }
};

QTEST_GUILESS_MAIN(TestUpdateServer)
#include "test_update_server.moc"
