// kavro-sorvin: starts the headless driver (kavro-sorvin-headless) when
// asked for --headless, otherwise the window program (kavro-sorvin-window),
// both lying beside it, in this process with the same arguments. Small on
// purpose: it loads no library of the core or of the window, so that it can
// set the allocator's huge-page setting (base/memory.hpp) for the program it
// becomes at almost no cost. The driver never loads the window's libraries.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/memory.hpp"

int main(int argc, char** argv) {
  const char* program = "kavro-sorvin-window";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") program = "kavro-sorvin-headless";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto path = (ec ? std::filesystem::current_path(ec) : self.parent_path()) / program;
  base::ask_for_huge_pages();
  ::execv(path.c_str(), argv);
  const int err = errno;
  base::restore_tunables();
  std::fprintf(stderr, "kavro-sorvin: cannot start %s: %s\n", path.c_str(), std::strerror(err));
  return 1;
}
