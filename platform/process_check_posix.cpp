// The running-program check on Linux: the process list is /proc.
#include "platform/process_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool IsProcessFolderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path of the process's executable; a replaced or deleted executable
// shows as its old path with " (deleted)" after it. Empty when it cannot be
// read (another user's process, a kernel thread, a process that has ended).
std::string ExecutablePath(const fs::path& process) {
  std::error_code error;
  std::string path = fs::read_symlink(process / "exe", error).native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(path).ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// argv[0] of the process, which names the Windows program for a process
// run under a compatibility layer. Empty when it cannot be read.
std::string FirstArgument(const fs::path& process) {
  std::ifstream cmdline(process / "cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');
  return argument;
}

}  // namespace

bool WalkRunningExecutables(const std::function<bool(std::string_view executable)>& visit) {
  const auto visitKnown = [&visit](const std::string& executable) {
    return !executable.empty() && visit(executable);
  };
  std::error_code error;
  // A process that ends during the walk is passed over; the walk goes on.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const fs::path& process = it->path();
    if (!IsProcessFolderName(process.filename().native())) continue;
    if (visitKnown(ExecutablePath(process)) || visitKnown(FirstArgument(process))) return true;
  }
  return false;
}
