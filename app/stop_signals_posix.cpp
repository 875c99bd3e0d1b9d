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
    if (to.onStop_) to.onStop_(name);
  }
  std::array<int, 2> Pipe{-1, -1};
  std::array<struct sigaction, kStopSignals.size()> Previous{};
  std::unique_ptr<QSocketNotifier> Notifier;
};

StopSignals::StopSignals(std::function<void(const std::string& name)> onStop)
    : onStop_(std::move(onStop)), watching_(std::make_unique<Watch>()) {
  if (::pipe2(watching_->Pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
  WriteEnd = watching_->Pipe[1];
  watching_->Notifier = std::make_unique<QSocketNotifier>(watching_->Pipe[0], QSocketNotifier::Read);
  connect(watching_->Notifier.get(), &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(watching_->Pipe[0], &byte, 1) == 1) Watch::Deliver(*this, SignalName(byte));
  });
  // Without SA_RESTART, so that a wait for the terminal's answer ends too.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &action, &watching_->Previous[i]);
  }
}

StopSignals::~StopSignals() {
  if (WriteEnd < 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &watching_->Previous[i], nullptr);
  }
  watching_->Notifier.reset();
  WriteEnd = -1;
  ::close(watching_->Pipe[0]);
  ::close(watching_->Pipe[1]);
}
