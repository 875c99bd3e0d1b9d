#include "settings/settings.h"

#include <sys/stat.h>

bool IsPrivateToOwner(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
