// tarvik-cli as a test runs it: a separate process whose settings file is
// `root`/tarvik.conf and whose working folder is `root`/work, with no
// registry file named by the environment of the test.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <filesystem>

inline void PrepareCliProcess(QProcess& process, const std::filesystem::path& root,
                              const QStringList& unset = {}) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& name : unset) environment.remove(name);
  environment.insert(QStringLiteral("TARVIK_SETTINGS"),
                     QString::fromStdString((root / "tarvik.conf").string()));
  environment.remove(QStringLiteral("TARVIK_REGISTRY"));
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(QString::fromStdString((root / "work").string()));
}

/// How a run of tarvik-cli ended: its exit status (-1 when it crashed or
/// hung), the lines of its standard output and its standard error.
struct CliOutcome {
  int exitCode = -1;
  QStringList lines;
  QByteArray errors;
};

/// Waits at most `timeoutMs` for `process` while this event loop serves its
/// requests (the update server runs in the test's own thread); a process
/// still running then is killed.
inline CliOutcome FinishCliProcess(QProcess& process, int timeoutMs) {
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  timeout.start(timeoutMs);
  if (process.state() != QProcess::NotRunning) loop.exec();
  CliOutcome outcome;
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished();
    return outcome;
  }
  outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // A Windows console program ends its lines with CR LF.
  outcome.lines =
      QString::fromLocal8Bit(process.readAllStandardOutput()).remove(u'\r').split(u'\n', Qt::SkipEmptyParts);
  outcome.errors = process.readAllStandardError();
  return outcome;
}
