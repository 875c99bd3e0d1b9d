// The window's answer time during a run: builds the real main window
// (offscreen), presses Start for PRODUCT and, with a 1 ms timer, records the
// event loop's longest stall during the transfer and during the install
// phase (the unpacking), separately. Run in a work folder holding
// Products.csv, with TARVIK_SETTINGS naming the settings; scripts/bench/
// responsiveness sets them up against nginx.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "app/main_form.h"
#include "common/local_time_zone.h"
#include "upgrade/session.h"

namespace {

enum Phase { kTransfer, kInstall, kPhases };

// The window as the program shows it, which also notes where the run is and
// quits when it is over.
class MeasuredForm : public TMainForm {
 public:
  using TMainForm::TMainForm;

  Phase Current = kTransfer;
  bool Ended = false;
  RunEnd End = RunEnd::Failed;
  qint64 PhaseStart[kPhases] = {0, 0};
  qint64 PhaseEnd[kPhases] = {0, 0};
  QElapsedTimer Clock;

  // The install phase begins at its first line.
  void ShowLine(LineStage stage, const LineFacts& line) override {
    if (stage == LineStage::Installing && Current == kTransfer) {
      PhaseEnd[kTransfer] = PhaseStart[kInstall] = Clock.nsecsElapsed();
      Current = kInstall;
    }
    TMainForm::ShowLine(stage, line);
  }

  void RunEnded(RunEnd end) override {
    PhaseEnd[Current] = Clock.nsecsElapsed();
    End = end;
    Ended = true;
    QApplication::quit();
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  ReadLocalTimeZoneOnce();  // as the programs do
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvik-responsiveness-bench PRODUCT (in the folder of Products.csv)\n");
    return 2;
  }
  std::optional<Session> session;
  try {
    session.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvik-responsiveness-bench: %s\n", error.what());
    return 1;
  }
  MeasuredForm window(session->Paths(), session->RunSettings(), argv[1]);
  window.show();

  // The longest gap between two ticks of a 1 ms timer, by the phase in which
  // the gap ended: a gap is time in which the window could not answer.
  qint64 longest[kPhases] = {0, 0};
  qint64 last = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = window.Clock.nsecsElapsed();
    longest[window.Current] = std::max(longest[window.Current], now - last);
    last = now;
  });
  QTimer::singleShot(0, [&] {
    window.Clock.start();
    ticker.start();
    window.StartButtonClick();
  });
  QApplication::exec();

  const auto ms = [](qint64 nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; };
  std::printf(
      "end=%s transfer_seconds=%.2f transfer_stall_ms=%.1f install_seconds=%.2f install_stall_ms=%.1f\n",
      window.Ended ? RunEndName(window.End) : "none",
      ms(window.PhaseEnd[kTransfer] - window.PhaseStart[kTransfer]) / 1000, ms(longest[kTransfer]),
      ms(window.PhaseEnd[kInstall] - window.PhaseStart[kInstall]) / 1000, ms(longest[kInstall]));
  return window.Ended && window.End == RunEnd::Upgraded ? 0 : 1;
}
