// kavro-sorvin: starts the headless driver (kavro-sorvin-headless) when
// asked for --headless (or --version, --help), otherwise the window program (kavro-sorvin-window),
// both lying beside it, in this process with the same arguments. Small on
// purpose: it loads no library of the core or of the window, so that it can
// set the allocator's huge-page setting (base/memory.hpp) for the program it
// becomes at almost no cost. The driver never loads the window's libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/memory.hpp"

namespace {

constexpr const char* kUsage = "Usage: kavro-sorvin [--headless | --screenshot=FILE | --version | --help]\n";

// What the window program takes; it opens no files given on the command line.
bool window_option(std::string_view a) {
  return a.starts_with("--screenshot=") || a == "--automation";
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "kavro-sorvin-window";
  // --version and --help print and exit: the headless program answers them,
  // so that neither loads the window's libraries nor needs a display.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--headless" || a == "--version" || a == "--help") program = "kavro-sorvin-headless";
  }
  // A mistyped option ("-h", "--versoin") is said, not taken for a start of
  // the window.
  if (std::string_view(program) == "kavro-sorvin-window")
    for (int i = 1; i < argc; ++i)
      if (!window_option(argv[i])) {
        std::fprintf(stderr, "kavro-sorvin: unknown option %s\n%s", argv[i], kUsage);
        return 2;
      }
  // Only the folder this program lies in: never the current folder, where
  // any file of that name could lie.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "kavro-sorvin: cannot find its own folder to start %s: %s\n", program, ec.message().c_str());
    return 1;
  }
  const auto path = self.parent_path() / program;
  // A link back to this launcher would start it again and again.
  struct stat me{}, it{};
  if (::stat("/proc/self/exe", &me) == 0 && ::stat(path.c_str(), &it) == 0 && me.st_dev == it.st_dev &&
      me.st_ino == it.st_ino) {
    std::fprintf(stderr, "kavro-sorvin: cannot start %s: it is this launcher itself\n", path.c_str());
    return 1;
  }
  base::ask_for_huge_pages();
  ::execv(path.c_str(), argv);
  const int err = errno;
  base::restore_tunables();
  std::fprintf(stderr, "kavro-sorvin: cannot start %s: %s\n", path.c_str(), std::strerror(err));
  return 1;
}
