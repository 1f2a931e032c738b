// Bounded first-in-first-out queues with many writers and one reader, closed once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "error.h"

namespace kcd::common {

// Lets one reader sleep until any of several queues changes (an event count):
// read Seq(), try the queues, and if all were empty WaitChange(seq).
class Notifier {
 public:
  uint64_t Seq() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  // Returns false when the stop token fired before anything changed.
  bool WaitChange(uint64_t seen, std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return seq_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ = 0;  // guarded by mu_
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
  bool Send(T item) {
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    if (notifier_) notifier_->Notify();
    return true;
  }

  std::optional<T> TryReceive() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return item;
  }

  // Waits for an item; nullopt once the queue is closed or the stop token fired.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); }) || closed_)
        return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return item;
  }

  // Idempotent. Releases every waiting writer; items still queued are never delivered.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      items_.clear();
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
    if (notifier_) notifier_->Notify();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  const std::shared_ptr<Notifier> notifier_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The activity log's two queues: texts (capacity 16) and errors (capacity 100).
using LogQueue = BoundedQueue<std::string>;
using ErrorQueue = BoundedQueue<Error>;
using LogChan = std::shared_ptr<LogQueue>;
using ErrorChan = std::shared_ptr<ErrorQueue>;

inline constexpr std::size_t kLogQueueCapacity = 16;
inline constexpr std::size_t kErrorQueueCapacity = 100;

}  // namespace kcd::common
