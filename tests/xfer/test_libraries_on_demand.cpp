// The libraries the programs load at their first use, not at their start:
// none of them is loaded before it is needed, a hash that cannot load its
// library refuses the archive it was to check (and the next hash tries the
// load again), and the first load serves every thread.
#include <dlfcn.h>

#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extract/archive_library.h"
#include "signing/sha256.h"
#include "signing/trust_policy.h"
#include "xfer/curl_library.h"

namespace {

bool Loaded(const char* fileName) { return dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD) != nullptr; }

}  // namespace

class TestLibrariesOnDemand : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // This test links the extraction, the signatures and the transfer as the
  // programs do.
  void noneIsLoadedAtTheStart_data() {
    QTest::addColumn<QString>("library");
    QTest::newRow("libcurl") << "libcurl.so.4";
    QTest::newRow("libarchive") << "libarchive.so.13";
    QTest::newRow("libcrypto") << "libcrypto.so.3";
  }
  void noneIsLoadedAtTheStart() {
    QFETCH(QString, library);
    QVERIFY(!Loaded(library.toUtf8().constData()));
  }

  void aPinCheckThatCannotHashRefusesTheArchive() {
    QTemporaryDir folder;
    const std::string archive = folder.filePath(QStringLiteral("a.zip")).toStdString();
    std::ofstream(archive, std::ios::binary) << "abc";
    const std::string pin = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:3";
    SetSha256LibraryForTest("libtarvik-absent.so.3");
    const std::string refusal = TrustPolicy::PinMismatch(pin, archive);
    QVERIFY2(refusal.starts_with("it cannot be checked against its pin: cannot load libtarvik-absent.so.3: "),
             refusal.c_str());
    SetSha256LibraryForTest("libcrypto.so.3");
    QCOMPARE(TrustPolicy::PinMismatch(pin, archive), std::string());
    QVERIFY(Loaded("libcrypto.so.3"));
  }

  void theFirstLoadServesEveryThread() {
    std::array<const ArchiveFunctions*, 8> seen{};
    {
      std::vector<std::jthread> threads;
      for (const ArchiveFunctions*& functions : seen)
        threads.emplace_back([&functions] { functions = &Archive(); });
    }
    for (const ArchiveFunctions* functions : seen) QCOMPARE(functions, &Archive());
    QVERIFY(Loaded("libarchive.so.13"));
    archive* reader = Archive().read_new();
    QVERIFY(reader != nullptr);
    QCOMPARE(Archive().read_free(reader), ARCHIVE_OK);
  }
};

QTEST_GUILESS_MAIN(TestLibrariesOnDemand)
#include "test_libraries_on_demand.moc"
