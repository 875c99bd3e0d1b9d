// Real programs the tests run against (Debian's nginx, tinyproxy): found on
// the PATH or in the system's sbin folders, run in the foreground on a free
// port of 127.0.0.1 for as long as their owner lives.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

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
