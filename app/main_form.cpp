#include "app/main_form.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "app/message_box.h"
#include "app/window_text.h"
#include "common/error_report.h"
#include "common/native_path.h"
#include "common/text_file.h"
#include "platform/app_paths.h"
#include "upgrade/session.h"
#include "workfolder/work_folder.h"

TMainForm* MainForm = nullptr;

namespace {

// A push button that Enter presses while it has the focus, as Space does,
// without becoming the window's default button.
class FocusPressedButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

QLabel* MakeStatusPanel(QWidget* bar, int left, int width) {
  auto* panel = new QLabel(bar);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setGeometry(left, 2, width, 17);
  panel->setTextFormat(Qt::PlainText);
  return panel;
}

}  // namespace

TMainForm::TMainForm(const AppPaths& appPaths, Settings settings, std::string firstArgument)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      Paths(appPaths),
      FirstArgument(std::move(firstArgument)) {
  MainForm = this;
  setWindowTitle(QString::fromUtf8(kMainFormCaption));
  setWindowIcon(QIcon(QStringLiteral(":/tarvik.png")));
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(314, 152);
  move(288, 219);

  StartButton = new FocusPressedButton(QStringLiteral("Start"), this);
  StartButton->setGeometry(8, 8, 75, 25);
  StartButton->setAutoDefault(false);
  StartButton->setDefault(false);

  MainComboBox = new QComboBox(this);
  MainComboBox->setGeometry(96, 8, 209, 21);
  MainComboBox->setEditable(false);
  MainComboBox->setMaxVisibleItems(8);
  // Styles that open a non-editable list as a menu at its full length
  // (Fusion, the default on Linux) ignore the limit unless told not to.
  MainComboBox->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));

  MainMemo = new QPlainTextEdit(this);
  MainMemo->setGeometry(8, 40, 297, 89);
  MainMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  MainMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  MainMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MainMemo->setTabChangesFocus(true);
  QPalette memoPalette = MainMemo->palette();
  memoPalette.setColor(QPalette::Base, Qt::white);
  MainMemo->setPalette(memoPalette);
  MainMemo->setPlainText(
      QStringLiteral("WARNING: All software being upgraded must be\n"
                     "shutdown before clicking the \"Start\" button."));

  MainStatusBar = new QWidget(this);
  MainStatusBar->setGeometry(0, 133, 314, 19);
  StatusPanels[0] = MakeStatusPanel(MainStatusBar, 0, 250);
  StatusPanels[1] = MakeStatusPanel(MainStatusBar, 250, 314 - 250);

  setTabOrder(StartButton, MainMemo);
  setTabOrder(MainMemo, MainComboBox);
  StartButton->setFocus();

  connect(StartButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { StartButtonClick(); }); });
  RunGuarded([&] { FormCreate(std::move(settings)); });
}

TMainForm::~TMainForm() {
  FormDestroy();
  MainForm = nullptr;
}

void TMainForm::FormCreate(Settings settings) {
  Upgrader = std::make_unique<tUpgrader>(*this, Paths, std::move(settings));
  ProductLines.clear();
  CreateWorkFolder();
}

void TMainForm::FormDestroy() {
  ProductLines.clear();
  Upgrader.reset();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (Activated) return;
  Activated = true;
  // Queued, so that the window is on the screen before an error box about
  // the product list appears over it.
  QTimer::singleShot(0, this, [this] { RunGuarded([this] { FormActivate(); }); });
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Told here, while the close is handled: the application's quitting comes
  // later, through the event queue, and another extraction could begin first.
  if (Upgrader) Upgrader->ProgramEnding();
  QWidget::closeEvent(event);
}

void TMainForm::FormActivate() {
  ProductLines = ReadTextLines("Products.csv");
  // The drop-down list chooses its first entry by itself; the choice is the
  // preselected entry or none at all, also when the filling ends early.
  std::vector<InstalledProduct> offered;
  struct ApplyChoice {
    QComboBox* Box;
    const std::vector<InstalledProduct>& Offered;
    const std::string& Argument;
    ~ApplyChoice() {
      const std::optional<std::size_t> chosen = ChosenProduct(Offered, Argument);
      Box->setCurrentIndex(chosen ? static_cast<int>(*chosen) : -1);
    }
  } applyChoice{MainComboBox, offered, FirstArgument};
  ForEachInstalledProduct(ProductLines, Paths, [&](const InstalledProduct& installed) {
    MainComboBox->addItem(ToWindowText(installed.Product[1]),
                          QVariant::fromValue(static_cast<qlonglong>(installed.Line)));
    offered.push_back(installed);
  });
}

void TMainForm::StartButtonClick() {
  // A press during a run leaves that run and its messages alone.
  if (Upgrader->IsRunInProgress()) return;
  MainMemo->clear();
  const int chosen = MainComboBox->currentIndex();
  if (chosen < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(chosen) + ")");
  const auto line = static_cast<std::size_t>(MainComboBox->itemData(chosen).toLongLong());
  aUpgradeProduct product = ProductOfLine(ProductLines.at(line));
  Upgrader->StartUpgrade(std::move(product));
}

void TMainForm::AddMessage(const std::string& text, TextKind /*kind*/) {
  MainMemo->appendPlainText(ToWindowText(text));
  SetStatusText(0, "");
  SetStatusText(1, "");
}

void TMainForm::SetStatusText(int panel, const std::string& text, TextKind /*kind*/) {
  StatusPanels[panel]->setText(ToWindowText(text));
}

std::string TMainForm::StatusText(int panel) const {
  return StatusPanels[panel]->text().toLocal8Bit().toStdString();
}

void TMainForm::ShowModalMessage(const std::string& text) { ShowMessageBox(this, MessageIcon::None, text); }

void TMainForm::ShowWarningMessage(const std::string& text) {
  ShowMessageBox(this, MessageIcon::Warning, text);
}

void TMainForm::RunEnded(RunEnd end) {
  if (end == RunEnd::EngineMissing) QCoreApplication::exit(1);
}
