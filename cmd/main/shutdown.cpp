#include "shutdown.h"

#include <thread>

namespace kcd::cmd_main {

Shutdown::Shutdown(std::stop_source stop, common::LogChan logChan, common::ErrorChan errorChan,
                   std::function<void()> quitLoop, std::chrono::milliseconds pause)
    : stop_(std::move(stop)),
      logChan_(std::move(logChan)),
      errorChan_(std::move(errorChan)),
      quitLoop_(std::move(quitLoop)),
      pause_(pause) {}

void Shutdown::Run() {
  if (started_.exchange(true)) return;
  stop_.request_stop();
  // No hand-shake with the components: they get this long to send their last texts.
  std::this_thread::sleep_for(pause_);
  logChan_->Close();
  errorChan_->Close();
  if (quitLoop_) quitLoop_();
}

}  // namespace kcd::cmd_main
