// The service's own threads (USB monitor, web Serve, log pump, signal watcher), started by
// main and waited for on the way out with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

  // Starts work on a thread of its own. An exception escaping work ends only that thread.
  void Start(std::function<void(std::stop_token)> work);

  // Waits until every started thread has returned, at most `bound`. False on timeout.
  bool WaitAll(std::chrono::milliseconds bound);

 private:
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace kcd::cmd_main
