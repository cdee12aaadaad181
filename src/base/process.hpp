// How the application starts a helper tool.
#pragma once
#include <csignal>
#include <spawn.h>

namespace base {

// Spawn attributes of every helper tool: its own process group (a stop or a
// time-out kills the tool and whatever it started), default SIGPIPE and an
// empty signal mask whatever the application set. `attr` is initialised here;
// the caller destroys it.
inline void tool_spawn_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

}  // namespace base
