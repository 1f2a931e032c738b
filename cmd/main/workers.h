// The service's own threads (USB monitor, web Serve, log pump, signal watcher), started by
// main and waited for on the way out with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace kcd::cmd_main {

// Owned and driven by one thread (main). Every work function gets the shared stop token
// and must return soon after it fires.
class Workers {
 public:
  explicit Workers(std::stop_token stop) : stop_(std::move(stop)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Joins every thread. Only safe once they return on their own: call after the stop token
  // fired (normally after WaitAll succeeded).
  ~Workers();

  // Starts work on a thread of its own. A failure escaping work is unexpected: it is said on
  // standard error and the process ends with status 1 rather than running on without it.
  void Start(std::function<void(std::stop_token)> work, std::string name = "a service thread")
      EXCLUDES(mu_);

  // Waits until every started thread has returned, at most `bound`. False on timeout.
  bool WaitAll(std::chrono::milliseconds bound) EXCLUDES(mu_);

 private:
  const std::stop_token stop_;
  common::Mutex mu_;
  common::CondVar done_{mu_};
  int running_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;  // main's thread only
};

}  // namespace kcd::cmd_main
