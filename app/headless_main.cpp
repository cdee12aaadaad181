// kavro-sorvin-headless: the core behind JSON lines on standard input and
// output (`kavro-sorvin --headless` starts it), without the window's
// libraries. It also answers --version and --help for the launcher, which
// opens no window for them.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/memory.hpp"
#include "base/version.hpp"
#include "driver/headless.hpp"
#include "handoff/native.hpp"

namespace {

// The command line as the manual page (packaging/kavro-sorvin.1) gives it.
constexpr const char* kHelp =
    "Usage: kavro-sorvin [--headless | --screenshot=FILE | --version | --help]\n"
    "Sort a photo shoot: rate, label and pick photos, keep XMP in step, copy the keepers safely.\n"
    "\n"
    "Without an option, opens the window.\n"
    "  --headless         answer JSON requests, one per line, on standard input, without a window;\n"
    "                     replies and events are written to standard output\n"
    "  --screenshot=FILE  open the window, save its first painted frame as a PNG file, and exit\n"
    "  --version          print the version and exit\n"
    "  --help             print this help and exit\n"
    "\n"
    "Data: $XDG_DATA_HOME/com.kavro.sorvin; previews: $XDG_CACHE_HOME/com.kavro.sorvin.\n";

}  // namespace

int main(int argc, char** argv) {
  // Started by kavro-sorvin with the allocator's settings: programs started
  // from here get the environment as it was.
  base::restore_tunables();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--version") {
      std::printf("kavro-sorvin %s\n", std::string(base::program_version()).c_str());
      return 0;
    }
    if (a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  // The hand-off open refuses to wait on the event-loop thread.
  workflow::native::record_main_thread();
  return host::run_headless_driver();
}
