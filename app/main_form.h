// The program's one window: the product chooser, Start, the message list and
// the two-panel status bar.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upgrade/upgrade_view.h"
#include "upgrade/upgrader.h"

class AppPaths;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

/// The window's caption.
inline constexpr char kMainFormCaption[] = "Tarvik: Quenbrix Software Upgrader";

class TMainForm : public QWidget, public UpgradeView {
  Q_OBJECT

 public:
  /// `firstArgument` preselects the product whose App Paths name it is;
  /// `settings` go to the upgrade controller.
  TMainForm(const AppPaths& appPaths, Settings settings, std::string firstArgument);
  ~TMainForm() override;

  QPushButton* StartButton;
  QWidget* MainStatusBar;
  QPlainTextEdit* MainMemo;
  QComboBox* MainComboBox;
  std::unique_ptr<tUpgrader> Upgrader;
  std::vector<std::string> ProductLines;

  void AddMessage(const std::string& text, TextKind kind = TextKind::Progress) override;
  void SetStatusText(int panel, const std::string& text, TextKind kind = TextKind::Progress) override;
  void ShowModalMessage(const std::string& text) override;
  void ShowWarningMessage(const std::string& text) override;
  /// A run without its extraction engine ends the program with exit code 1.
  void RunEnded(RunEnd end) override;

  /// The text of status panel 0 or 1, as the controller set it.
  std::string StatusText(int panel) const;

  /// Fills the drop-down list from Products.csv; runs at the first showing.
  void FormActivate();
  /// Empties the message list and hands the chosen product to the controller.
  void StartButtonClick();

 protected:
  void showEvent(QShowEvent* event) override;
  /// Closing ends the program: a run in its install phase stops after the
  /// archive being extracted.
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate(Settings settings);
  void FormDestroy();

  const AppPaths& Paths;
  std::string FirstArgument;
  QLabel* StatusPanels[2];
  bool Activated = false;
};

/// The one main window, from its creation to its destruction.
extern TMainForm* MainForm;
