// The main window: layout, the product list and the handlers' error reports.
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

#include "app/main_form.h"
#include "app/message_box.h"
#include "app/startup.h"
#include "common/error_report.h"
#include "services/app_paths.h"

namespace {

struct Box {
  MessageIcon icon;
  std::string text;
};

void WriteFile(const QString& name, const std::string& bytes) {
  std::ofstream(name.toStdString(), std::ios::binary) << bytes;
}

std::string RegistryWith(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [name, data] : entries) {
    text += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name +
            "]\r\n\"Path\"=" + data + "\r\n";
  }
  return text;
}

QStringList ComboTexts(const QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

QList<qlonglong> ComboNumbers(const QComboBox* box) {
  QList<qlonglong> numbers;
  for (int i = 0; i < box->count(); ++i) numbers << box->itemData(i).toLongLong();
  return numbers;
}

}  // namespace

class TestMainForm : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir work_;
  QString previous_;
  std::vector<Box> boxes_;

  std::unique_ptr<TMainForm> MakeForm(const AppPaths& paths, const std::string& argument = {}) {
    auto form = std::make_unique<TMainForm>(paths, std::vector<std::string>{}, argument);
    return form;
  }

 private Q_SLOTS:
  void init() {
    QVERIFY(work_.isValid());
    previous_ = QDir::currentPath();
    QDir::setCurrent(work_.path());
    boxes_.clear();
    SetMessageBoxInterceptor([this](MessageIcon icon, const std::string& text) { boxes_.push_back({icon, text}); });
    SetErrorReportHandler([](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });
  }

  void cleanup() {
    SetMessageBoxInterceptor({});
    QDir::setCurrent(previous_);
    QDir(work_.path()).removeRecursively();
    QDir().mkpath(work_.path());
  }

  void layoutMatchesTheDesign() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    QCOMPARE(form->windowTitle(), QStringLiteral("Tarvik: Quenbrix Software Upgrader"));
    QCOMPARE(form->size(), QSize(314, 152));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(form->pos(), QPoint(288, 219));

    QCOMPARE(form->StartButton->geometry(), QRect(8, 8, 75, 25));
    QCOMPARE(form->StartButton->text(), QStringLiteral("Start"));
    QVERIFY(!form->StartButton->isDefault());
    QCOMPARE(form->MainComboBox->geometry(), QRect(96, 8, 209, 21));
    QVERIFY(!form->MainComboBox->isEditable());
    QCOMPARE(form->MainComboBox->maxVisibleItems(), 8);
    QCOMPARE(form->MainComboBox->count(), 0);
    QCOMPARE(form->MainComboBox->currentIndex(), -1);
    QCOMPARE(form->MainMemo->geometry(), QRect(8, 40, 297, 89));
    QVERIFY(!form->MainMemo->isReadOnly());
    QCOMPARE(form->MainMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MainMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MainMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form->MainMemo->palette().color(QPalette::Base), QColor(Qt::white));
    QCOMPARE(form->MainMemo->toPlainText(),
             QStringLiteral("WARNING: All software being upgraded must be\n"
                            "shutdown before clicking the \"Start\" button."));
    QCOMPARE(form->MainStatusBar->geometry(), QRect(0, 133, 314, 19));
    const auto panels = form->MainStatusBar->findChildren<QLabel*>();
    QCOMPARE(panels.size(), 2);
    QCOMPARE(panels[0]->geometry().left(), 0);
    QCOMPARE(panels[0]->width(), 250);
    QCOMPARE(panels[1]->geometry().left(), 250);
    QCOMPARE(panels[1]->geometry().right(), 313);
    QCOMPARE(form->StatusText(0), std::string());
    QCOMPARE(form->StatusText(1), std::string());
    QCOMPARE(form->font().pixelSize(), 11);

    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->StartButton));
    // Tab order: Start, the message list, the drop-down list, back to Start.
    for (QWidget* next : {static_cast<QWidget*>(form->MainMemo), static_cast<QWidget*>(form->MainComboBox),
                          static_cast<QWidget*>(form->StartButton)}) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void workFolderIsMadeWhenMissingAndLeftAlone() {
    const AppPaths paths("none.reg");
    auto first = MakeForm(paths);
    QVERIFY(QFileInfo(QStringLiteral("Files")).isDir());
    WriteFile(QStringLiteral("Files/keep.zip"), "x");
    auto second = MakeForm(paths);
    QVERIFY(QFileInfo::exists(QStringLiteral("Files/keep.zip")));
  }

  void fillsTheListFromInstalledProducts_data() {
    QTest::addColumn<QByteArray>("products");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<qlonglong>>("numbers");
    QTest::addColumn<int>("chosen");

    QTest::newRow("only the third installed") << QByteArray("Old.exe,Old,x\r\nGone.exe,Gone,y\r\nSample.exe,Sample,z\r\n")
                                              << QByteArray() << QStringList{"Sample"} << QList<qlonglong>{2} << -1;
    QTest::newRow("line without comma") << QByteArray("Bare.exe") << QByteArray() << QStringList{""}
                                        << QList<qlonglong>{0} << -1;
    QTest::newRow("extra fields ignored") << QByteArray("Sample.exe,Sample,a,b,c,d") << QByteArray("Sample.exe")
                                          << QStringList{"Sample"} << QList<qlonglong>{0} << 0;
    QTest::newRow("blank after the name is another key") << QByteArray("Sample.exe ,Sample") << QByteArray()
                                                         << QStringList{} << QList<qlonglong>{} << -1;
    QTest::newRow("empty lines count, key lookup ignores case")
        << QByteArray("\n\nsample.EXE,Lower\nSample.exe,Exact") << QByteArray("Sample.exe")
        << QStringList{"Lower", "Exact"} << QList<qlonglong>{2, 3} << 1;
    QTest::newRow("duplicates, the later one chosen")
        << QByteArray("Sample.exe,First\rSample.exe,Second\r") << QByteArray("Sample.exe")
        << QStringList{"First", "Second"} << QList<qlonglong>{0, 1} << 1;
    QTest::newRow("argument differing in case offered, not chosen")
        << QByteArray("Sample.exe,Sample") << QByteArray("SAMPLE.EXE") << QStringList{"Sample"} << QList<qlonglong>{0}
        << -1;
    QTest::newRow("expandable string path") << QByteArray("Expand.exe,Expand") << QByteArray("Expand.exe")
                                            << QStringList{"Expand"} << QList<qlonglong>{0} << 0;
    QTest::newRow("byte-order mark hides the first product")
        << QByteArray("\xEF\xBB\xBFSample.exe,Sample\nBare.exe,Bare") << QByteArray() << QStringList{"Bare"}
        << QList<qlonglong>{1} << -1;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QStringList{} << QList<qlonglong>{} << -1;
  }

  void fillsTheListFromInstalledProducts() {
    QFETCH(QByteArray, products);
    QFETCH(QByteArray, argument);
    QFETCH(QStringList, texts);
    QFETCH(QList<qlonglong>, numbers);
    QFETCH(int, chosen);
    WriteFile(QStringLiteral("Products.csv"), products.toStdString());
    WriteFile(QStringLiteral("r.reg"),
              RegistryWith({{"Sample.exe", "\"/opt/sample/\""},
                            {"Bare.exe", "\"/opt/bare/\""},
                            {"Expand.exe", "hex(2):25,00,48,00,25,00,00,00"},
                            {"Gone.exe", "\"\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths, argument.toStdString());
    form->FormActivate();
    QCOMPARE(ComboTexts(form->MainComboBox), texts);
    QCOMPARE(ComboNumbers(form->MainComboBox), numbers);
    QCOMPARE(form->MainComboBox->currentIndex(), chosen);
    QVERIFY(boxes_.empty());
  }

  void listIsFilledOnceAtTheFirstShowing() {
    WriteFile(QStringLiteral("Products.csv"), "Bare.exe,Bare\n");
    WriteFile(QStringLiteral("r.reg"), RegistryWith({{"Bare.exe", "\"/b\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths);
    form->show();
    QTRY_COMPARE(form->MainComboBox->count(), 1);
    form->hide();
    form->show();
    QTest::qWait(20);
    QCOMPARE(form->MainComboBox->count(), 1);
  }

  void startWithNothingChosenReportsTheListIndex() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].icon, MessageIcon::Stop);
    QCOMPARE(boxes_[0].text, std::string("List index out of bounds (-1)"));
    QCOMPARE(form->MainMemo->toPlainText(), QString());
    // The window stays usable: the next press reports again.
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QCOMPARE(boxes_.size(), std::size_t{2});
  }

  void missingProductListIsReported() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    form->show();
    QTRY_COMPARE(boxes_.size(), std::size_t{1});
    const std::string expected =
        "Cannot open file \"" + QDir::current().filePath(QStringLiteral("Products.csv")).toStdString() +
        "\". No such file or directory.";
    QCOMPARE(boxes_[0].text, expected);
    QCOMPARE(boxes_[0].icon, MessageIcon::Stop);
    QCOMPARE(form->MainComboBox->count(), 0);
    QVERIFY(form->ProductLines.empty());
  }

  void invalidPathTypeEndsTheFillingAtItsLine() {
    WriteFile(QStringLiteral("Products.csv"), "Bare.exe,Bare\nWord.exe,Word\nSample.exe,Sample\n");
    WriteFile(QStringLiteral("r.reg"), RegistryWith({{"Bare.exe", "\"/b\""},
                                                      {"Word.exe", "dword:00000001"},
                                                      {"Sample.exe", "\"/s\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths, "Bare.exe");
    form->show();
    QTRY_COMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].text, std::string("Invalid data type for 'Path'"));
    QCOMPARE(ComboTexts(form->MainComboBox), QStringList{"Bare"});
    QCOMPARE(form->MainComboBox->currentIndex(), 0);
  }

  void startUpRefusesSettingsOthersCanRead() {
    WriteFile(QStringLiteral("tarvik.conf"), "server = host,user,TopSecret\n");
    QFile::setPermissions(QStringLiteral("tarvik.conf"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    qputenv("TARVIK_SETTINGS", QDir::current().filePath(QStringLiteral("tarvik.conf")).toLocal8Bit());
    const int exitCode = RunUpgrader(*qApp);
    qunsetenv("TARVIK_SETTINGS");
    QCOMPARE(exitCode, 1);
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].icon, MessageIcon::Stop);
    QVERIFY(boxes_[0].text.find("chmod 600") != std::string::npos);
    QVERIFY(boxes_[0].text.find("TopSecret") == std::string::npos);
    QCOMPARE(MainForm, nullptr);
  }

  void addMessageAppendsAndClearsBothPanels() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    form->SetStatusText(0, "Receiving...Catalog.csv");
    form->SetStatusText(1, "1234");
    form->AddMessage("Sample Upgraded");
    QCOMPARE(form->StatusText(0), std::string());
    QCOMPARE(form->StatusText(1), std::string());
    QCOMPARE(form->MainMemo->toPlainText().split(QLatin1Char('\n')).last(), QStringLiteral("Sample Upgraded"));
  }
};

QTEST_MAIN(TestMainForm)
#include "test_main_form.moc"
