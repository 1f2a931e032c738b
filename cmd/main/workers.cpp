#include "workers.h"

namespace kcd::cmd_main {

Workers::~Workers() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Workers::Start(std::function<void(std::stop_token)> work) {
  {
    common::MutexLock lock(mu_);
    ++running_;
  }
  threads_.emplace_back([this, work = std::move(work)] {
    try {
      work(stop_);
    } catch (...) {
      // The components report their own failures; nothing is left to tell here.
    }
    common::MutexLock lock(mu_);
    --running_;
    done_.SignalAll();
  });
}

bool Workers::WaitAll(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  common::MutexLock lock(mu_);
  // The shared stop token has usually fired by now; this wait ends only on its deadline.
  return done_.WaitUntil(std::stop_token{}, deadline, [&] {
    mu_.AssertHeld();
    return running_ == 0;
  });
}

}  // namespace kcd::cmd_main
