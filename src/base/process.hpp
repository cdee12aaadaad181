// The one way the application starts another program.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace base {

// What becomes of the child's standard output or standard error.
enum class Stream {
  Capture,  // a pipe drained while the child runs
  Discard,  // /dev/null
  Inherit,  // the application's own
};

struct RunLimits {
  // How long the child may run; then its process group and the child itself
  // (in case it left that group) are killed and reaped.
  std::chrono::milliseconds timeout = std::chrono::milliseconds::max();
  // How often the time-out and the stop limits below are looked at while the
  // child runs. The wait ends at once when the child ends.
  std::chrono::milliseconds check = std::chrono::milliseconds(10);
  // Bytes kept of each captured stream; the rest is read and dropped.
  std::size_t out_keep = SIZE_MAX;
  std::size_t err_keep = SIZE_MAX;
  // A child found still running, at a check, with more than this many bytes
  // written to a stream is killed like a timed-out one (`over_limit`). A
  // child that ended is judged by its exit alone.
  std::uint64_t out_stop = UINT64_MAX;
  std::uint64_t err_stop = UINT64_MAX;
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  // The bytes of standard input; none: /dev/null.
  std::optional<std::string> input;
  // The child's environment ("NAME=value" entries); none: the application's.
  std::optional<std::vector<std::string>> environment;
  // The child's working folder; empty: the application's.
  std::string folder;
  // argv[0] is looked up in PATH when it holds no "/".
  bool search_path = false;
  // Started in a session of its own and not waited for (reaped in the
  // background); captured streams are discarded.
  bool detach = false;
  // A child still running at the time-out is left running (reaped in the
  // background) instead of killed; `timed_out` tells so. For openers that
  // may become the application they open.
  bool keep_on_timeout = false;
  // When set and found true at a check, the child is killed like a
  // timed-out one (`stopped`): a caller that gives up on its result.
  std::function<bool()> stop = nullptr;
};

struct RunResult {
  int error = 0;        // errno when it could not be started or waited for
  int exit_code = -1;   // when it exited
  int signal = 0;       // when a signal ended it
  bool timed_out = false;
  bool over_limit = false;
  bool stopped = false;
  std::string out;  // the first `out_keep` bytes of standard output
  std::string err;  // the first `err_keep` bytes of standard error
  std::uint64_t out_total = 0;  // bytes written to each captured stream
  std::uint64_t err_total = 0;

  // Started, ended by itself with exit code 0.
  bool succeeded() const { return error == 0 && !timed_out && !over_limit && !stopped && exit_code == 0; }
};

// Starts argv[0] with `argv` (never through a shell) in a process group of
// its own, every signal at its default and none blocked, no descriptor of
// the application but the three standard ones, and waits for it within
// `limits`. Captured streams are read while it runs, and after it ended for
// at most one more second (a descendant may still hold them open).
RunResult run(const std::vector<std::string>& argv, const RunLimits& limits = {});

// A child that stays running and answers one request after another: its
// standard input is a pipe the application writes requests into, its
// standard output and error are pipes read per request. Started like `run`'s
// children (process group of its own, default signals, no other descriptor)
// and, in addition, killed by the system when the application ends, however
// it ends, so no child outlives it. Ended (group killed, child reaped) when
// destroyed, and after any request that failed.
class Session {
 public:
  struct Options {
    // The child's environment ("NAME=value" entries); none: the application's.
    std::optional<std::vector<std::string>> environment;
    // The child's working folder; empty: the application's.
    std::string folder;
  };
  struct Limits {
    std::chrono::milliseconds timeout = std::chrono::milliseconds::max();
    // More than this many bytes on a stream before the answer is complete
    // ends the child (`over_limit`).
    std::uint64_t out_stop = UINT64_MAX;
    std::uint64_t err_stop = UINT64_MAX;
  };
  struct Answer {
    int error = 0;          // errno of a failed write or wait
    bool timed_out = false;
    bool over_limit = false;
    bool ended = false;     // the child ended before the answer was complete
    int exit_code = -1;     // when it ended by exiting
    int signal = 0;         // when a signal ended it
    std::string out, err;   // what this request's answer wrote on each stream
    bool complete() const { return error == 0 && !timed_out && !over_limit && !ended; }
  };
  // Tells, from what a request's answer has written so far on each stream,
  // whether it is complete. Called after every read.
  using Complete = std::function<bool(std::string_view out, std::string_view err)>;

  // Starts argv[0] (a path; never through a shell). Error: the errno.
  static std::expected<std::unique_ptr<Session>, int> start(const std::vector<std::string>& argv, const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes `request` to the child and reads until `complete` says so, within
  // `limits`. Anything but a complete answer ends the child.
  Answer ask(std::string_view request, const Limits& limits, const Complete& complete);
  // Still running and usable (checked without waiting).
  bool alive();
  pid_t pid() const { return pid_; }

 private:
  Session() = default;
  void end();
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_, pidfd_;
  bool dead_ = false;
};

}  // namespace base
