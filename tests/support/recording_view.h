// The upgrade controller's view for tests, without widgets: every call, in
// order, as a line of text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "upgrade/upgrade_view.h"

/// Records "panel: " + each non-empty text of status panel 0, "message: " +
/// each message, "box: " + each modal message and "end" when the run ends;
/// `OnText` lets a test act at a line.
class RecordingView : public UpgradeView {
 public:
  void SetStatusText(int panel, const std::string& text, TextKind /*kind*/ = TextKind::Progress) override {
    if (panel == 0 && !text.empty()) Record("panel: " + text);
  }
  void AddMessage(const std::string& text, TextKind /*kind*/ = TextKind::Progress) override {
    Record("message: " + text);
  }
  void ShowModalMessage(const std::string& text) override { Record("box: " + text); }
  void ShowWarningMessage(const std::string& text) override { Record("warning: " + text); }
  void RunEnded(RunEnd end) override {
    Record("end");
    End = end;
  }
  void Record(const std::string& line) {
    Lines.push_back(line);
    if (OnText) OnText(line);
  }
  /// The recorded lines that begin with `prefix` ("message: "), without it.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const std::string& line : Lines) {
      if (line.starts_with(prefix)) texts.push_back(line.substr(prefix.size()));
    }
    return texts;
  }

  std::vector<std::string> Lines;
  std::optional<RunEnd> End;
  std::function<void(const std::string& line)> OnText;
};
