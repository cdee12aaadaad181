// kavro-sorvin-headless: the core behind JSON lines on standard input and
// output (`kavro-sorvin --headless` starts it), without the window's
// libraries.
#include "base/memory.hpp"
#include "driver/headless.hpp"
#include "handoff/native.hpp"

int main() {
  // Started by kavro-sorvin with the allocator's settings: programs started
  // from here get the environment as it was.
  base::restore_tunables();
  // The hand-off open refuses to wait on the event-loop thread.
  workflow::native::record_main_thread();
  return host::run_headless_driver();
}
