// The wait before the process ends (the window's destruction, quit): a
// running transfer is asked to cancel, then the wait lasts until no
// transfer and no exclusive task (a transfer or an update install) runs.
#pragma once
#include <chrono>

namespace app {

void wait_for_quiet(std::chrono::milliseconds poll = std::chrono::milliseconds(30));

}  // namespace app
