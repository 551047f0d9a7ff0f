// The run time: one elastic pool for command tasks, one for blocking work, and the one way to
// reach the main thread.
//
// Tasks may block (pickers, store locks, waiting for pool work), so both pools grow a worker
// whenever none is idle and let idle workers go after a while.
#pragma once

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace launcher_lib::support {

// What the pools answer when blocking work ends by an exception instead of a result.
inline constexpr const char* blocking_work_failed = "The background work stopped unexpectedly.";

// Starts a task on the task pool.
void start_task(std::function<void()> task);
// Starts work on the pool for blocking work (fire and forget).
void spawn_blocking(std::function<void()> work);

// Runs `f` on the pool for blocking work and waits for its result. `f` returns T or
// std::expected<T, std::string>; an exception escaping `f` answers `blocking_work_failed`.
template <class F>
auto run_blocking(F&& f) {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t < requires { typename R::error_type; }
  , R, std::expected < R, std::string >> ;
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  spawn_blocking([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value(Out{});
      } else {
        promise->set_value(Out(fn()));
      }
    } catch (...) {
      promise->set_value(Out(std::unexpected(std::string(blocking_work_failed))));
    }
  });
  return future.get();
}

// How many threads the machine offers this process for parallel work (its CPU affinity, else the
// processor count): 1 to 256, 1 when unknown.
unsigned parallel_threads();

// Work started on the pool for blocking work and waited for as a group: `wait` (and the
// destructor) returns once every piece of work started through the group has ended.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> work);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

// The main thread: the GTK loop in the program, a plain FIFO loop in zova-headless.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `f` to run on the main thread after everything queued before it (one FIFO).
  virtual void post(std::function<void()> f) = 0;
  virtual bool is_current() const = 0;
};

// Installed once at start-up, before any task runs.
void set_main_thread(MainThread* main);
MainThread& main_thread();
inline void post_to_main(std::function<void()> f) { main_thread().post(std::move(f)); }

// Runs `f` on the main thread and waits for its result. Never call it from the main thread, and
// never while holding a store lock (a synchronous command may be waiting for that lock there).
template <class F>
auto run_on_main_and_wait(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace launcher_lib::support
