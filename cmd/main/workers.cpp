#include "workers.h"

namespace kcd::cmd_main {

Workers::~Workers() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Workers::Start(std::function<void(std::stop_token)> work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  threads_.emplace_back([this, work = std::move(work)] {
    try {
      work(stop_);
    } catch (...) {
      // The components report their own failures; nothing is left to tell here.
    }
    std::lock_guard lock(mu_);
    --running_;
    done_.notify_all();
  });
}

bool Workers::WaitAll(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, bound, [&] { return running_ == 0; });
}

}  // namespace kcd::cmd_main
