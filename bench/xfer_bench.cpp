// Fetches one file from an update server with a transfer job, as the archive
// phase of a run does, and prints the time taken and the process's peak
// resident memory before, early in and after the transfer: the body never
// stays in memory. scripts/bench/download runs it against nginx beside curl.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "xfer/xfer.h"

namespace {

// Peak resident set size of this process so far, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: tarvik-xfer-bench HOST:PORT,USER,PASSWORD REMOTE_FOLDER/ ITEM\n"
                 "  fetches /lumnap/upgrade/REMOTE_FOLDER/ITEM into Files/ITEM below the current folder\n");
    return 2;
  }
  const std::vector<std::string> servers{argv[1]};
  const std::string item = argv[3];
  ZippedList items;
  items.push_back(std::make_unique<tZipped>(tZipped{item, argv[2], "Files\\"}));
  const QString local = QStringLiteral("Files/") + QString::fromLocal8Bit(argv[3]);
  QFile::remove(local);

  const long before = PeakRssKiB();
  long early = -1;
  std::string final;
  QElapsedTimer clock;
  clock.start();
  QPointer<tHtpMode> job = new tHtpMode(servers);
  job->OnReport = [&](char code, const std::string& text) {
    const bool count =
        code == ReportCode::Secondary && std::isdigit(static_cast<unsigned char>(text.front()));
    if (count && early < 0 && std::stoll(text) >= (64LL << 20)) early = PeakRssKiB();
    if (job->State().End != JobEnd::Running) {
      final = text;
      QCoreApplication::quit();
    }
  };
  job->SetItems("/lumnap/upgrade/", items);
  job->Start();
  QCoreApplication::exec();
  const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
  const qint64 fetched = QFileInfo(local).size();
  std::printf("final=\"%s\" fetched_bytes=%lld seconds=%.2f mib_per_s=%.1f\n", final.c_str(),
              static_cast<long long>(fetched), seconds, static_cast<double>(fetched) / 1048576.0 / seconds);
  std::printf("peak_rss_kib before=%ld after_64mib=%ld end=%ld\n", before, early, PeakRssKiB());
  delete job;
  return final == "Normal" ? 0 : 1;
}
