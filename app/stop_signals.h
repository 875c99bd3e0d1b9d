// The requests from outside to stop the program (a service manager's
// SIGTERM, Ctrl+C, a closed terminal or console, the end of the session),
// delivered on the event loop so that a run can stop at a safe point instead
// of being cut off wherever it is.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class StopSignals : public QObject {
  Q_OBJECT

 public:
  /// From now until destruction each request calls `onStop` with its name
  /// ("SIGTERM", "SIGINT", "SIGHUP"; on Windows "Ctrl+C", "Ctrl+Break",
  /// "console closed", "log-off", "shut-down") from the event loop, and does
  /// not end the program by itself. One object at a time.
  explicit StopSignals(std::function<void(const std::string& name)> onStop);
  /// Gives the requests back to the system's default handling.
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// What watches the system's requests, made per system.
  struct Watch;

 private:
  std::function<void(const std::string& name)> onStop_;
  std::unique_ptr<Watch> watching_;
};
