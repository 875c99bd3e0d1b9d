#include "signing/accepted_catalogs.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/text_file.h"

namespace {

using Times = std::map<std::string, std::int64_t>;

Times ReadTimes(const std::string& path) {
  Times times;
  std::error_code status;
  if (!std::filesystem::exists(path, status)) return times;
  for (const std::string& line : ReadTextLines(path)) {
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos || blank == 0) continue;
    std::int64_t timestamp = 0;
    const char* first = line.data() + blank + 1;
    const char* last = line.data() + line.size();
    const auto [end, error] = std::from_chars(first, last, timestamp);
    if (error != std::errc() || end != last || first == last) continue;
    times[line.substr(0, blank)] = timestamp;
  }
  return times;
}

}  // namespace

std::optional<std::int64_t> AcceptedCatalogTime(const std::string& path, const std::string& product) {
  const Times times = ReadTimes(path);
  const auto found = times.find(product);
  if (found == times.end()) return std::nullopt;
  return found->second;
}

void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp) {
  Times times = ReadTimes(path);
  times[product] = timestamp;
  const std::string temporary = path + ".new";
  const auto failed = [&path](const std::string& reason) {
    throw std::runtime_error("Cannot record the accepted catalog in \"" + path + "\": " + reason);
  };
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) failed("cannot create \"" + temporary + "\"");
    std::error_code status;
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, status);
    if (status) failed(status.message());
    for (const auto& [name, time] : times) file << name << ' ' << time << '\n';
    file.flush();
    if (!file) failed("cannot write \"" + temporary + "\"");
  }
  std::error_code status;
  std::filesystem::rename(temporary, path, status);
  if (status) {
    const std::string reason = status.message();
    std::filesystem::remove(temporary, status);
    failed(reason);
  }
}
