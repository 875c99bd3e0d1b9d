// Random fault schedules against a three-item job: whatever happens, a file
// under an item's name is byte-identical to the server's.
#include <QTest>
#include <random>

#include "tests/xfer/xfer_fixture.h"

using namespace xfer_test;

namespace {

// Serves three files of random size and bytes from a local update server, plants random faults on
// its numbered requests and runs one job against it, again and again. The job must release itself
// in time and end in one of two known reports, after which the files it left on disk are compared
// with the served bytes.
constexpr int kSchedules = 120;
constexpr int kItems = 3;
constexpr int kFaultableRequests = 40;

// A fault that fails the request (`failing`), or any fault.
Fault RandomFault(std::mt19937& random, qint64 size, bool failing) {
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // A failing pick stops at case 1, so harsh schedules get just dropped and refused requests, not
  // stalls, slow blocks or ignored ranges.
  switch (pick(0, failing ? 1 : 5)) {
    case 0:
      return {FaultKind::DropAfter, pick(0, static_cast<int>(size)), 0, {}};
    case 1:
      return {FaultKind::Refuse, 0, 0, {}};
    case 2:
      return {FaultKind::StallBeforeHeader, 0, pick(1, 40), {}};
    case 3:
      return {FaultKind::StallAfterHeader, 0, pick(1, 40), {}};
    case 4:
      return {FaultKind::SlowBlocks, pick(8000, 30000), pick(1, 10), {}};
    default:
      return {FaultKind::IgnoreRange, 0, 0, {}};
  }
}

}  // namespace

class TestXferSoak : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void randomFaultSchedules() {
    // Stalls stay well under the inactivity timeout, so no run may time out.
    SetXferTimingsForTest({1, 2000});
    // The fixed seed repeats the same schedules on each run with the same standard library.
    std::mt19937 random(20261218);
    int normal = 0;
    int abandoned = 0;
    for (int schedule = 0; schedule < kSchedules; ++schedule) {
      // Declared before the run, so the job is deleted while the server and working folder still
      // exist.
      Site site;
      JobRun run({site.host()});
      std::vector<QByteArray> bodies;
      for (int i = 0; i < kItems; ++i) {
        const qint64 size = std::uniform_int_distribution<qint64>(0, 60000)(random);
        bodies.push_back(Pattern(size, static_cast<unsigned>(random())));
        const std::string name = "item" + std::to_string(i) + ".zip";
        site.Serve(QString::fromStdString("prod/" + name), bodies.back());
        run.AddItem(name);
      }
      // One schedule in four is harsh enough to make the job give up.
      const bool harsh = schedule % 4 == 3;
      const double faultRate = harsh ? 0.95 : std::uniform_real_distribution<double>(0.05, 0.7)(random);
      // Requests are numbered from 1; those after the 40th get no fault.
      for (int number = 1; number <= kFaultableRequests; ++number) {
        if (std::bernoulli_distribution(faultRate)(random))
          site.AddFault(number, RandomFault(random, 60000, harsh));
      }
      run.Start();
      QVERIFY2(run.WaitGone(30000), qPrintable(QStringLiteral("schedule %1 did not end").arg(schedule)));

      const std::string& final = run.reports().back();
      const bool isNormal = final == "N Normal";
      QVERIFY2(isNormal || final == "A Abandoned ~ check internet connection", final.c_str());
      (isNormal ? normal : abandoned)++;
      for (int i = 0; i < kItems; ++i) {
        const QString path = QStringLiteral("Files/item%1.zip").arg(i);
        // An abandoned job may lack a file, but after a normal end a missing one reads as
        // "<missing>" and fails the comparison.
        if (!isNormal && !QFile::exists(path)) continue;
        QVERIFY2(ReadFile(path) == bodies[static_cast<std::size_t>(i)],
                 qPrintable(QStringLiteral("schedule %1, item %2").arg(schedule).arg(i)));
      }
    }
    qInfo("%d schedules: %d ended normally, %d abandoned", kSchedules, normal, abandoned);
    // Unless both endings occurred, one of the branches above went untested.
    QVERIFY(normal > 0 && abandoned > 0);
  }
};

QTEST_GUILESS_MAIN(TestXferSoak)
#include "test_xfer_soak.moc"
