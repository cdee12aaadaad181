// Locks and process-wide flags.
#pragma once
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace base {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex that remembers when a holder left by an exception: every later
// `lock()` reports kPoisonedLock instead of running on broken state.
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), exceptions_(o.exceptions_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        exceptions_ = o.exceptions_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    // Marks the lock broken explicitly (a holder that failed without throwing).
    void poison() {
      if (owner_) owner_->poisoned_ = true;
    }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* m) : owner_(m), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->m_.unlock();
      owner_ = nullptr;
    }
    PoisonMutex* owner_ = nullptr;
    int exceptions_ = 0;
  };

  // Takes the lock; a poisoned lock is released again and reported.
  std::expected<Guard, std::string> lock() {
    m_.lock();
    if (poisoned_) {
      m_.unlock();
      return std::unexpected(std::string(kPoisonedLock));
    }
    return Guard(this);
  }
  // Takes the lock whether or not it is poisoned (idle waits).
  Guard lock_anyway() {
    m_.lock();
    return Guard(this);
  }
  // Takes the lock only when it is free at once, poisoned or not (locks that
  // guard no data); empty when another holder has it.
  std::optional<Guard> try_lock_anyway() {
    if (!m_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex m_;
  bool poisoned_ = false;
};

}  // namespace base
