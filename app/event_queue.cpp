#include "event_queue.hpp"

#include <algorithm>

namespace window {

EventQueue::EventQueue(std::vector<std::string> paced, Clock::duration spacing)
    : paced_(std::move(paced)), spacing_(spacing) {}

bool EventQueue::paced(const std::string& name) const { return std::ranges::find(paced_, name) != paced_.end(); }

void EventQueue::push(std::string name, std::string payload) {
  // Only the newest of a paced event matters: it tells everything the older
  // ones did. An older one waiting behind no other kind of event goes (even
  // with progress of another kind between them, which two runs at once
  // interleave), so that the queue stays short however fast they come.
  if (paced(name))
    for (auto it = queue_.rbegin(); it != queue_.rend() && paced(it->name); ++it)
      if (it->name == name) {
        queue_.erase(std::next(it).base());
        break;
      }
  queue_.push_back(QueuedEvent{std::move(name), std::move(payload)});
}

EventQueue::Taken EventQueue::take(Clock::time_point now) {
  Taken out;
  while (!queue_.empty()) {
    QueuedEvent& e = queue_.front();
    if (paced(e.name)) {
      auto last = last_.find(e.name);
      const bool early = last != last_.end() && now - last->second < spacing_;
      const bool state_change_behind =
          std::ranges::any_of(queue_, [this](const QueuedEvent& q) { return !paced(q.name); });
      if (early && !state_change_behind) {
        out.wait = spacing_ - (now - last->second);
        break;
      }
      last_[e.name] = now;
    }
    out.events.push_back(std::move(e));
    queue_.pop_front();
  }
  return out;
}

}  // namespace window
