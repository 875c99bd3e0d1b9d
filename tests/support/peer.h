// Real programs the tests run against (Debian's nginx, tinyproxy): found on
// the PATH or in the system's sbin folders, run in the foreground on a free
// port of 127.0.0.1 for as long as their owner lives.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

/// The program's path, or empty when it is not installed.
inline QString Program(const QString& name) {
  QString found = QStandardPaths::findExecutable(name);
  if (found.isEmpty())
    found = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/local/sbin")});
  return found;
}

/// A port of 127.0.0.1 that nothing listens on right now.
inline quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// A program run in the foreground for as long as its owner lives; its
// output goes to the file `log`.
class Peer {
 public:
  Peer(const QString& program, const QStringList& arguments, const QString& log) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(log, QIODevice::Append);
    process_.start(program, arguments);
  }
  ~Peer() {
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // True once the peer accepts connections on `port` (at most 10 s).
  bool WaitListening(quint16 port) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000 && process_.state() != QProcess::NotRunning) {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, port);
      if (socket.waitForConnected(200)) return true;
      QTest::qWait(50);
    }
    return false;
  }

 private:
  QProcess process_;
};

// Debian's nginx serving the folder `site` over plain http, its config and
// logs in `folder`; every request is logged as "URI STATUS", one line each,
// so that a test can tell which files a client fetched.
class NginxSite {
 public:
  NginxSite(const QString& folder, const QString& site) : folder_(folder), port_(FreePort()) {
    const QByteArray dir = folder.toUtf8();
    QByteArray config = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\n";
    config += "error_log " + dir + "/error.log info;\nevents { worker_connections 64; }\nhttp {\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      config += QByteArray(temp) + "_temp_path " + dir + "/" + temp + ";\n";
    config += "log_format requests '$request_uri $status';\naccess_log " + dir + "/access.log requests;\n";
    config +=
        "server { listen 127.0.0.1:" + QByteArray::number(port_) + "; root " + site.toUtf8() + "; }\n}\n";
    QFile file(Path("nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) return;
    file.close();
    peer_ = std::make_unique<Peer>(Program(QStringLiteral("nginx")),
                                   QStringList{QStringLiteral("-p"), folder + u'/', QStringLiteral("-e"),
                                               Path("error.log"), QStringLiteral("-c"), Path("nginx.conf")},
                                   Path("output.log"));
  }

  /// Whether nginx is installed.
  static bool Installed() { return !Program(QStringLiteral("nginx")).isEmpty(); }

  /// True once nginx accepts connections (at most 10 s).
  bool WaitListening() { return peer_ && peer_->WaitListening(port_); }

  quint16 Port() const { return port_; }

  /// The requests logged so far, oldest first.
  QStringList AccessLog() const {
    QFile log(Path("access.log"));
    if (!log.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

 private:
  QString Path(const char* name) const { return QDir(folder_).filePath(QString::fromUtf8(name)); }

  QString folder_;
  quint16 port_;
  std::unique_ptr<Peer> peer_;
};
