// tarvik-cli as a test runs it: a separate process whose settings file is
// `root`/tarvik.conf and whose working folder is `root`/work, with no
// registry file named by the environment of the test.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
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
