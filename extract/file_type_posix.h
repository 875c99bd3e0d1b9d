// The kind of a file as std::filesystem names it, from the mode a POSIX
// stat gives: for the files that look at a file through its descriptor.
// POSIX only.
#pragma once

#include <sys/stat.h>

#include <filesystem>

inline std::filesystem::file_type FileTypeOfMode(mode_t mode) {
  namespace fs = std::filesystem;
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}
