/*
 * Carries a signal out of its handler into the Qt event loop through a socket pair. The handler
 * writes the signal's number to one end; a notifier on the other keeps the first number and runs
 * the callback. The pair is global, hence one object at a time.
 */
#include "ui/qt/end_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <utility>

namespace quillfold::qt {
namespace {

// The handler only writes a byte; the event loop does the rest.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
int g_wake[2] = {-1, -1};
struct sigaction g_previous[std::size(kSignals)];

extern "C" void WakeOnSignal(int signal_number) {
  // The interrupted code may still need the errno that write can change.
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t ignored = write(g_wake[1], &byte, 1);
  errno = saved;
}

}  // namespace

EndOnSignals::EndOnSignals(std::function<void()> end, QObject* parent)
    : QObject(parent), end_(std::move(end)) {
  // On failure notifier_ stays null and the signals keep their old actions.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_wake) != 0) return;
  // A full buffer must not block the handler.
  fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
  notifier_ = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    const ssize_t got = read(g_wake[0], bytes, sizeof(bytes));
    // One read may hold several signals: bytes 15, 2 leave received_ at 15.
    if (got > 0 && received_ == 0) received_ = static_cast<unsigned char>(bytes[0]);
    if (end_) end_();
  });
  struct sigaction action {};
  action.sa_handler = &WakeOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

EndOnSignals::~EndOnSignals() {
  if (notifier_ == nullptr) return;
  // The old handlers return first, so WakeOnSignal never writes to a closed socket.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  delete notifier_;
  close(g_wake[0]);
  close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
}

}  // namespace quillfold::qt
