// The blocking pool: file, catalogue, child-process and network work of the
// asynchronous commands. It grows on demand, so work waiting on a limiter
// (thumbnails) never starves other commands; idle threads retire after a while.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

}  // namespace base
