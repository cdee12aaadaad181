/*
 * Turns the transfer flag from 1 to 2 only, so an idle 0 still ends the polling.
 */
#include "app_quiet.hpp"

#include <thread>

#include "transfer_flags.hpp"

namespace app {

void wait_for_quiet(std::chrono::milliseconds poll) {
  std::uint8_t running = 1;
  transfer::TRANSFER.compare_exchange_strong(running, 2);
  while (transfer::TRANSFER.load() != 0 || TRANSFER_TASK.load() != 0) std::this_thread::sleep_for(poll);
}

}  // namespace app
