// kavro-sorvin: with --headless the core behind JSON lines on standard input
// and output; otherwise the window program beside it (kavro-sorvin-window)
// takes over this process with the same arguments. The driver thus never
// loads the window's libraries. Both run with the allocator asking for huge
// pages (base/memory.hpp).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/memory.hpp"
#include "driver/headless.hpp"
#include "handoff/native.hpp"
#include "host/host.hpp"

int main(int argc, char** argv) {
  // Started again by itself below: the variable is put back at once.
  const bool again = base::restore_tunables();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") {
      if (!again && base::ask_for_huge_pages()) {
        ::execv("/proc/self/exe", argv);
        base::restore_tunables();  // runs on without them
      }
      // The hand-off open refuses to wait on the event-loop thread.
      workflow::native::record_main_thread();
      return host::run_headless_driver();
    }
  if (!again) base::ask_for_huge_pages();
  const auto window = host::program_folder() / "kavro-sorvin-window";
  ::execv(window.c_str(), argv);
  base::restore_tunables();
  std::fprintf(stderr, "kavro-sorvin: cannot start %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}
