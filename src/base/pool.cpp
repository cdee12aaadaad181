#include "base/pool.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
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
  // Work that is still waiting when no thread can be started for it is
  // withdrawn before the failure is passed on: a caller that sees the
  // failure never has its work run later (against its finished locals).
  // Work a worker has already taken runs, and then nothing fails.
  enum : int { waiting, taken, withdrawn };
  auto state = std::make_shared<std::atomic<int>>(waiting);
  std::unique_lock lk(m_);
  queue_.push_back([state, work = std::move(work)] {
    int expected = waiting;
    if (state->compare_exchange_strong(expected, taken)) work();
  });
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lk.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (...) {
    lk.lock();
    --threads_;
    lk.unlock();
    int expected = waiting;
    if (state->compare_exchange_strong(expected, withdrawn)) throw;
  }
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
