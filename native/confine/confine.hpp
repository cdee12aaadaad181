// Confinement of the photo tools (tessary, glimmet). A tool forks once: the
// child opens what it needs, then locks itself (resource limits and a
// system-call filter: no new files, no programs, no sockets) before it reads
// the photo, and writes its output file and its standard output into
// anonymous in-memory files. The parent never reads the photo: when the child
// succeeded it copies the output into place and prints the line; when the
// child was killed it ends the same way, so callers see a failed run.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace confine {

struct Limits {
  uint64_t memory = 0;  // address space of the child, bytes
  uint64_t output = 0;  // largest file the child may write, bytes
};

struct Outcome {
  int status = -1;  // the child's exit status, when it exited
  int signal = 0;   // the signal that ended it, else 0
  int output = -1;  // in-memory file holding the output the child wrote
  int line = -1;    // in-memory file holding the child's standard output
};

// Runs `body(output_fd)` in a child process whose standard output goes to an
// in-memory file; the body's result is the child's exit status. False when no
// child could be made (the reason is on standard error).
bool run(const std::function<int(int output_fd)>& body, Outcome& outcome);

// In the child, once its files are open: sets the limits and installs the
// filter. False (with the reason on standard error) when that failed.
bool lock(const Limits& limits);

// Opens `path` for reading when it is a regular file (a link to one
// included), without waiting on a FIFO or a device put in its place: -1 with
// errno set otherwise (EINVAL for what is not a regular file).
int open_regular(const char* path);

// Copies the whole of `from` (from its start) to `to`; false on a failure.
bool copy(int from, int to);

// Ends the calling process by `signal`, as the child was ended, without a
// core file; a line naming the signal goes to standard error first.
[[noreturn]] void end_by(int signal);

}  // namespace confine
