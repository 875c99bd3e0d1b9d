// libFuzzer target: the product list (Products.csv) as the program reads it,
// its lines split as the file's bytes give them, each line's three fields,
// and the walk that offers the installed products (against a fixed registry
// file). A line never holds a line end or a NUL; its fields are the line's
// text between commas, in order, none holding a comma; the products offered
// are installed ones, in line order, each with its own line's fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_file.h"
#include "fuzz/fuzz_file.h"
#include "platform/app_paths.h"
#include "upgrade/product_list.h"

namespace {

constexpr std::size_t kMostLinesWalked = 64;

// Sample.exe and Other.exe installed, a lower-case name, a deeper key and one
// whose "Path" is no string.
const char kRegistry[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Sample.exe]\n"
    "\"Path\"=\"/opt/sample\"\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\other.exe]\n"
    "\"path\"=hex(2):2f,6f,00\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Deep\\A]\n"
    "\"Path\"=\"/deep\"\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Bad.exe]\n"
    "\"Path\"=dword:00000001\n";

void WalkInstalled(const std::vector<std::string>& lines) {
  static const AppPaths appPaths(fuzz::WriteInput(
      "registry.reg", reinterpret_cast<const std::uint8_t*>(kRegistry), sizeof kRegistry - 1));
  std::size_t next = 0;
  try {
    ForEachInstalledProduct(lines, appPaths, [&](const InstalledProduct& product) {
      if (product.Line < next || product.Line >= lines.size() || product.InstallFolder.empty() ||
          product.Product != ProductOfLine(lines[product.Line]))
        std::abort();
      next = product.Line + 1;
    });
  } catch (const std::runtime_error& error) {
    if (std::string_view(error.what()) != "Invalid data type for 'Path'") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitTextLines(bytes);
  std::size_t taken = 0;
  for (const std::string& line : lines) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    taken += line.size() + 1;
    const aUpgradeProduct product = ProductOfLine(line);
    std::string joined;
    for (const std::string& field : product) {
      if (field.find(',') != std::string::npos) std::abort();
      if (&field != &product.front()) joined += ',';
      joined += field;
    }
    // Missing fields are empty: the joined fields begin the line, or the line
    // is them with its trailing commas left out.
    const std::string_view rest = std::string_view(joined).substr(0, line.size());
    if (!line.starts_with(rest)) std::abort();
    if (joined.size() > line.size() && joined.find_first_not_of(',', line.size()) != std::string::npos)
      std::abort();
  }
  if (taken > size + 1) std::abort();
  if (lines.size() <= kMostLinesWalked) WalkInstalled(lines);
  return 0;
}
