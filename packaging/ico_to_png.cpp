// Build tool: writes every image of a Windows icon file as the PNG file of
// its size in an icon theme (OUT/<w>x<h>/apps/NAME.png), so the desktop gets
// each size the program's icon holds and the icon file stays the one source.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t Little(const Bytes& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int index = count - 1; index >= 0; --index)
    value = value << 8 | bytes[at + static_cast<std::size_t>(index)];
  return value;
}

std::uint32_t Big32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "ico_to_png: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: ico_to_png ICON.ico OUT-FOLDER NAME");
  const std::string iconPath = argv[1];
  std::ifstream input(iconPath, std::ios::binary);
  if (!input) return Fail("cannot read " + iconPath);
  const Bytes icon((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (icon.size() < 6 || Little(icon, 0, 2) != 0 || Little(icon, 2, 2) != 1) {
    return Fail(iconPath + " is not an icon file");
  }
  const std::size_t count = Little(icon, 4, 2);
  if (count == 0 || icon.size() < 6 + 16 * count) return Fail(iconPath + " has no complete image directory");

  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::set<std::pair<std::uint32_t, std::uint32_t>> written;
  for (std::size_t entry = 0; entry < count; ++entry) {
    const std::size_t at = 6 + 16 * entry;
    const std::size_t size = Little(icon, at + 8, 4);
    const std::size_t offset = Little(icon, at + 12, 4);
    const std::string which = iconPath + " image " + std::to_string(entry + 1);
    if (offset > icon.size() || size > icon.size() - offset) return Fail(which + " lies outside the file");
    // The theme wants PNG files; an image stored as a bitmap would need
    // converting, so the icon must carry each size as PNG (as icon editors
    // offer).
    if (size < 24 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), icon.begin() + offset)) {
      return Fail(which + " is not stored as PNG; save the icon with PNG images");
    }
    // The size comes from the PNG's own header: the directory says 0 for 256.
    const std::uint32_t width = Big32(icon, offset + 16);
    const std::uint32_t height = Big32(icon, offset + 20);
    if (!written.emplace(width, height).second) continue;  // several colour depths of one size
    const std::filesystem::path folder =
        std::filesystem::path(argv[2]) / (std::to_string(width) + "x" + std::to_string(height)) / "apps";
    std::filesystem::create_directories(folder);
    std::ofstream output(folder / (std::string(argv[3]) + ".png"), std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char*>(icon.data() + offset), static_cast<std::streamsize>(size));
    if (!output.flush()) return Fail("cannot write " + (folder / argv[3]).string() + ".png");
  }
  return 0;
}
