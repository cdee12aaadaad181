/*
 * Keeps one optional folder for the whole process, replaced and read under one mutex.
 */
#include "transfer/bookkeeping.hpp"

#include <mutex>

namespace transfer {

namespace {

std::mutex g_lock;
std::optional<fs::path> g_folder;

}  // namespace

void use_bookkeeping_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(g_lock);
  g_folder = std::move(folder);
}

std::optional<fs::path> bookkeeping_folder() {
  std::lock_guard lock(g_lock);
  // Copied before the lock is released, so a later set cannot disturb the caller.
  return g_folder;
}

}  // namespace transfer
