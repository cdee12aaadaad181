// The blocking pool: file, catalogue, child-process and network work of the
// asynchronous commands. It grows on demand, so work waiting on a limiter
// (thumbnails) never starves other commands; idle threads retire after a while.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace base {

class Pool {
 public:
  // The shared pool. Making it also sets the process's allocator so that
  // blocks of 1 MiB and more (decoded pictures) are mapped for themselves and
  // given back to the system when freed: every pool thread has a malloc
  // arena of its own, and an arena keeps what it once held.
  static Pool& shared();
  void submit(std::function<void()> work);
  // Waits until no work is queued or running; false when `timeout` passed
  // first. Used before the process exits.
  bool wait_idle(std::chrono::milliseconds timeout);
  ~Pool();

 private:
  void worker();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t running_ = 0;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
};

// Work that runs beside the caller's own, on a thread of the shared pool
// (which grows when none is free, so it never waits behind other work).
// `get` takes its result (or rethrows what it threw); one not taken is
// waited for when dropped, so the work may use the caller's locals that
// were declared before it.
template <class T>
class Beside {
 public:
  template <class F>
  explicit Beside(F&& work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(work));
    result_ = task->get_future();
    Pool::shared().submit([task] { (*task)(); });
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { wait(); }
  void wait() {
    if (result_.valid()) result_.wait();
  }
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};

}  // namespace base
