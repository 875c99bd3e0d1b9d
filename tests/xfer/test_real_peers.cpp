// The transfer job against real peers: Debian's nginx serving TLS with
// certificates made by openssl for the test, and tinyproxy forwarding plain
// and tunnelled requests. Each peer runs in the foreground in the test's
// temporary folder and goes when the test does; without the programs the
// tests are skipped.
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "settings/settings.h"
#include "tests/support/peer.h"
#include "tests/xfer/xfer_fixture.h"
#include "xfer/http_client.h"
#include "xfer/proxy_in_use.h"

using namespace xfer_test;

namespace {

// Lists what init clears before each test, so that a proxy set in the developer's shell cannot
// reroute requests. HTTP_PROXY in capitals is absent because libcurl does not read it.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

QString Text(const std::string& text) { return QString::fromStdString(text); }

// Runs openssl in `folder`; false (with its output logged) when it fails.
bool Openssl(const QString& folder, const QStringList& arguments) {
  // The merged channels put openssl's error text into the logged output. A program that fails to
  // start, runs past 30 seconds, crashes or exits with a non-zero code counts as a failure; the
  // exit code means something only after a normal exit, hence the order of the conditions.
  QProcess process;
  process.setWorkingDirectory(folder);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  const bool done = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
  if (!done) qWarning() << "openssl" << arguments << process.readAll();
  return done;
}

// A throw-away CA, and server certificates of `name`.pem/.key: "server" and
// "other" signed by the CA (for 127.0.0.1 and localhost, and for another
// name), "self" signed by itself for 127.0.0.1.
bool MakeCertificates(const QString& folder) {
  // -nodes leaves the private keys unencrypted, so nginx can load them without asking for a
  // passphrase.
  const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  const QStringList lifetime{"-days", "2"};
  if (!Openssl(folder, QStringList{"req", "-x509"} + key + lifetime +
                           QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Tarvik Test CA",
                                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                       "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  for (const auto& [name, names] :
       {std::pair{"server", "IP:127.0.0.1,DNS:localhost"}, std::pair{"other", "DNS:updates.example.com"}}) {
    const QString base = QString::fromLatin1(name);
    // The alternative names are handed over at signing, because openssl's x509 command does not
    // take extensions from the request unless told to.
    WriteFile(folder + "/" + base + ".ext", QByteArray("subjectAltName=") + names + "\n");
    if (!Openssl(folder,
                 QStringList{"req"} + key +
                     QStringList{"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + base}) ||
        !Openssl(folder,
                 QStringList{"x509", "-req", "-in", base + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                             "-CAcreateserial", "-out", base + ".pem", "-extfile", base + ".ext"} +
                     lifetime))
      return false;
  }
  return Openssl(folder, QStringList{"req", "-x509"} + key + lifetime +
                             QStringList{"-keyout", "self.key", "-out", "self.pem", "-subj", "/CN=127.0.0.1",
                                         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
}

}  // namespace

// The peers are started once in initTestCase and shared by the tests, while init and cleanup run
// around every data row and give it a fresh current folder and environment. Because the servers'
// logs and request counts grow over the whole run, a test notes their size before it starts a
// request and looks only at what came after. The job's result is read from its last report, from
// the files below "Files" and from what the peers recorded.
class TestRealPeers : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir peers_;  // certificates, served files, the peers' configs and logs
  // Lives in this process, so its requests() can be compared directly; it serves the same folder
  // tree that nginx has below its root.
  std::unique_ptr<UpdateServer> plain_;
  std::unique_ptr<Peer> nginx_;
  std::map<QString, quint16> tlsPorts_;  // by certificate: server, other, self
  quint16 nginxPlainPort_ = 0;
  // Plain servers that differ in how long they keep a connection, by name.
  std::map<QString, quint16> keepPorts_;
  // Empty while nginx can be used, otherwise the text the tests hand to QSKIP. proxyMissing_ does
  // the same for tinyproxy.
  QString nginxMissing_;
  std::unique_ptr<Peer> tinyproxy_;
  quint16 proxyPort_ = 0;
  QString proxyMissing_;
  std::unique_ptr<QTemporaryDir> work_;
  QString previous_;
  // Holds the value each variable had before its first change within a test; nullopt means it was
  // not set at all.
  std::map<std::string, std::optional<std::string>> environment_;

  QString PeerPath(const QString& relative) const { return peers_.filePath(relative); }
  // at() throws for a certificate without a port, and the ports exist only once StartNginx has
  // run, so callers check nginxMissing_ first.
  std::string TlsHost(const QString& certificate = QStringLiteral("server")) const {
    return "https://127.0.0.1:" + std::to_string(tlsPorts_.at(certificate));
  }

  // Chooses the ports, writes one configuration holding all the servers, starts nginx and waits
  // until every port listens. plain_ must be listening already, since its address is written into
  // the redirects.
  bool StartNginx() {
    for (const char* name : {"server", "other", "self"}) tlsPorts_[QString::fromLatin1(name)] = FreePort();
    const QString dir = peers_.path();
    QByteArray servers;
    for (const auto& [certificate, port] : tlsPorts_) {
      servers += "server { listen 127.0.0.1:" + QByteArray::number(port) + " ssl;\n";
      servers += "  ssl_certificate " + (dir + "/" + certificate).toUtf8() + ".pem;\n";
      servers += "  ssl_certificate_key " + (dir + "/" + certificate).toUtf8() + ".key;\n";
      servers += "  location /lumnap/upgrade/to-http/ { return 302 http://" + plain_->hostPort() +
                 "/lumnap/upgrade/prod/a.zip; }\n";
      // Leads back to the same port under the name localhost. To the client that is another host,
      // although the same server and certificate answer, so whether credentials are passed on can
      // be read from one log.
      servers += "  location /lumnap/upgrade/to-localhost/ { return 302 https://localhost:" +
                 QByteArray::number(port) + "/lumnap/upgrade/prod/a.zip; }\n}\n";
    }
    // With both off, nginx stays in the foreground as a single process, so ending the process that
    // Peer started ends the server and leaves no workers behind.
    QByteArray config = "daemon off;\nmaster_process off;\n";
    config += "pid " + dir.toUtf8() + "/nginx.pid;\nerror_log " + dir.toUtf8() + "/nginx-error.log info;\n";
    config += "events { worker_connections 64; }\nhttp {\n";
    // nginx creates these folders when it starts, and the built-in locations usually need root, so
    // each is moved into the test's folder.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      config += QByteArray(temp) + "_temp_path " + dir.toUtf8() + "/nginx-" + temp + ";\n";
    config += "log_format peers '$host:$server_port $request_uri $http_authorization';\n";
    config += "access_log " + dir.toUtf8() + "/nginx-access.log peers;\n";
    nginxPlainPort_ = FreePort();
    // Has no log or root of its own and takes both from the http block;
    // largeBodyIsTakenInBoundedTurns uses it.
    servers += "server { listen 127.0.0.1:" + QByteArray::number(nginxPlainPort_) + "; }\n";
    config += "log_format connections '$server_port $connection $http_connection $request_uri';\n";
    // An empty rule leaves nginx's defaults, which keep a connection open well beyond three quick
    // requests. The other rules close it after the second answer, after every answer, and after
    // one idle second.
    for (const auto& [name, rule] :
         {std::pair{"keeps", ""}, std::pair{"after two", "keepalive_requests 2;"},
          std::pair{"never", "keepalive_timeout 0;"}, std::pair{"idle 1 s", "keepalive_timeout 1s;"}}) {
      const quint16 port = keepPorts_[QString::fromLatin1(name)] = FreePort();
      // An access_log inside a server replaces the inherited one, so these requests appear in
      // nginx-connections.log and do not disturb the counts taken from nginx-access.log.
      servers += "server { listen 127.0.0.1:" + QByteArray::number(port) + "; " + rule + " access_log " +
                 dir.toUtf8() + "/nginx-connections.log connections; }\n";
    }
    config += "root " + dir.toUtf8() + "/site;\n" + servers + "}\n";
    WriteFile(PeerPath("nginx.conf"), config);
    // -e names the error log on the command line because nginx opens it before it reads the
    // configuration; without it the system's default log would be tried first.
    nginx_ = std::make_unique<Peer>(
        Program(QStringLiteral("nginx")),
        QStringList{"-p", dir + "/", "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"},
        PeerPath("nginx-output.log"));
    for (const auto& [certificate, port] : tlsPorts_) {
      if (!nginx_->WaitListening(port)) return false;
    }
    for (const auto& [name, port] : keepPorts_) {
      if (!nginx_->WaitListening(port)) return false;
    }
    return nginx_->WaitListening(nginxPlainPort_);
  }

  // -d keeps tinyproxy in the foreground. No ConnectPort is given, which lets CONNECT reach any
  // port, as the tunnel to nginx's freely chosen TLS port needs.
  bool StartTinyproxy() {
    proxyPort_ = FreePort();
    const QByteArray dir = peers_.path().toUtf8();
    WriteFile(PeerPath("tinyproxy.conf"),
              "Port " + QByteArray::number(proxyPort_) +
                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                  "LogLevel Info\nLogFile \"" +
                  dir +
                  "/tinyproxy.log\"\n"
                  "PidFile \"" +
                  dir + "/tinyproxy.pid\"\n");
    tinyproxy_ = std::make_unique<Peer>(Program(QStringLiteral("tinyproxy")),
                                        QStringList{"-d", "-c", PeerPath("tinyproxy.conf")},
                                        PeerPath("tinyproxy-output.log"));
    return tinyproxy_->WaitListening(proxyPort_);
  }

  // The connection number of each request that reached the server on
  // `port`, with its "Connection" header, from the log that names them.
  QStringList ConnectionsLog(quint16 port) const {
    QStringList lines;
    for (const QString& line :
         QString::fromUtf8(ReadFile(PeerPath("nginx-connections.log"))).split(u'\n', Qt::SkipEmptyParts)) {
      // The blank after the number keeps port 4100 from matching a line of port 41001. The port is
      // then cut off: "41001 7 keep-alive /x" becomes "7 keep-alive /x", so the connection number
      // is field 0 and the header field 1.
      if (line.startsWith(QString::number(port) + u' ')) lines << line.section(u' ', 1);
    }
    return lines;
  }

  QStringList NginxLog() const {
    return QString::fromUtf8(ReadFile(PeerPath("nginx-access.log"))).split(u'\n', Qt::SkipEmptyParts);
  }

  // The CA as the settings file names it, relative to the file's folder.
  std::string CaFileFromSettings(const QString& caFile) {
    const QString settings = work_->filePath(QStringLiteral("tarvik.conf"));
    // An empty name writes an empty file, which stands for settings that do not mention a CA at
    // all.
    WriteFile(settings, caFile.isEmpty() ? QByteArray() : "ca-file = " + caFile.toUtf8() + "\n");
    QFile::setPermissions(settings, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return LoadSettings(settings.toStdString()).CaFile;
  }

  // An empty value removes the variable instead of setting it to nothing.
  void SetEnvironment(const char* name, const std::string& value) {
    // Only the first change in a test saves the old value. When init clears http_proxy and the
    // test then sets it, cleanup still restores what was there before init.
    if (!environment_.contains(name)) {
      const char* old = std::getenv(name);
      environment_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }

  static std::string FinalReport(const JobRun& run) {
    // A job that reported nothing gives an empty text, so the comparison in the test fails instead
    // of back() being called on an empty list.
    return run.reports().empty() ? "" : run.reports().back();
  }

 private Q_SLOTS:
  void initTestCase() {
    SetXferTimingsForTest({20, 5000});
    QVERIFY(peers_.isValid());
    WriteFile(PeerPath("site/lumnap/upgrade/prod/Catalog.csv"),
              "Sample.exe\r\nB.exe,1.0.0.10,,a.zip,Part B\r\n");
    WriteFile(PeerPath("site/lumnap/upgrade/prod/a.zip"), Pattern(70000, 40));
    // Must come before StartNginx, which copies this server's host and port into its
    // configuration.
    plain_ = std::make_unique<UpdateServer>(PeerPath("site/lumnap/upgrade"));
    QVERIFY(plain_->listen() != 0);
    // tinyproxy is dealt with first because the nginx part returns early when a program is
    // missing; the proxy tests over plain HTTP can then still run.
    if (Program(QStringLiteral("tinyproxy")).isEmpty()) {
      proxyMissing_ = QStringLiteral("tinyproxy is needed (scripts/bootstrap installs it)");
    } else {
      QVERIFY2(StartTinyproxy(), ReadFile(PeerPath("tinyproxy-output.log")).constData());
    }
    if (Program(QStringLiteral("nginx")).isEmpty() || Program(QStringLiteral("openssl")).isEmpty()) {
      nginxMissing_ = QStringLiteral("nginx and openssl are needed (scripts/bootstrap installs them)");
      return;
    }
    // nginx loads the certificates and keys while starting, so they have to exist before it does.
    QVERIFY(MakeCertificates(peers_.path()));
    QVERIFY2(StartNginx(), ReadFile(PeerPath("nginx-error.log")).constData());
  }

  void cleanupTestCase() {
    // Both processes end here, while the folder with their logs and configuration still exists;
    // peers_ removes it later, when the test object is destroyed.
    tinyproxy_.reset();
    nginx_.reset();
    SetXferTimingsForTest({});
  }

  // A folder of its own for each test to write into, and no proxy from the
  // environment the tests run in.
  void init() {
    work_ = std::make_unique<QTemporaryDir>();
    previous_ = QDir::currentPath();
    // The job's files are later read from the relative folder "Files", so the current folder
    // decides where they land.
    QDir::setCurrent(work_->path());
    for (const char* name : kProxyVariables) SetEnvironment(name, "");
  }

  void cleanup() {
    // Leaves the folder before it is removed, so that the process does not stay in a current
    // folder that no longer exists.
    QDir::setCurrent(previous_);
    work_.reset();
    for (const auto& [name, value] : environment_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    environment_.clear();
  }

  // `refusal` empty: the catalog and the archive arrive; otherwise the job
  // ends at its first request with a final text beginning with it and
  // containing libcurl's `reason`, and leaves nothing behind.
  void tlsServers_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("reason");
    // HOST and CAFILE are placeholders that tlsServers fills in. The host depends on the row's
    // certificate, and the CA file's path on a work folder that init makes only after this
    // function has run.
    const QString refused = QStringLiteral("the certificate of HOST was refused: ");
    QTest::newRow("signed by the CA of the ca-file setting") << "server"
                                                             << "ca.pem"
                                                             << ""
                                                             << "";
    QTest::newRow("made out to another name")
        << "other"
        << "ca.pem" << refused << "no alternative certificate subject name matches";
    QTest::newRow("self-signed") << "self"
                                 << "ca.pem" << refused << "self-signed certificate";
    // The same certificate as in the first row, but without the setting, so the outcome depends on
    // the CA file alone.
    QTest::newRow("signed by a CA the system does not know")
        << "server"
        << "" << refused << "unable to get local issuer certificate";
    QTest::newRow("a ca-file that is not there")
        << "server"
        << "missing.pem" << QStringLiteral("the CA file \"CAFILE\" cannot be used: ") << "missing.pem";
  }

  void tlsServers() {
    if (!nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    QFETCH(QString, certificate);
    QFETCH(QString, caFile);
    QFETCH(QString, refusal);
    QFETCH(QString, reason);
    // Puts the CA next to the settings file, so that the bare name "ca.pem" can be found relative
    // to it.
    QFile::copy(PeerPath(QStringLiteral("ca.pem")), work_->filePath(QStringLiteral("ca.pem")));
    const std::string ca = CaFileFromSettings(caFile);
    // The relative name must come back as a path in the settings file's folder. This holds for
    // "missing.pem" too: the name is resolved even though no such file exists.
    if (!caFile.isEmpty()) QCOMPARE(Text(ca), work_->filePath(caFile));
    const std::string host = TlsHost(certificate);
    JobRun run({host + ",user,secret"});
    run.AddItem("Catalog.csv");
    run.AddItem("a.zip");
    tHtpMode& job = run.Create();
    job.CaFile = ca;
    job.Start();
    QVERIFY(run.WaitGone());
    if (refusal.isEmpty()) {
      QCOMPARE(FinalReport(run), std::string("N Normal"));
      QCOMPARE(ReadFile(QStringLiteral("Files/Catalog.csv")),
               ReadFile(PeerPath("site/lumnap/upgrade/prod/Catalog.csv")));
      QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(70000, 40));
      return;
    }
    const QString final = Text(FinalReport(run));
    const QString expected =
        "A Abandoned ~ " +
        QString(refusal).replace("HOST", Text(host)).replace("CAFILE", work_->filePath(caFile));
    QVERIFY2(final.startsWith(expected) && final.contains(reason), qPrintable(final));
    // One request, never retried and never sent over plain HTTP.
    QCOMPARE(run.reports().size(), std::size_t{6});
    // Index 4 is the report just before the final one. With six reports in all, there is no room
    // for a second attempt or for a request for a.zip.
    QCOMPARE(Text(run.reports()[4]), Text("L " + host + "/lumnap/upgrade/prod/Catalog.csv"));
    // The list is also empty when the folder was never made, so either outcome passes.
    QCOMPARE(QDir(QStringLiteral("Files")).entryList(QDir::Files), QStringList());
  }

  // What an https request's redirect may lead to. `plainRequests` is what the
  // plain HTTP server sees; `targetCredentials` whether the followed request
  // at nginx carried the credentials.
  void redirectsFromTls_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QString>("followedLog");
    QTest::addColumn<bool>("capitals");  // the server line's scheme "HTTPS://"
    QTest::newRow("to plain HTTP: refused, nothing sent") << "to-http/" << false << "" << false;
    QTest::newRow("to plain HTTP from HTTPS:// in capitals: refused at once")
        << "to-http/" << false << "" << true;
    // %1 becomes the TLS port in the test. The closing "-" is what nginx logs when there is no
    // Authorization header.
    QTest::newRow("to another host name: followed without credentials")
        << "to-localhost/" << true << "localhost:%1 /lumnap/upgrade/prod/a.zip -" << false;
  }

  void redirectsFromTls() {
    if (!nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    QFETCH(QString, folder);
    QFETCH(bool, arrives);
    QFETCH(QString, followedLog);
    QFETCH(bool, capitals);
    const std::string host = capitals ? "HTTPS" + TlsHost().substr(5) : TlsHost();
    const qsizetype plainBefore = plain_->requests().size();
    const qsizetype logBefore = NginxLog().size();
    JobRun run({host + ",user,secret"});
    // The folder takes the place of "prod/", so the request is for /lumnap/upgrade/to-http/a.zip
    // and meets the matching location in nginx's configuration.
    run.AddItem("a.zip", folder.toStdString());
    tHtpMode& job = run.Create();
    job.CaFile = PeerPath(QStringLiteral("ca.pem")).toStdString();
    job.Start();
    QVERIFY(run.WaitGone());
    // Stays the same in every row: the refused redirect must not reach the plain server, and the
    // followed one leads to nginx.
    QCOMPARE(plain_->requests().size(), plainBefore);
    // nginx writes a request's line after it has sent the answer: the job
    // may be done before the line is there.
    QTRY_VERIFY(NginxLog().size() >= logBefore + (arrives ? 2 : 1));
    const QStringList log = NginxLog().mid(logBefore);
    // The first request does carry the credentials, so their absence from the followed request
    // shows that they were dropped on the way and not missing from the start.
    QCOMPARE(log.value(0), QStringLiteral("127.0.0.1:%1 /lumnap/upgrade/%2a.zip Basic %3")
                               .arg(tlsPorts_.at("server"))
                               .arg(folder, QString::fromLatin1(QByteArray("user:secret").toBase64())));
    if (arrives) {
      QCOMPARE(FinalReport(run), std::string("N Normal"));
      QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(70000, 40));
      QCOMPARE(log.value(1), followedLog.arg(tlsPorts_.at("server")));
      return;
    }
    const QString final = Text(FinalReport(run));
    // The host is expected as the server line spells it, capitals included.
    QCOMPARE(final,
             Text("A Abandoned ~ " + host + " redirected to http://" + plain_->hostPort().toStdString() +
                  ", which is refused: a request over https follows redirects over https only"));
    QCOMPARE(log.size(), 1);
    QVERIFY(!QFile::exists(QStringLiteral("Files/a.zip")));
  }

  // The proxy variables libcurl reads: `variable` names tinyproxy, and
  // `noProxy` is no_proxy; `proxied` whether the request went through it.
  void proxyFromTheEnvironment_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("proxied");
    QTest::newRow("http_proxy") << "http_proxy" << false << "" << true;
    QTest::newRow("ALL_PROXY") << "ALL_PROXY" << false << "" << true;
    QTest::newRow("https_proxy: a tunnel to the TLS server") << "https_proxy" << true << "" << true;
    QTest::newRow("HTTPS_PROXY: a tunnel to the TLS server") << "HTTPS_PROXY" << true << "" << true;
    QTest::newRow("no_proxy names the server: direct") << "http_proxy" << false << "127.0.0.1" << false;
  }

  void proxyFromTheEnvironment() {
    if (!proxyMissing_.isEmpty()) QSKIP(qPrintable(proxyMissing_));
    QFETCH(QString, variable);
    QFETCH(bool, https);
    QFETCH(QString, noProxy);
    QFETCH(bool, proxied);
    if (https && !nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    // init has removed all the proxy variables, so this is the only one that can name a proxy.
    SetEnvironment(variable.toLatin1().constData(), "http://127.0.0.1:" + std::to_string(proxyPort_));
    SetEnvironment("no_proxy", noProxy.toStdString());
    // Counted in bytes, unlike the request counts, so that mid() below yields just the text that
    // tinyproxy adds during this row.
    const qsizetype proxyLogBefore = ReadFile(PeerPath("tinyproxy.log")).size();
    const qsizetype plainBefore = plain_->requests().size();
    const std::string host = https ? TlsHost() : "http://" + plain_->hostPort().toStdString();
    JobRun run({host});
    run.AddItem("a.zip");
    tHtpMode& job = run.Create();
    job.CaFile = PeerPath(QStringLiteral("ca.pem")).toStdString();
    job.Start();
    QVERIFY(run.WaitGone());
    QCOMPARE(FinalReport(run), std::string("N Normal"));
    // The proxy that a failure's cause names is the one libcurl took.
    QCOMPARE(ProxyInUse(host + "/lumnap/upgrade/prod/a.zip"),
             proxied ? "http://127.0.0.1:" + std::to_string(proxyPort_) : std::string());
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(70000, 40));
    const QByteArray proxyLog = ReadFile(PeerPath("tinyproxy.log")).mid(proxyLogBefore);
    // Inside a tunnel the proxy sees the target's host and port but neither the path nor the
    // headers, so the CONNECT line is all there is to check and the row ends here.
    if (https) {
      QVERIFY2(proxyLog.contains("CONNECT 127.0.0.1:" + QByteArray::number(tlsPorts_.at("server"))),
               proxyLog.constData());
      return;
    }
    // The plain server gets one request whether or not it came through the proxy; the two checks
    // below tell the ways apart.
    QCOMPARE(plain_->requests().size(), plainBefore + 1);
    // tinyproxy adds a Via header to what it forwards, and a direct request has none.
    QCOMPARE(plain_->requests().back().header("Via").contains("tinyproxy"), proxied);
    QCOMPARE(proxyLog.contains("GET http://" + plain_->hostPort() + "/lumnap/upgrade/prod/a.zip"), proxied);
  }

  // Each request asks to keep its connection, and the next one goes over it
  // while the server keeps it open; a server that closes it (after some
  // answers, at once, or while it waits idle) is met with a new connection,
  // and every request still arrives. `connections` is the server's count of
  // connections for three requests, `pauseMs` the wait between them.
  void connectionsAreKeptWhileTheServerKeepsThem_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("connections");
    QTest::newRow("kept") << "keeps" << 0 << 1;
    // Requests one and two share the first connection, and the third needs another, which makes
    // two.
    QTest::newRow("closed after two answers") << "after two" << 0 << 2;
    QTest::newRow("closed after each answer") << "never" << 0 << 3;
    // The pause of 1500 ms outlasts the server's limit of one second, so each of the three
    // requests finds the previous connection closed.
    QTest::newRow("closed while idle between requests") << "idle 1 s" << 1500 << 3;
  }

  void connectionsAreKeptWhileTheServerKeepsThem() {
    if (!nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    QFETCH(QString, server);
    QFETCH(int, pauseMs);
    QFETCH(int, connections);
    const quint16 port = keepPorts_.at(server);
    const qsizetype logBefore = ConnectionsLog(port).size();
    // One client makes all three requests; a new one for each would have no earlier connection to
    // use again.
    THttpCli client;
    const std::vector<std::string> paths{"Catalog.csv", "a.zip", "Catalog.csv"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // qWait keeps the event loop running, so socket events such as the server's close can be
      // handled during the pause.
      if (i > 0) QTest::qWait(pauseMs);
      QTemporaryFile file;
      QVERIFY(file.open());
      client.URL = "127.0.0.1:" + std::to_string(port) + "/lumnap/upgrade/prod/" + paths[i];
      client.SetRcvdStream(&file);
      QEventLoop loop;
      // Stays empty until the request is done, so running into the 20-second limit fails the
      // comparison with 0 instead of passing as success.
      std::optional<int> error;
      // Set anew in each round, because the callback refers to this round's error and loop, which
      // are gone when the round ends.
      client.OnRequestDone = [&](THttpRequest, std::uint16_t code) {
        error = code;
        loop.quit();
      };
      QTimer::singleShot(20000, &loop, &QEventLoop::quit);
      client.GetASync();
      loop.exec();
      QCOMPARE(error, std::optional<int>(0));
      QCOMPARE(client.Status(), 200);
      // The file is read back by name through another handle, which sees only what has left this
      // one's buffer.
      QVERIFY(file.flush());
      const QString served = QString::fromStdString("site/lumnap/upgrade/prod/" + paths[i]);
      QCOMPARE(ReadFile(file.fileName()), ReadFile(PeerPath(served)));
    }
    // nginx writes a request's line after it has sent the answer.
    QTRY_COMPARE(ConnectionsLog(port).size(), logBefore + 3);
    const QStringList log = ConnectionsLog(port).mid(logBefore);
    QStringList numbers;
    for (const QString& line : log) {
      QCOMPARE(line.section(u' ', 1, 1), QStringLiteral("keep-alive"));
      // Collects each connection number once: requests logged on connections 7, 7 and 9 give two
      // numbers, as the row "closed after two answers" expects.
      if (!numbers.contains(line.section(u' ', 0, 0))) numbers << line.section(u' ', 0, 0);
    }
    QCOMPARE(numbers.size(), connections);
  }

  // The archives of a job, one request after another, share one connection.
  void aJobFetchesItsItemsOverOneConnection() {
    if (!nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    const quint16 port = keepPorts_.at(QStringLiteral("keeps"));
    const qsizetype logBefore = ConnectionsLog(port).size();
    // nginx reads files at the time of the request, so one added while it runs is served without a
    // restart.
    WriteFile(PeerPath("site/lumnap/upgrade/prod/b.zip"), Pattern(300000, 42));
    JobRun run({"127.0.0.1:" + std::to_string(port) + ",user,secret"});
    run.AddItem("Catalog.csv");
    run.AddItem("a.zip");
    run.AddItem("b.zip");
    run.Create().Start();
    QVERIFY(run.WaitGone());
    QCOMPARE(FinalReport(run), std::string("N Normal"));
    QCOMPARE(ReadFile(QStringLiteral("Files/a.zip")), Pattern(70000, 40));
    QCOMPARE(ReadFile(QStringLiteral("Files/b.zip")), Pattern(300000, 42));
    QTRY_COMPARE(ConnectionsLog(port).size(), logBefore + 3);
    const QStringList log = ConnectionsLog(port).mid(logBefore);
    // Each request must bear the number of the first, which means that none of the three opened a
    // connection of its own.
    for (const QString& line : log) QCOMPARE(line.section(u' ', 0, 0), log.front().section(u' ', 0, 0));
  }

  // Over loopback a socket stays readable for as long as the server sends,
  // and libcurl would go on receiving within one turn of the event loop
  // (tens of MiB, a stall of the window); the client takes a bounded share
  // per turn and still writes the whole body.
  void largeBodyIsTakenInBoundedTurns() {
    if (!nginxMissing_.isEmpty()) QSKIP(qPrintable(nginxMissing_));
    // 48 << 20 is 50331648 bytes, or 48 MiB, far more than the 3 MiB allowed per turn, so a client
    // that drained the socket in one go would clearly exceed the limit.
    const QByteArray body = Pattern(48 << 20, 41);
    WriteFile(PeerPath("site/lumnap/upgrade/prod/big.bin"), body);
    QTemporaryFile file;
    QVERIFY(file.open());
    THttpCli client;
    client.URL = "127.0.0.1:" + std::to_string(nginxPlainPort_) + "/lumnap/upgrade/prod/big.bin";
    client.SetRcvdStream(&file);
    QEventLoop loop;
    std::optional<int> error;
    client.OnRequestDone = [&](THttpRequest, std::uint16_t code) {
      error = code;
      loop.quit();
    };
    // Counts the bytes delivered since the ticker last fired; most keeps the highest such count.
    qint64 sinceTick = 0;
    qint64 most = 0;
    client.OnDocData = [&](const char*, std::size_t length) {
      sinceTick += static_cast<qint64>(length);
      most = std::max(most, sinceTick);
    };
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { sinceTick = 0; });
    // An interval of 0 makes the timer fire on each pass of the event loop, so the counter
    // restarts with every turn. Data arriving without a pass in between adds up.
    ticker.start(0);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    client.GetASync();
    loop.exec();
    QCOMPARE(error, std::optional<int>(0));
    QVERIFY2(most <= 3 << 20, qPrintable(QString::number(most) + " bytes in one turn"));
    QCOMPARE(ReadFile(file.fileName()), body);
  }
};

// The tests need an event loop but no window, so a core application is enough and no display is
// required.
QTEST_GUILESS_MAIN(TestRealPeers)
#include "test_real_peers.moc"
