#include "signal_watcher.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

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
  // sigwait cannot be interrupted by the stop token, so wait in short slices instead.
  const timespec slice{0, 50 * 1000 * 1000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&watched, nullptr, &slice);
    if (sig < 0) continue;  // EAGAIN (slice over) or EINTR
    common::LogStd("Received shutdown signal, cleaning up...");
    onSignal();
    return;
  }
}

}  // namespace kcd::cmd_main
