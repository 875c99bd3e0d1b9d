// Benchmark helper for archive extraction: makes the test trees, and runs
// one extraction so that scripts/bench/extract can time it and measure its
// memory against other tools.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time_zone.h"
#include "extract/zips.h"

namespace fs = std::filesystem;

namespace {

// A small fast generator, so that the tree is the same on every machine.
class Random {
 public:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
};

// Text of words from a fixed vocabulary: it deflates to about a third, as
// program files and their data do.
void AppendText(Random& random, const std::vector<std::string>& words, std::size_t size, std::string& out) {
  const std::size_t end = out.size() + size;
  while (out.size() < end) {
    out += words[random.Below(words.size())];
    out += random.Below(12) == 0 ? '\n' : ' ';
  }
  out.resize(end);
}

void AppendNoise(Random& random, std::size_t size, std::string& out) {
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(random.Next() >> 56);
}

void Write(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `smallFiles` small files in nested folders, and one large file of
// `largeMebibytes` of text, noise (which deflate stores) and runs of zeros.
int MakeTree(const fs::path& root, std::size_t smallFiles, std::size_t largeMebibytes) {
  Random random;
  std::vector<std::string> words(4096);
  for (std::string& word : words) {
    const std::size_t length = 3 + random.Below(8);
    for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + random.Below(26));
  }
  std::string data;
  for (std::size_t i = 0; i < smallFiles; ++i) {
    const fs::path folder = root / ("module" + std::to_string(i % 40)) / ("part" + std::to_string(i % 300));
    fs::create_directories(folder);
    data.clear();
    AppendText(random, words, 1024 + random.Below(30 * 1024), data);
    Write(folder / ("file" + std::to_string(i) + ".dat"), data);
  }
  data.clear();
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t chunk = 0; chunk < largeMebibytes; ++chunk) {
    switch (chunk % 4) {
      case 0:
      case 1:
        AppendText(random, words, kChunk, data);
        break;
      case 2:
        AppendNoise(random, kChunk, data);
        break;
      default:
        data.append(kChunk, '\0');
    }
  }
  Write(root / "Large Program.bin", data);
  return 0;
}

// `count` small files, a hundred to a folder, for the memory of the plan:
// the size of what is kept per entry shows, not the data.
int MakeManyTree(const fs::path& root, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path folder =
        root / ("group" + std::to_string(i / 10000)) / ("folder" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    Write(folder / ("entry" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  return 0;
}

int Extract(const char* archive, const char* destination) {
  const auto start = std::chrono::steady_clock::now();
  const bool extracted = ExtractArchive(archive, destination, "");
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "ExtractArchive: %s in %.3f s\n", extracted ? "extracted" : "FAILED", seconds.count());
  return extracted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ReadLocalTimeZoneOnce();  // as the programs do
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 5) return MakeTree(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (command == "make-many" && argc == 4) return MakeManyTree(argv[2], std::stoul(argv[3]));
  if (command == "extract" && argc == 4) return Extract(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: bench_extract make FOLDER SMALL_FILES LARGE_MIB | make-many FOLDER COUNT | extract "
               "ARCHIVE DESTINATION\n");
  return 2;
}
