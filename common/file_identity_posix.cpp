/*
 * Formats device and inode from a single lstat; both are needed, as inode numbers repeat between
 * file systems.
 */
#include "common/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string FileIdentity(const std::filesystem::path& path, std::string& why) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    why = std::strerror(errno);
    return "";
  }
  return "device " + std::to_string(status.st_dev) + ", inode " + std::to_string(status.st_ino);
}
