#include "support/tasks.hpp"

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace launcher_lib::support {

namespace {

// Grows a worker when the idle ones cannot take every queued job; idle workers leave after 30 s.
// A job may wait for another job (a task group's helpers), so a queued job must never wait
// behind a busy worker: an idle worker counts until it wakes, and several jobs queued at once
// would otherwise all be left to the one idle worker already woken for the first.
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t cap) : cap_(cap) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_ || threads_ >= cap_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ZOVA background task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "ZOVA background task failed\n");
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t cap_;
};

// Leaked on purpose: detached workers may still run while static destructors would run.
ElasticPool& task_pool() {
  static auto* pool = new ElasticPool(1024);
  return *pool;
}
ElasticPool& blocking_pool() {
  static auto* pool = new ElasticPool(512);
  return *pool;
}

MainThread* g_main = nullptr;

}  // namespace

void start_task(std::function<void()> task) { task_pool().submit(std::move(task)); }
void spawn_blocking(std::function<void()> work) { blocking_pool().submit(std::move(work)); }

unsigned parallel_threads() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 256u);
}

void TaskGroup::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  spawn_blocking([this, work = std::move(work)] {
    // Counted off however the work ends; the pool reports a failure itself.
    struct Done {
      TaskGroup* group;
      ~Done() {
        std::lock_guard lock(group->mutex_);
        if (--group->running_ == 0) group->done_.notify_all();
      }
    } done{this};
    work();
  });
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

void set_main_thread(MainThread* main) { g_main = main; }
MainThread& main_thread() { return *g_main; }

}  // namespace launcher_lib::support
