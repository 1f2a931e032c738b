#include "signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "common/os.h"
#include "common/stdlog.h"

namespace kcd::cmd_main {

sigset_t BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // a closed terminal ends the service as cleanly as SIGTERM
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that went away must not end the process: writes then fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

void WatchSignals(std::stop_token stop, const sigset_t& watched,
                  const std::function<void()>& onSignal) {
  // One blocking poll on a signalfd and an eventfd that the stop token sets: no time slice,
  // so the thread sleeps until a signal or the stop comes.
  common::UniqueFd signals(::signalfd(-1, &watched, SFD_CLOEXEC));
  common::UniqueFd stopped(::eventfd(0, EFD_CLOEXEC));
  if (!signals.Valid() || !stopped.Valid())
    throw std::runtime_error("cannot watch the shutdown signals: " + common::ErrnoText(errno));
  std::stop_callback wake(stop, [&stopped] {
    const uint64_t one = 1;
    (void)!::write(stopped.Get(), &one, sizeof one);
  });
  pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {stopped.Get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    common::LogStd("Received shutdown signal, cleaning up...");
    onSignal();
    return;
  }
}

}  // namespace kcd::cmd_main
