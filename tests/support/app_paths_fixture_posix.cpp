/*
 * Writes the text byte for byte, flushing so that a failed write throws here.
 */
#include "tests/support/app_paths_fixture.h"

#include <fstream>
#include <stdexcept>

void WriteAppPathsRegistry(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  if (!(out << text) || !out.flush()) throw std::runtime_error("cannot write " + file.string());
}
