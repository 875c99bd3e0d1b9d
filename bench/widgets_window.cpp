// The floor of the upgrader's start-up in Qt: a window with the upgrader's
// widgets, font and first text, and no program behind it (no settings,
// registry file, product list or upgrade controller). What the upgrader
// takes beyond this window is its own; what this window takes beyond the
// bare one is the toolkit's for those widgets.
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window(nullptr, Qt::Dialog);
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(11);
  window.setFont(font);
  window.setFixedSize(314, 152);
  (new QPushButton(QStringLiteral("Start"), &window))->setGeometry(8, 8, 75, 25);
  auto* products = new QComboBox(&window);
  products->setGeometry(96, 8, 209, 21);
  products->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
  auto* messages = new QPlainTextEdit(&window);
  messages->setGeometry(8, 40, 297, 89);
  messages->setPlainText(
      QStringLiteral("WARNING: All software being upgraded must be\n"
                     "shutdown before clicking the \"Start\" button."));
  auto* bar = new QWidget(&window);
  bar->setGeometry(0, 133, 314, 19);
  for (const auto& [left, width] : {std::pair{0, 250}, std::pair{250, 64}}) {
    auto* panel = new QLabel(bar);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setGeometry(left, 2, width, 17);
  }
  window.show();
  return application.exec();
}
