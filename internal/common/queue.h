// Bounded first-in-first-out queues with many writers and one reader, closed once.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/mutex.h"

namespace kcd::common {

// Lets one reader sleep until any of several queues changes (an event count):
// read Seq(), try the queues, and if all were empty WaitChange(seq).
class Notifier {
 public:
  uint64_t Seq() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return seq_;
  }
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++seq_;
    }
    cv_.SignalAll();
  }
  // Returns false when the stop token fired before anything changed.
  bool WaitChange(uint64_t seen, std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.Wait(stop, [&] {
      mu_.AssertHeld();
      return seq_ != seen;
    });
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::shared_ptr<Notifier> notifier = nullptr)
      : capacity_(capacity), notifier_(std::move(notifier)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. Once the queue is closed the item is dropped quietly
  // and false is returned, so no writer hangs or fails after shutdown.
  bool Send(T item) EXCLUDES(mu_) {
    if (Full()) {
      // A reader that lets writers take items on its behalf empties the queue here when it is
      // not at it itself. Failing that, it usually empties a full queue within its next turn
      // on a core: the writer gives it that turn first, as going to sleep and being woken
      // costs both of them more.
      if (auto help = Helper()) (*help)();
      for (int i = 0; i < kTurnsBeforeSleeping && Full(); ++i) sched_yield();
    }
    {
      MutexLock lock(mu_);
      notFull_.Wait([&] {
        mu_.AssertHeld();
        return closed_ || items_.size() < capacity_;
      });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.Signal();
    if (notifier_) notifier_->Notify();
    return true;
  }

  // The oldest item, or nullopt when none waits. Items queued before Close are still given.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.Signal();
    return item;
  }

  // Moves every waiting item to the back of out, oldest first; false when none waited. Writers
  // held up by a full queue are all released at once, rather than one per item taken.
  bool TryReceiveAll(std::deque<T>& out) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (items_.empty()) return false;
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    notFull_.SignalAll();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and empty, or the stop token fired.
  std::optional<T> Receive(std::stop_token stop = {}) EXCLUDES(mu_) {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      bool ready = notEmpty_.Wait(stop, [&] {
        mu_.AssertHeld();
        return closed_ || !items_.empty();
      });
      if (!ready || items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.Signal();
    return item;
  }

  // What a writer that finds the queue full calls first, without the queue's lock held; null
  // clears it. The reader sets it: what it calls must take items only when no other thread
  // is taking them, and must stay callable (doing nothing) after it is cleared, as a writer
  // may have picked it up just before.
  void SetHelper(std::shared_ptr<const std::function<void()>> help) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    helper_ = std::move(help);
  }

  // Idempotent. Releases every waiting writer (their items are dropped, as are later sends);
  // items already queued are still delivered.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notFull_.SignalAll();
    notEmpty_.SignalAll();
    if (notifier_) notifier_->Notify();
  }

  // Closed, with nothing left to deliver.
  bool Drained() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ && items_.empty();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  static constexpr int kTurnsBeforeSleeping = 2;

  bool Full() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return !closed_ && items_.size() >= capacity_;
  }
  std::shared_ptr<const std::function<void()>> Helper() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return helper_;
  }

  const std::size_t capacity_;
  const std::shared_ptr<Notifier> notifier_;
  mutable Mutex mu_;
  CondVar notFull_{mu_};
  CondVar notEmpty_{mu_};
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> helper_ GUARDED_BY(mu_);
};

// The activity log's two queues: texts (capacity 16) and errors (capacity 100).
using LogQueue = BoundedQueue<std::string>;
using ErrorQueue = BoundedQueue<Error>;

inline constexpr std::size_t kLogQueueCapacity = 16;
inline constexpr std::size_t kErrorQueueCapacity = 100;

}  // namespace kcd::common
