// libFuzzer target: the registry export file that stands in for the
// registry. Any bytes give keys or a std::runtime_error naming the file and
// a line; the keys and value names it gives are upper-cased in "a" to "z",
// as the look-ups expect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/registry_file.h"

namespace {

constexpr char kFileName[] = "fuzz.reg";

bool HasLowerCase(std::string_view name) {
  return name.find_first_of("abcdefghijklmnopqrstuvwxyz") != name.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RegistryKeys keys;
  try {
    keys = ParseRegistryFile(bytes, kFileName);
  } catch (const std::runtime_error& error) {
    if (!std::string_view(error.what()).starts_with("Registry file \"fuzz.reg\", line ")) std::abort();
    return 0;
  }
  for (const auto& [key, values] : keys) {
    if (key.empty() || HasLowerCase(key)) std::abort();
    for (const auto& [name, value] : values) {
      if (HasLowerCase(name)) std::abort();
      if (value.kind == RegistryValue::Kind::Other && !value.Text.empty()) std::abort();
    }
  }
  return 0;
}
