#include "base/pool.hpp"

#include <malloc.h>

#include <chrono>
#include <thread>

namespace base {

Pool& Pool::shared() {
  static Pool* pool = [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return new Pool();  // lives for the whole process
  }();
  return *pool;
}

Pool::~Pool() {
  std::lock_guard lk(m_);
  stopping_ = true;
  cv_.notify_all();
}

void Pool::submit(std::function<void()> work) {
  std::unique_lock lk(m_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lk.unlock();
  std::thread([this] { worker(); }).detach();
}

bool Pool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return idle_cv_.wait_for(lk, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

void Pool::worker() {
  std::unique_lock lk(m_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    if (stopping_) {
      --threads_;
      return;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    work();
    lk.lock();
    if (--running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace base
