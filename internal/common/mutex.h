// The service's mutex, scoped lock and condition variable: std::mutex and
// std::condition_variable_any with the thread-safety attributes the clang compile checks.
// Usable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/thread_annotations.h"

namespace kcd::common {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (inside condition predicates, for example).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits on one Mutex, which the caller must hold (the analysis cannot tie the condition
// variable's mutex to the caller's, so the waits carry no attribute). Predicates run with the
// lock held; they start with mu.AssertHeld() so the analysis knows it.
class CondVar {
 public:
  explicit CondVar(Mutex& mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  template <class Pred>
  void Wait(Pred pred) {
    Adopted lock(mu_);
    cv_.wait(lock.lock, std::move(pred));
  }
  // False when the stop token fired before pred held.
  template <class Pred>
  bool Wait(std::stop_token stop, Pred pred) {
    Adopted lock(mu_);
    return cv_.wait(lock.lock, stop, std::move(pred));
  }
  // pred's value when the deadline passed or the stop token fired.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) {
    Adopted lock(mu_);
    return cv_.wait_until(lock.lock, stop, deadline, std::move(pred));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  // The held mutex as a std::unique_lock for the wait, handed back still held afterwards.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  Mutex& mu_;
  std::condition_variable_any cv_;
};

}  // namespace kcd::common
