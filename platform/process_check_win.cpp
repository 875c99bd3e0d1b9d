// The running-program check over the Toolhelp process snapshot of kernel32.
#include "platform/process_check.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>

namespace {

using CreateSnapshotFunction = HANDLE(WINAPI*)(DWORD flags, DWORD processId);
// The single-byte entry record, whatever UNICODE selects for PROCESSENTRY32.
using ProcessEntry = tagPROCESSENTRY32;
using WalkFunction = BOOL(WINAPI*)(HANDLE snapshot, ProcessEntry* entry);

// The Toolhelp entry points, looked up by name in kernel32.dll once and
// reused; any of them is null when kernel32 does not offer it.
struct Toolhelp {
  CreateSnapshotFunction createSnapshot = nullptr;
  WalkFunction first = nullptr;
  WalkFunction next = nullptr;
};

template <class Function>
Function Lookup(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through the generic function pointer type, which converts to and from
  // every other function pointer type without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Toolhelp& ToolhelpFunctions() {
  static const Toolhelp toolhelp = [] {
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    return Toolhelp{Lookup<CreateSnapshotFunction>(kernel32, "CreateToolhelp32Snapshot"),
                    Lookup<WalkFunction>(kernel32, "Process32First"),
                    Lookup<WalkFunction>(kernel32, "Process32Next")};
  }();
  return toolhelp;
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Snapshot = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace

bool WalkRunningExecutables(const std::function<bool(std::string_view executable)>& visit) {
  const Toolhelp& toolhelp = ToolhelpFunctions();
  if (toolhelp.createSnapshot == nullptr || toolhelp.first == nullptr || toolhelp.next == nullptr)
    return false;
  const HANDLE taken = toolhelp.createSnapshot(TH32CS_SNAPPROCESS, 0);
  if (taken == nullptr || taken == INVALID_HANDLE_VALUE) return false;
  const Snapshot snapshot(taken);

  ProcessEntry entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL fetched = toolhelp.first(snapshot.get(), &entry); fetched;
       fetched = toolhelp.next(snapshot.get(), &entry)) {
    // szExeFile holds at most MAX_PATH characters; its zero is not trusted.
    const std::string_view executable(entry.szExeFile, strnlen(entry.szExeFile, sizeof(entry.szExeFile)));
    if (visit(executable)) return true;
  }
  return false;
}
