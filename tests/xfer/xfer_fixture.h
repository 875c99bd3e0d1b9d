// What the transfer tests share: a working folder per test, an update server
// over a served folder, a recorded job run, and report lists made readable.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/update_server.h"
#include "xfer/xfer.h"
#include "xfer/xfer_timings.h"

namespace xfer_test {

inline QByteArray Pattern(qint64 size, unsigned seed) {
  std::mt19937 random(seed);
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

inline void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A temporary working folder (the job writes relative to it) holding the
// served folder "serve/" and an update server on it.
class Site {
 public:
  Site() : previous_(QDir::currentPath()) {
    QDir::setCurrent(root_.path());
    server_ = std::make_unique<UpdateServer>(root_.filePath(QStringLiteral("serve")));
    server_->listen();
  }
  ~Site() { QDir::setCurrent(previous_); }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  UpdateServer& server() { return *server_; }
  std::string host() const { return server_->hostPort().toStdString(); }
  // Puts a file on the server below the base path.
  void Serve(const QString& remotePath, const QByteArray& bytes) {
    WriteFile(root_.filePath(QStringLiteral("serve/") + remotePath), bytes);
  }
  QString path(const QString& relative) const { return root_.filePath(relative); }
  void AddFault(int requestNumber, const Fault& fault) { server_->addFault({fault, requestNumber, {}, -1}); }

 private:
  QTemporaryDir root_;
  QString previous_;
  std::unique_ptr<UpdateServer> server_;
};

// One job as its owner sees it: the lists it lends, the reports it gets.
class JobRun {
 public:
  explicit JobRun(std::vector<std::string> servers) : servers_(std::move(servers)) {}
  // As the owner at program end: a job still alive is freed before its lists.
  ~JobRun() { delete job_; }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  void AddItem(const std::string& name, const std::string& remote = "prod/",
               const std::string& local = "Files\\", std::optional<std::int64_t> maxSize = std::nullopt,
               std::optional<std::chrono::milliseconds> timeLimit = std::nullopt) {
    items_.push_back(std::make_unique<tZipped>(tZipped{name, remote, local, maxSize, timeLimit}));
  }

  // Creates the job as the owner does; `report` false leaves OnReport unassigned.
  tHtpMode& Create(bool report = true) {
    job_ = new tHtpMode(servers_);
    if (report) {
      job_->OnReport = [this](char code, const std::string& text) {
        reports_.push_back(std::string(1, code) + ' ' + text);
        states_.push_back(job_->State());
        if (job_->State().End != JobEnd::Running && OnFinal) OnFinal();
      };
    }
    job_->SetItems("/lumnap/upgrade/", items_);
    return *job_;
  }

  void Start(bool report = true) { Create(report).Start(); }

  // Waits until the job has released itself (an event loop, not QTest's
  // polling waits, which sleep between rounds and slow every request down).
  bool WaitGone(int milliseconds = 20000) {
    if (job_.isNull()) return true;
    QEventLoop loop;
    QObject::connect(job_.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return job_.isNull();
  }

  // Frees the lent items, as an owner may do inside the final report.
  void FreeItems() { items_.clear(); }

  QPointer<tHtpMode>& job() { return job_; }
  const std::vector<std::string>& reports() const { return reports_; }
  // The job's state at each report, beside reports().
  const std::vector<JobState>& states() const { return states_; }
  // Called inside the final report, as the owner's next phase would be.
  std::function<void()> OnFinal;

 private:
  std::vector<std::string> servers_;
  ZippedList items_;
  QPointer<tHtpMode> job_;
  std::vector<std::string> reports_;
  std::vector<JobState> states_;
};

inline bool IsCount(const std::string& report) {
  return report.size() > 2 && report.starts_with("S ") &&
         report.find_first_not_of("0123456789", 2) == std::string::npos;
}

// The reports with each run of byte counts checked to rise and then shown
// by its last count, and each error number checked to be non-zero and shown
// as "E"; what stays is the same for every run of a schedule.
inline QStringList Readable(const std::vector<std::string>& reports) {
  QStringList lines;
  long long last = -1;
  for (const std::string& report : reports) {
    if (IsCount(report)) {
      const long long count = std::stoll(report.substr(2));
      if (count <= last) return {QStringLiteral("counts do not rise: ") + QString::fromStdString(report)};
      if (last >= 0) lines.removeLast();
      last = count;
      lines.append(QString::fromStdString(report));
      continue;
    }
    last = -1;
    QString line = QString::fromStdString(report);
    const QString problem = QStringLiteral("L HTP Problem: ");
    if (line.startsWith(problem)) {
      const qsizetype comma = line.indexOf(u',');
      if (line.mid(problem.size(), comma - problem.size()).toInt() == 0)
        return {QStringLiteral("zero error: ") + line};
      line = problem + u'E' + line.mid(comma);
    }
    lines.append(line);
  }
  return lines;
}

// The three reports of one request for `name` at `url`; `again` adds the
// "Start Receiving" that comes first at each attempt and after each pause.
inline QStringList Request(const std::string& name, const std::string& url, bool again = true) {
  QStringList lines;
  if (again) lines << QStringLiteral("L Start Receiving");
  lines << QString::fromStdString("A Receiving..." + name) << QString::fromStdString("L " + url);
  return lines;
}

inline QStringList Failure(int retry, const std::string& name) {
  return {
      QString::fromStdString("L HTP Problem: E, Tried " + std::to_string(retry) + " times to Get " + name),
      QStringLiteral("A Pausing ") + QString(retry, u'#')};
}

}  // namespace xfer_test
