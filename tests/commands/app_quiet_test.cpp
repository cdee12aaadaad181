#include "commands/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transfer/flags.hpp"

// The wait asks a running transfer to cancel and returns only once no
// transfer and no exclusive task runs.
TEST(AppQuiet, WaitsForTransferAndExclusiveTask) {
  struct Case {
    std::uint8_t transfer, task;
    std::uint8_t transfer_seen;  // TRANSFER while waiting
  } cases[] = {{0, 0, 0}, {1, 0, 2}, {2, 0, 2}, {0, 1, 0}, {1, 1, 2}};
  for (const auto& c : cases) {
    transfer::TRANSFER = c.transfer;
    TRANSFER_TASK = c.task;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      app::wait_for_quit({[](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                          [] {}, [] {}});
      done = true;
    });
    if (c.transfer || c.task) {
      while (transfer::TRANSFER.load() != c.transfer_seen) std::this_thread::yield();
      EXPECT_FALSE(done.load());
      transfer::TRANSFER = 0;  // the engine ends its work
      TRANSFER_TASK = 0;
    }
    waiter.join();
    EXPECT_TRUE(done.load());
  }
}
