// libcurl loaded at the first transfer (that nothing of it is loaded at the
// start is test_libraries_on_demand's): a run that cannot load it fails with
// the reason, and the first load serves every thread. The transfer tests use
// the real library throughout.
#include <dlfcn.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <filesystem>
#include <thread>

#include "common/error_report.h"
#include "platform/app_paths.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/recording_view.h"
#include "upgrade/upgrader.h"
#include "xfer/curl_library.h"

namespace fs = std::filesystem;

class TestCurlLibrary : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aRunWithoutTheLibraryFails_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such library") << "libtarvik-absent.so.4"
                                     << "cannot open shared object file";
    QTest::newRow("not libcurl") << "libz.so.1"
                                 << "undefined symbol: curl_global_init";
  }
  // The run ends as failed with one error report that names the library
  // and the loader's reason; the next run tries the load again.
  void aRunWithoutTheLibraryFails() {
    QFETCH(QString, library);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(root.path());
    const fs::path folder = root.path().toStdString();
    fs::create_directories(folder / "Files");
    WriteAppPathsRegistry(folder / "r.reg", AppPathsExport("Sample.exe", folder / "install"));
    const AppPaths paths((folder / "r.reg").string());
    Settings settings;
    settings.ServerLines = {"127.0.0.1:9,,"};
    std::vector<std::string> errors;
    SetErrorReportHandler([&](const std::string& text) { errors.push_back(text); });
    SetCurlLibraryForTest(library.toStdString());

    RecordingView view;
    tUpgrader upgrader(view, paths, settings);
    for (int run = 0; run < 2; ++run) {
      upgrader.StartUpgrade({"Sample.exe", "Sample", ""});
      QTRY_VERIFY(view.End.has_value());
      QCOMPARE(view.End, std::optional<RunEnd>(RunEnd::Failed));
      QCOMPARE(errors.size(), std::size_t(run + 1));
      const std::string& text = errors.back();
      QVERIFY2(text.starts_with("cannot load " + library.toStdString() + ": "), text.c_str());
      QVERIFY2(text.find(reason.toStdString()) != std::string::npos, text.c_str());
      view.End.reset();
    }
    QVERIFY(!upgrader.IsRunInProgress());
    SetErrorReportHandler({});
    QDir::setCurrent(previous);
  }

  // Threads that reach the library at the same time share one load.
  void theFirstLoadServesEveryThread() {
    SetCurlLibraryForTest("libcurl.so.4");
    std::array<const CurlFunctions*, 8> seen{};
    {
      std::vector<std::jthread> threads;
      for (const CurlFunctions*& functions : seen)
        threads.emplace_back([&functions] { functions = &Curl(); });
    }
    for (const CurlFunctions* functions : seen) QCOMPARE(functions, &Curl());
    QCOMPARE(Curl().easy_strerror(CURLE_OK), "No error");
    QVERIFY(dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr);
  }
};

QTEST_GUILESS_MAIN(TestCurlLibrary)
#include "test_curl_library.moc"
