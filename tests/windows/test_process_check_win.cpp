// IsProcessRunning over the Toolhelp snapshot: a child started here under a
// chosen file name is found, letter case aside, and gone once it has ended.
#include <windows.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/process_check.h"
#include "tests/windows/win_test_support.h"

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The idle helper copied to `folder` as `fileName` and started from there;
// ended and waited for when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& folder, const std::string& fileName) {
    const std::string program = folder + fileName;
    if (!CopyFileA((ProgramFolder() + "tarvik_idle_child.exe").c_str(), program.c_str(), FALSE)) return;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    std::string commandLine = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &started)) {
      return;
    }
    CloseHandle(started.hThread);
    process_.reset(started.hProcess);
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  void End() {
    if (!process_) return;
    TerminateProcess(process_.get(), 0);
    WaitForSingleObject(process_.get(), 10000);
    process_.reset();
  }

 private:
  Handle process_;
};

TEST(ProcessCheckWin, FindsAChildByItsFileNameLetterCaseAside) {
  const TemporaryFolder folder;
  ChildProcess child(folder.path(), "Tarvik Probe.exe");
  ASSERT_TRUE(child.started());

  for (const char* name : {"Tarvik Probe.exe", "TARVIK PROBE.EXE", "tarvik probe.exe"}) {
    EXPECT_TRUE(IsProcessRunning(name)) << name;
  }
  // Only the file name is compared, and exactly: no folder, no trimming, no
  // prefix. Libraries are loaded into processes but are not processes.
  const std::string withFolder = folder.path() + "Tarvik Probe.exe";
  for (const std::string& name : {withFolder, std::string("Tarvik Probe"), std::string("Tarvik Probe.exe "),
                                  std::string("kernel32.dll"), std::string("ntdll.dll"), std::string("")}) {
    EXPECT_FALSE(IsProcessRunning(name)) << name;
  }

  child.End();
  EXPECT_FALSE(IsProcessRunning("Tarvik Probe.exe"));
}

TEST(ProcessCheckWin, FindsItself) {
  const std::string folder = ProgramFolder();
  char path[MAX_PATH + 1] = {};
  ASSERT_NE(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  EXPECT_TRUE(IsProcessRunning(std::string(path).substr(folder.size())));
}

}  // namespace
