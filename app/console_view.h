// The upgrade run's view on a console: panel 0 changes and the message list
// as lines on standard output (with the journal's priorities under systemd),
// a transfer progress line on a terminal, or one JSON object per event for
// tools.
#pragma once

#include <QElapsedTimer>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "upgrade/upgrade_view.h"

struct ConsoleOptions {
  bool Json = false;        ///< one JSON object per line instead of text
  bool AssumeYes = false;   ///< never wait at the running-program message
  bool Progress = false;    ///< show the updating progress line (a terminal)
  bool CanAsk = false;      ///< standard input is a terminal that can answer
  bool Verbose = false;     ///< also the causes behind the fixed texts (always in JSON)
  bool JournalOut = false;  ///< standard output is the journal: lines carry a priority
  bool JournalErr = false;  ///< standard error is the journal
};

class ConsoleView : public UpgradeView {
 public:
  /// Writes to `out`; asks on `in` when the options allow it.
  ConsoleView(ConsoleOptions options, std::FILE* out, std::FILE* in);

  /// Panel 0 as a line: a failure with the journal's priority error, else info.
  void SetStatusText(int panel, const std::string& text, TextKind kind = TextKind::Progress) override;
  /// A line: a failure with the journal's priority warning, else notice.
  void AddMessage(const std::string& text, TextKind kind = TextKind::Progress) override;
  void ShowModalMessage(const std::string& text) override;
  /// Printed as an error (standard error, or a JSON "error" event).
  void ShowWarningMessage(const std::string& text) override;
  void ShowTransferProgress(const std::string& item, std::int64_t have, std::int64_t size) override;
  void RunEnded(RunEnd end) override;
  void ShowLine(LineStage stage, const LineFacts& line) override;
  void ShowCause(const std::string& cause) override;

  /// A run for the product `name` (field 0) begins: its events carry the
  /// name, and End() is empty again. `displayName` heads its lines when
  /// several products run one after another.
  void BeginRun(const std::string& name, const std::string& displayName, bool headed);
  /// The program ends with `status` without a run, or after several: the
  /// JSON "end" event that every run's output ends with.
  void EndWithoutRun(int status, const char* result = "error");

  /// One installed product, for --list.
  void ShowProduct(const std::string& name, const std::string& displayName, const std::string& installFolder);

  /// An error the standard error report would show in a box.
  void ShowError(const std::string& text);

  /// The run was stopped by `signal` (its name) and has been wound up.
  void ShowStopped(const std::string& signal);

  /// How the run ended; nothing while it goes on.
  std::optional<RunEnd> End() const { return end_; }

 private:
  /// `line` with the journal's priority `priority` (3 error to 6 info)
  /// when standard output is the journal.
  void PrintLine(int priority, const std::string& line);
  void ClearProgressLine();
  void Emit(const char* event, std::initializer_list<std::pair<const char*, std::string>> texts,
            std::initializer_list<std::pair<const char*, std::int64_t>> numbers = {});

  ConsoleOptions options_;
  std::FILE* out_;
  std::FILE* in_;
  std::string panel0_;
  bool progressShown_ = false;
  QElapsedTimer sinceProgress_;
  QElapsedTimer sinceItemStart_;
  std::string progressItem_;
  std::optional<RunEnd> end_;
  /// The run's product, and the line its install phase is at.
  std::string product_;
  std::optional<LineFacts> line_;
};
