#include "app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

namespace {

constexpr std::array<int, 3> kStopSignals{SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe that carries each signal's number from its
// handler to the event loop: writing to a pipe is all a handler may safely do.
int WriteEnd = -1;

extern "C" void OnStopSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(WriteEnd, &byte, 1);
  errno = saved;
}

const char* SignalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGHUP";
  }
}

}  // namespace

struct StopSignals::Watch {
  static void Deliver(StopSignals& to, const std::string& name) {
    if (to.OnStop) to.OnStop(name);
  }
  std::array<int, 2> pipe{-1, -1};
  std::array<struct sigaction, kStopSignals.size()> previous{};
  std::unique_ptr<QSocketNotifier> notifier;
};

StopSignals::StopSignals(std::function<void(const std::string& name)> onStop)
    : OnStop(std::move(onStop)), Watching(std::make_unique<Watch>()) {
  if (::pipe2(Watching->pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
  WriteEnd = Watching->pipe[1];
  Watching->notifier = std::make_unique<QSocketNotifier>(Watching->pipe[0], QSocketNotifier::Read);
  connect(Watching->notifier.get(), &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(Watching->pipe[0], &byte, 1) == 1) Watch::Deliver(*this, SignalName(byte));
  });
  // Without SA_RESTART, so that a wait for the terminal's answer ends too.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &action, &Watching->previous[i]);
  }
}

StopSignals::~StopSignals() {
  if (WriteEnd < 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &Watching->previous[i], nullptr);
  }
  Watching->notifier.reset();
  WriteEnd = -1;
  ::close(Watching->pipe[0]);
  ::close(Watching->pipe[1]);
}
