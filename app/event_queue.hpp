// The core's events on their way to the page, without a display: the window
// delivers them from the main loop in the order they were sent, and a run of
// progress events is thinned so that the page is not kept busy redrawing
// while the photographer clicks.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace window {

struct QueuedEvent {
  std::string name;
  std::string payload;  // JSON text
};

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Events named in `paced` are delivered at most once per `spacing`; a newer
  // one waiting replaces the older, and the last one is always delivered.
  EventQueue(std::vector<std::string> paced, Clock::duration spacing);

  void push(std::string name, std::string payload);

  // What may be delivered at `now`, in order, and when to ask again for what
  // is held back (nothing: the queue is empty). A paced event held back
  // holds back the events behind it too, unless one of them is not paced:
  // a change of state (a run's end) goes out at once, with the progress
  // before it.
  struct Taken {
    std::vector<QueuedEvent> events;
    std::optional<Clock::duration> wait;
  };
  Taken take(Clock::time_point now);

  bool empty() const { return queue_.empty(); }

 private:
  bool paced(const std::string& name) const;

  std::vector<std::string> paced_;
  Clock::duration spacing_;
  std::deque<QueuedEvent> queue_;
  std::map<std::string, Clock::time_point> last_;  // last delivery of each paced event
};

}  // namespace window
