// Fetches one large file from the in-process update server with a transfer
// job and prints the time taken and the process's peak resident memory
// before, early in and after the transfer: the body never stays in memory.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/update_server.h"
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

bool MakeFile(const QString& path, qint64 mebibytes) {
  if (QFileInfo(path).size() == mebibytes << 20) return true;
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QByteArray block(1 << 20, Qt::Uninitialized);
  quint32 state = 12345;
  for (qint64 i = 0; i < mebibytes; ++i) {
    for (char& byte : block) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    if (file.write(block) != block.size()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 3) {
    std::fprintf(stderr,
                 "usage: tarvik-xfer-bench WORK_FOLDER SIZE_MIB\n"
                 "  serves WORK_FOLDER/serve/prod/big.bin (made when missing) and fetches it\n"
                 "  into WORK_FOLDER/Files/big.bin\n");
    return 2;
  }
  const QString work = QDir(args[1]).absolutePath();
  const qint64 mebibytes = args[2].toLongLong();
  if (mebibytes <= 0 || !MakeFile(work + QStringLiteral("/serve/prod/big.bin"), mebibytes)) {
    std::fprintf(stderr, "tarvik-xfer-bench: cannot make the test file\n");
    return 1;
  }
  QDir::setCurrent(work);
  QFile::remove(QStringLiteral("Files/big.bin"));

  UpdateServer server(work + QStringLiteral("/serve"));
  if (server.listen() == 0) return 1;
  const std::vector<std::string> servers{server.hostPort().toStdString()};
  tZipList items;
  items.push_back(std::make_unique<tZipped>(tZipped{"big.bin", "prod/", "Files\\"}));

  const long before = PeakRssKiB();
  long early = -1;
  std::string final;
  QElapsedTimer clock;
  clock.start();
  QPointer<tHtpMode> job = new tHtpMode(servers);
  job->OnReport = [&](char code, const std::string& text) {
    const bool count = code == 'S' && std::isdigit(static_cast<unsigned char>(text.front()));
    if (count && early < 0 && std::stoll(text) >= (64LL << 20)) early = PeakRssKiB();
    if (code == 'N' || code == 'T' || text.rfind("Abandoned", 0) == 0) {
      final = text;
      QCoreApplication::quit();
    }
  };
  job->SetItems("/lumnap/upgrade/", items);
  job->Start();
  QCoreApplication::exec();
  const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
  const qint64 fetched = QFileInfo(QStringLiteral("Files/big.bin")).size();
  std::printf("final=\"%s\" size_mib=%lld fetched_bytes=%lld seconds=%.2f mib_per_s=%.1f\n", final.c_str(),
              static_cast<long long>(mebibytes), static_cast<long long>(fetched), seconds,
              static_cast<double>(mebibytes) / seconds);
  std::printf("peak_rss_kib before=%ld after_64mib=%ld end=%ld\n", before, early, PeakRssKiB());
  delete job;
  return final == "Normal" && fetched == mebibytes << 20 ? 0 : 1;
}
