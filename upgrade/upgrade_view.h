// What the upgrade controller may do to the window that shows its progress.
#pragma once

#include <string>

class tUpgradeView {
 public:
  virtual ~tUpgradeView() = default;
  /// Sets the whole text of status panel 0 or 1 ("" clears it).
  virtual void SetStatusText(int panel, const std::string& text) = 0;
  /// Appends a line to the message list and empties both status panels.
  virtual void AddMessage(const std::string& text) = 0;
  /// Shows a modal message with one OK button and waits until it is closed.
  virtual void ShowModalMessage(const std::string& text) = 0;
};
