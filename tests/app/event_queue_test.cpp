// The window's queue of core events: order kept, progress thinned to a few
// deliveries a second with the last one always delivered.
#include <gtest/gtest.h>

#include <string>

#include "event_queue.hpp"

namespace {

using namespace std::chrono_literals;
using window::EventQueue;

std::string names(const EventQueue::Taken& t) {
  std::string out;
  for (const auto& e : t.events) out += (out.empty() ? "" : " ") + e.name + "=" + e.payload;
  return out;
}

TEST(EventQueue, ThinsProgressAndKeepsOrder) {
  // Each step: events pushed, then a take at `at` ms, and what it gives.
  struct Step {
    std::vector<std::pair<std::string, std::string>> pushed;
    int at;
    std::string delivered;
    std::optional<int> wait_ms;
  } steps[] = {
      // The first progress goes at once; a burst after it waits, and only its newest is kept.
      {{{"p", "1"}}, 0, "p=1", std::nullopt},
      {{{"p", "2"}, {"p", "3"}, {"p", "4"}}, 30, "", 70},
      {{{"p", "5"}}, 60, "", 40},
      {{}, 100, "p=5", std::nullopt},
      // Another kind of event waits behind held progress only while it is progress.
      {{{"p", "6"}, {"other", "x"}}, 120, "p=6 other=x", std::nullopt},
      {{{"p", "7"}}, 150, "", 70},
      // An event of a run that is not paced is never held.
      {{{"other", "y"}, {"other", "z"}}, 160, "p=7 other=y other=z", std::nullopt},
      // The newest progress is the last thing delivered, once its time has come.
      {{{"p", "8"}}, 170, "", 90},
      {{}, 260, "p=8", std::nullopt},
  };
  EventQueue q({"p"}, 100ms);
  const auto t0 = EventQueue::Clock::time_point{} + 1h;
  for (const auto& s : steps) {
    for (const auto& [n, p] : s.pushed) q.push(n, p);
    auto taken = q.take(t0 + std::chrono::milliseconds(s.at));
    EXPECT_EQ(names(taken), s.delivered) << "at " << s.at;
    ASSERT_EQ(taken.wait.has_value(), s.wait_ms.has_value()) << "at " << s.at;
    if (s.wait_ms) {
      EXPECT_EQ(taken.wait, std::chrono::milliseconds(*s.wait_ms)) << "at " << s.at;
    }
  }
  EXPECT_TRUE(q.empty());
}

TEST(EventQueue, TwoKindsOfProgressInterleavedKeepOnlyTheirNewest) {
  EventQueue q({"p", "q"}, 100ms);
  const auto t0 = EventQueue::Clock::time_point{} + 1h;
  q.push("p", "0");
  q.push("q", "0");
  EXPECT_EQ(names(q.take(t0)), "p=0 q=0");
  for (int i = 1; i <= 1000; ++i) {
    q.push("p", std::to_string(i));
    q.push("q", std::to_string(i));
  }
  EXPECT_EQ(names(q.take(t0 + 50ms)), "");
  EXPECT_EQ(names(q.take(t0 + 100ms)), "p=1000 q=1000");
  EXPECT_TRUE(q.empty());
}

TEST(EventQueue, AThousandProgressEventsInASecondGiveAboutTen) {
  EventQueue q({"transfer-progress"}, 100ms);
  const auto t0 = EventQueue::Clock::time_point{} + 1h;
  int delivered = 0;
  std::string last;
  for (int ms = 0; ms < 1000; ++ms) {
    q.push("transfer-progress", std::to_string(ms));
    for (auto& e : q.take(t0 + std::chrono::milliseconds(ms)).events) {
      ++delivered;
      last = e.payload;
    }
  }
  for (auto& e : q.take(t0 + 2s).events) {
    ++delivered;
    last = e.payload;
  }
  EXPECT_LE(delivered, 11);
  EXPECT_EQ(last, "999");
}

}  // namespace
