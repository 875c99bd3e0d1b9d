// A program that runs under a chosen file name while a test needs it, for
// the running-program check: a copy of the test's waiting program
// (TARVIK_SLEEPER, a path relative to the test program's folder or absolute).
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <filesystem>

class BusyProgram {
 public:
  /// Copies the waiting program to `program` (its folders made) and starts it.
  explicit BusyProgram(const std::filesystem::path& program) {
    std::filesystem::create_directories(program.parent_path());
    const QString sleeper =
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(TARVIK_SLEEPER));
    std::filesystem::copy_file(sleeper.toStdString(), program);
    process_.start(QString::fromStdString(program.string()), {QStringLiteral("30")});
    started_ = process_.waitForStarted();
  }
  /// Ends the program.
  ~BusyProgram() { Stop(); }
  BusyProgram(const BusyProgram&) = delete;
  BusyProgram& operator=(const BusyProgram&) = delete;

  bool Started() const { return started_; }
  void Stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished();
  }

 private:
  QProcess process_;
  bool started_ = false;
};
