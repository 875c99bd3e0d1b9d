// libFuzzer target: the settings file. Whatever it holds, reading it gives
// settings or a std::runtime_error that names the file (so the user knows
// which to fix); any other exception, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_file.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment would override what the file says.
  ::unsetenv("TARVIK_REGISTRY");
  ::unsetenv("TARVIK_STATE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("tarvik.conf", data, size);
  Settings settings;
  try {
    settings = LoadSettings(path);
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()).find('"' + path + '"') == std::string::npos) std::abort();
    return 0;
  }
  if (settings.MaxDownload < 1) std::abort();
  if (settings.MaxCatalogAge && *settings.MaxCatalogAge < 1) std::abort();
  if (settings.ServerLines.size() > size / 7) std::abort();  // "server=" at the least per line
  return 0;
}
