#include "app/stop_signals.h"

#include <windows.h>

#include <QMetaObject>
#include <utility>

namespace {

StopSignals* Instance = nullptr;
// Set when the object goes: a console that is closing waits for it, since
// Windows ends the process as soon as the handler returns.
HANDLE Finished = nullptr;

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    default:
      return "shut-down";
  }
}

}  // namespace

struct StopSignals::Watch {
  static void Deliver(StopSignals& to, const std::string& name) {
    if (to.onStop_) to.onStop_(name);
  }
};

// Called on a thread of its own: hands the request to the event loop.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  StopSignals* instance = Instance;
  if (instance == nullptr) return FALSE;
  const std::string name = EventName(event);
  QMetaObject::invokeMethod(
      instance, [instance, name] { StopSignals::Watch::Deliver(*instance, name); }, Qt::QueuedConnection);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(Finished, INFINITE);
  return TRUE;
}

StopSignals::StopSignals(std::function<void(const std::string& name)> onStop)
    : onStop_(std::move(onStop)), watching_(std::make_unique<Watch>()) {
  // One event for the program's life: a closing console's handler may still
  // wait on it while the program ends.
  if (Finished == nullptr) Finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(Finished);
  Instance = this;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  Instance = nullptr;
  SetEvent(Finished);
}
