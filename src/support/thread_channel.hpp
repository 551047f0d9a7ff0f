// A channel between threads: many senders, one receiver.
//
// * `send` fails (answers false) once the receiver is gone; the message is dropped.
// * `recv_for` waits at most a given time and tells a message from a time-out and from a
//   disconnection (every sender gone and nothing left to read).
// * Dropping the receiver drops the queued messages, so a sender queued inside a message sees its
//   own channel close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace launcher_lib::support {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

enum class RecvStatus { message, timeout, disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::timeout;
  std::optional<T> value;  // set for `message`
};

template <class T>
class ThreadSender {
 public:
  explicit ThreadSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  ThreadSender(const ThreadSender& o) : ThreadSender(o.core_) {}
  ThreadSender(ThreadSender&& o) noexcept = default;
  ThreadSender& operator=(const ThreadSender& o) {
    if (this != &o) {
      ThreadSender copy(o);
      std::swap(core_, copy.core_);
    }
    return *this;
  }
  ThreadSender& operator=(ThreadSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ThreadSender() { release(); }

  // False when the receiver is gone (the message is dropped).
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->changed.notify_one();
    return true;
  }

 private:
  void release() noexcept {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->changed.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ThreadReceiver {
 public:
  explicit ThreadReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ThreadReceiver(const ThreadReceiver&) = delete;
  ThreadReceiver& operator=(const ThreadReceiver&) = delete;
  ~ThreadReceiver() { close(); }

  // The next message; waits at most `limit` for one.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (!core_->queue.empty()) {
        Received<T> r{RecvStatus::message, std::move(core_->queue.front())};
        core_->queue.pop_front();
        return r;
      }
      if (core_->senders == 0) return {RecvStatus::disconnected, std::nullopt};
      if (core_->changed.wait_until(lock, deadline) == std::cv_status::timeout && core_->queue.empty() &&
          core_->senders != 0)
        return {RecvStatus::timeout, std::nullopt};
    }
  }

 private:
  void close() noexcept {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
    // `dropped` is destroyed here, outside the lock: its messages may own senders of other channels.
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel: its first sender and its receiver.
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ThreadSender<T>(core), ThreadReceiver<T>(core)};
}

}  // namespace launcher_lib::support
