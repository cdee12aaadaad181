#include <cstdio>
#include <cstring>

#include "headless.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return host::run_headless_driver();
  }
  // The window host is not built yet: the program runs its headless driver.
  return host::run_headless_driver();
}
