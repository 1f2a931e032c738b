/*
 * Sets a watchdog on the deadline before firing the stop token and the quit callback, so a hang
 * inside either call is bounded too.
 */
#include "shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "common/stdlog.h"
#include "common/stop.h"

namespace kcd::cmd_main {

Shutdown::Shutdown(std::stop_source stop, std::function<void()> quitLoop,
                   std::chrono::milliseconds exitBound)
    : stop_(std::move(stop)), quitLoop_(std::move(quitLoop)), exitBound_(exitBound) {}

Shutdown::~Shutdown() {
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
}

void Shutdown::Run() {
  // The exchange returns false to one caller only, so watchdog_ is assigned once.
  if (started_.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + exitBound_;
  deadline_ = deadline;
  try {
    watchdog_ = std::jthread([deadline](std::stop_token stop) {
      if (common::SleepUntil(stop, deadline)) return;
      common::LogStd("shutdown did not finish in time; ending now");
      // _Exit runs no destructors or atexit handlers and does not flush stdio, so the buffers are
      // written first.
      std::fflush(nullptr);
      std::_Exit(0);
    });
  } catch (const std::system_error&) {
    // Without the watchdog the way out is bounded by main's own waits only.
  }
  stop_.request_stop();
  if (quitLoop_) quitLoop_();
}

}  // namespace kcd::cmd_main
