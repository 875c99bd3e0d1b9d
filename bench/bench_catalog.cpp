// Cost of the catalog phase: reading the FileVersion of installed PE files,
// and selecting over a large catalog. Each figure is measured at three sizes
// so that linear growth shows as a constant cost per item; the best of three
// runs counts. Baseline: reading the same files whole, as `cat` would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/version_info.h"
#include "tests/support/pe_writer.h"
#include "tests/support/temp_folder.h"
#include "upgrade/catalog.h"

namespace {

constexpr std::size_t kFiles = 10000;
constexpr std::size_t kLines = 100000;

double BestMilliseconds(const std::function<void()>& run) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

std::string FileName(std::size_t i) { return "File" + std::to_string(i) + ".exe"; }

// Times `work(n)` at a quarter, half and all of `full` items and prints the
// cost per item; returns the full-size time.
double Measure(const char* what, std::size_t full, const std::function<void(std::size_t)>& work) {
  double first = 0;
  double last = 0;
  for (const std::size_t n : {full / 4, full / 2, full}) {
    last = BestMilliseconds([&] { work(n); });
    if (first == 0) first = last;
    std::printf("%-34s %7zu items %9.2f ms %8.3f us/item\n", what, n, last,
                last * 1000 / static_cast<double>(n));
  }
  std::printf("%-34s growth x%.2f for x4 items\n\n", what, last / first);
  return last;
}

}  // namespace

int main() {
  TempFolder folder;
  const std::string install = folder.Prefix();
  std::filesystem::create_directories(folder.Path() / "Bin");
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string version = "1.0." + std::to_string(i % 100) + "." + std::to_string(i);
    WriteBytes(install + "Bin/" + FileName(i), PeWithFileVersion(Utf8ToUtf16(version), i % 2 == 0));
  }
  std::printf("%zu PE files of %zu bytes in %s\n\n", kFiles,
              static_cast<std::size_t>(std::filesystem::file_size(install + "Bin/" + FileName(0))),
              install.c_str());

  std::size_t sink = 0;
  const double versions = Measure("GetFileVersionString", kFiles, [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sink += GetFileVersionString(install + "Bin\\" + FileName(i)).size();
  });
  const double whole = Measure("baseline: read each file whole", kFiles, [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::ifstream file(install + "Bin/" + FileName(i), std::ios::binary);
      sink += std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()).size();
    }
  });
  std::printf("version read / whole read: %.2f\n\n", versions / whole);

  // Every tenth line has no version (always fetched); the others name one
  // of the installed files, half of them with a newer version.
  std::vector<std::string> catalog{"Sample.exe,catalog"};
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::size_t file = i % kFiles;
    const std::string version =
        i % 10 == 0 ? "" : "1.0." + std::to_string(file % 100) + "." + std::to_string(file + (i % 2));
    catalog.push_back(FileName(file) + "," + version + ",Bin\\,a" + std::to_string(i) + ".zip,File");
  }
  std::size_t selected = 0;
  Measure("selection over catalog lines", kLines, [&](std::size_t n) {
    selected = 0;
    if (!CatalogBelongsTo(catalog, "Sample.exe")) return;
    for (std::size_t i = 1; i <= n; ++i)
      selected += IsLineSelected(SplitCatalogLine(catalog[i]), install) ? 1 : 0;
  });
  std::printf("selected %zu of %zu lines\n\n", selected, kLines);
  Measure("split + VersionKey only", kLines, [&](std::size_t n) {
    for (std::size_t i = 1; i <= n; ++i) sink += VersionKey(SplitCatalogLine(catalog[i]).Version).size();
  });
  return sink == 0 ? 1 : 0;
}
