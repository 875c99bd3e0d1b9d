// App Paths read from the Windows registry itself.
#include "platform/app_paths.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr char kAppPathsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The bytes of the "Path" value and its type, or nothing when the value is
// missing or cannot be read. The value may grow between the size query and
// the read, so the read is repeated with the size the registry reports.
bool QueryPath(HKEY key, DWORD& type, std::vector<char>& data) {
  DWORD size = 0;
  LONG status = RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size);
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    data.resize(size);
    DWORD got = size;
    status = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (status == ERROR_SUCCESS) {
      data.resize(got);
      return true;
    }
    size = got;
  }
  return false;
}

}  // namespace

AppPaths::AppPaths(std::string registryFile) : registryFile_(std::move(registryFile)) {}

std::string AppPaths::GetAppPath(const std::string& name) const {
  // 64-bit installers register in the 64-bit view; a product that only a
  // 32-bit installer registered is found in the 32-bit view.
  const std::string keyName = kAppPathsKey + name;
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
          ERROR_SUCCESS &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) !=
          ERROR_SUCCESS)
    return {};
  const Key key(opened);

  DWORD type = REG_NONE;
  std::vector<char> data;
  if (!QueryPath(key.get(), type, data)) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw std::runtime_error("Invalid data type for 'Path'");
  // The registry does not promise a terminating NUL: the text ends at the
  // first NUL or at the end of the stored bytes, whichever comes first.
  const std::string text(data.begin(), data.end());
  return text.substr(0, text.find('\0'));
}

std::string AppPaths::Where() const {
  return "the registry key HKEY_LOCAL_MACHINE\\" + std::string(kAppPathsKey, sizeof kAppPathsKey - 2);
}
