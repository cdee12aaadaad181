// The cancel flags of transfer requests, from the moment a request is
// received until its engine run has ended: a cancel sent right after a
// request reaches it even while the request is still waiting for its run
// to start (the bookkeeping and the first checks come before it).
#include <algorithm>
#include <mutex>
#include <vector>

#include "transfer/engine.hpp"

namespace transfer::requests {

namespace {

struct Entry {
  std::string key;
  CancelFlag flag;
  bool claimed = false;
};

std::mutex m;
std::vector<Entry> entries;

}  // namespace

std::string key_of(const std::optional<std::string>& request_id) {
  if (!request_id) return {};
  if (auto id = parse_request_id(*request_id)) return *id;
  return *request_id;
}

CancelFlag receive(const std::string& key) {
  std::lock_guard lock(m);
  entries.push_back(Entry{key, std::make_shared<std::atomic<bool>>(false), false});
  return entries.back().flag;
}

CancelFlag claim(const std::string& key) {
  std::lock_guard lock(m);
  for (auto& e : entries)
    if (e.key == key && !e.claimed) {
      e.claimed = true;
      return e.flag;
    }
  entries.push_back(Entry{key, std::make_shared<std::atomic<bool>>(false), true});
  return entries.back().flag;
}

void release(const CancelFlag& flag) {
  if (!flag) return;
  std::lock_guard lock(m);
  std::erase_if(entries, [&](const Entry& e) { return e.flag == flag; });
}

bool cancel(const std::optional<std::string>& key) {
  std::lock_guard lock(m);
  bool reached = false;
  for (auto& e : entries)
    if (!key || e.key == *key) {
      e.flag->store(true);
      reached = true;
    }
  return reached;
}

}  // namespace transfer::requests
