#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <expected>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace base {

namespace {

// The C views of an argument list and an environment that exec needs, built
// before any fork so the child only makes system calls.
struct ExecStrings {
  std::vector<char*> args;
  std::vector<char*> env;
  char* const* envp = environ;

  ExecStrings(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& environment) {
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (environment) {
      for (const auto& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
      envp = env.data();
    }
  }
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child has ended, what is left in its pipes is read at once; a
// descendant that still holds a pipe open is not waited for longer than this.
constexpr auto kFinalReadBound = std::chrono::seconds(1);
// Reads of one stream per round, so that a fast writer cannot hold off the
// time-out.
constexpr int kReadsPerRound = 16;

// Moves a descriptor above the standard streams (an application started
// with one of them closed gets 0, 1 or 2 back from pipe()).
int lift(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto* end : {&p.read, &p.write})
    if (int e = lift(*end); e != 0) return std::unexpected(e);
  ::fcntl(p.read.get(), F_SETFL, O_NONBLOCK);
  return p;
}

// The bytes of standard input in an unlinked memory file, read from the start.
std::expected<UniqueFd, int> input_file(const std::string& bytes) {
  UniqueFd fd(::memfd_create("input", MFD_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (int e = lift(fd); e != 0) return std::unexpected(e);
  if (int e = write_all(fd.get(), bytes.data(), bytes.size()); e != 0) return std::unexpected(e);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return fd;
}

// One captured stream, read without blocking.
struct Drain {
  UniqueFd fd;
  std::string* data = nullptr;
  std::uint64_t* total = nullptr;
  std::size_t keep = SIZE_MAX;

  bool open() const { return static_cast<bool>(fd); }
  // Reads what is available now; closes the end at end of file.
  void pump() {
    char buf[65536];
    for (int i = 0; fd && i < kReadsPerRound;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        auto got = static_cast<std::size_t>(n);
        *total += got;
        data->append(buf, std::min(got, keep - std::min(keep, data->size())));
        ++i;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of file, or an error that ends the stream
    }
  }
};

// Waits until a stream or the child's pidfd is ready, at most `wait`, and
// reads what came.
void wait_ready(Drain& out, Drain& err, int pidfd, milliseconds wait) {
  pollfd fds[3];
  nfds_t n = 0;
  for (Drain* d : {&out, &err})
    if (d->open()) fds[n++] = {d->fd.get(), POLLIN, 0};
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  int ms = static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, INT_MAX));
  if (::poll(fds, n, ms) > 0) {
    out.pump();
    err.pump();
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the group: whatever the child started
  ::kill(pid, SIGKILL);   // the child, in case it left its group
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The file actions and attributes of one start; destroyed with it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void stream(int target, Stream how, const Pipe* pipe) {
    if (how == Stream::Capture && pipe) posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), target);
    else if (how != Stream::Inherit) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunLimits& limits) {
  RunResult result;
  if (argv.empty()) {
    result.error = EINVAL;
    return result;
  }
  const bool capture_out = limits.out == Stream::Capture && !limits.detach;
  const bool capture_err = limits.err == Stream::Capture && !limits.detach;
  std::optional<Pipe> out_pipe, err_pipe;
  for (auto [wanted, pipe] : {std::pair{capture_out, &out_pipe}, std::pair{capture_err, &err_pipe}}) {
    if (!wanted) continue;
    auto p = make_pipe();
    if (!p) {
      result.error = p.error();
      return result;
    }
    *pipe = std::move(*p);
  }
  UniqueFd input;
  if (limits.input) {
    auto f = input_file(*limits.input);
    if (!f) {
      result.error = f.error();
      return result;
    }
    input = std::move(*f);
  }

  SpawnSetup setup;
  if (input) posix_spawn_file_actions_adddup2(&setup.actions, input.get(), STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  setup.stream(STDOUT_FILENO, limits.out, out_pipe ? &*out_pipe : nullptr);
  setup.stream(STDERR_FILENO, limits.err, err_pipe ? &*err_pipe : nullptr);
  if (!limits.folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, limits.folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (limits.detach) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags));

  ExecStrings strings(argv, limits.environment);
  auto& args = strings.args;
  char* const* envp = strings.envp;

  pid_t pid = 0;
  int rc = limits.search_path ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp)
                              : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp);
  input.reset();
  Drain out, err;
  if (out_pipe) out = Drain{std::move(out_pipe->read), &result.out, &result.out_total, limits.out_keep};
  if (err_pipe) err = Drain{std::move(err_pipe->read), &result.err, &result.err_total, limits.err_keep};
  out_pipe.reset();  // the write ends: only the child holds them now
  err_pipe.reset();
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  if (limits.detach) {
    reap_in_background(pid);
    return result;
  }

  // Wakes the wait as soon as the child ends; without it the rounds alone
  // find the end.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by nature
  const auto check = std::clamp(limits.check, milliseconds(1), milliseconds(std::chrono::hours(24)));
  const auto start = Clock::now();
  auto next_check = start;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result.error = errno;
      kill_and_reap(pid);
      return result;
    }
    if (r == pid) break;
    const auto now = Clock::now();
    const auto ran = std::chrono::duration_cast<milliseconds>(now - start);
    if (ran > limits.timeout) {
      result.timed_out = true;
      if (limits.keep_on_timeout) reap_in_background(pid);
      else kill_and_reap(pid);
      return result;
    }
    if (now >= next_check) {
      if (result.out_total > limits.out_stop || result.err_total > limits.err_stop) {
        result.over_limit = true;
        kill_and_reap(pid);
        return result;
      }
      if (limits.stop && limits.stop()) {
        result.stopped = true;
        kill_and_reap(pid);
        return result;
      }
      next_check = now + check;
    }
    auto until_check = std::chrono::ceil<milliseconds>(next_check - now);
    wait_ready(out, err, pidfd.get(), std::min(until_check, limits.timeout - ran) + milliseconds(1));
  }
  pidfd.reset();

  const auto bound = Clock::now() + kFinalReadBound;
  out.pump();
  err.pump();
  while ((out.open() || err.open()) && Clock::now() < bound)
    wait_ready(out, err, -1, std::chrono::ceil<milliseconds>(bound - Clock::now()));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------- Session

namespace {

// Long-running children are started from this one thread, which lives as long
// as the application: the system's "parent died" signal follows the thread
// that started a child, and a pool thread may retire while its child works on.
class Launcher {
 public:
  static Launcher& shared() {
    static auto* launcher = new Launcher;  // never destroyed: its thread ends with the process
    return *launcher;
  }
  template <class F>
  auto call(F&& f) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(m_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Writes without ever raising SIGPIPE in the application: the signal is
// blocked for this thread during the write and a pending one taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  const int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

std::expected<std::unique_ptr<Session>, int> Session::start(const std::vector<std::string>& argv,
                                                            const Options& options) {
  if (argv.empty()) return std::unexpected(EINVAL);
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();  // carries the errno of a failed exec; closed by a good one
  if (!report) return std::unexpected(report.error());
  // The child's ends block (it waits for its next request); ours do not.
  ::fcntl(in->read.get(), F_SETFL, 0);
  ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(report->read.get(), F_SETFL, 0);  // waits for the exec

  // Everything the child needs is ready before it exists: after fork it only
  // makes system calls.
  ExecStrings strings(argv, options.environment);
  auto& args = strings.args;
  char* const* envp = strings.envp;
  const char* folder = options.folder.empty() ? nullptr : options.folder.c_str();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  const int in_fd = in->read.get(), out_fd = out->write.get(), err_fd = err->write.get(),
            report_fd = report->write.get();

  auto started = Launcher::shared().call([&]() -> std::pair<pid_t, int> {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
      }
      // Every other descriptor closes with the exec (they are close-on-exec
      // here) or now; the report pipe closes with a good exec.
      constexpr unsigned kCloseRangeCloexec = 1U << 2;
      if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, kCloseRangeCloexec) != 0)
        for (int fd = STDERR_FILENO + 1; fd < 4096; ++fd)
          if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (folder && ::chdir(folder) != 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
      }
      ::execve(args[0], args.data(), envp);
      int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    return {pid, 0};
  });
  if (started.first < 0) return std::unexpected(started.second);
  const pid_t pid = started.first;
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    kill_and_reap(pid);
    return std::unexpected(failure ? failure : EIO);
  }
  std::unique_ptr<Session> s(new Session);
  s->pid_ = pid;
  s->in_ = std::move(in->write);
  s->out_ = std::move(out->read);
  s->err_ = std::move(err->read);
  s->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return s;
}

Session::~Session() { end(); }

void Session::end() {
  if (pid_ > 0) {
    in_.reset();
    kill_and_reap(pid_);
    pid_ = -1;
  }
  dead_ = true;
  out_.reset();
  err_.reset();
  pidfd_.reset();
}

bool Session::alive() {
  if (dead_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) pid_ = -1;  // reaped here
  end();
  return false;
}

Session::Answer Session::ask(std::string_view request, const Limits& limits, const Complete& complete) {
  Answer a;
  if (!alive()) {
    a.ended = true;
    return a;
  }
  const auto start = Clock::now();
  std::size_t sent = 0;
  bool closed = false;  // the child closed its standard input: nothing more goes in
  for (;;) {
    // What can be written now.
    while (sent < request.size() && !closed) {
      ssize_t n = write_no_sigpipe(in_.get(), request.data() + sent, request.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EPIPE) {  // it ended, or is ending: found below
        closed = true;
        break;
      }
      a.error = errno;
      end();
      return a;
    }
    // What can be read now.
    bool eof = false;
    auto drain = [&] {
      for (auto [fd, data] : {std::pair{out_.get(), &a.out}, std::pair{err_.get(), &a.err}}) {
        char buf[65536];
        for (int i = 0; i < kReadsPerRound; ++i) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) {
            data->append(buf, static_cast<std::size_t>(n));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n == 0) eof = true;
          break;
        }
      }
    };
    drain();
    if (sent == request.size() && complete(a.out, a.err)) return a;
    if (a.out.size() > limits.out_stop || a.err.size() > limits.err_stop) {
      a.over_limit = true;
      end();
      return a;
    }
    int status = 0;
    const pid_t r = eof ? 0 : ::waitpid(pid_, &status, WNOHANG);
    if (eof || r == pid_) {
      // It ended (or closed its output, which ends it here): what it wrote
      // last is kept for the message.
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) a.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) a.signal = WTERMSIG(status);
      }
      drain();
      a.ended = true;
      end();
      return a;
    }
    const auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (ran > limits.timeout) {
      a.timed_out = true;
      end();
      return a;
    }
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {out_.get(), POLLIN, 0};
    fds[n++] = {err_.get(), POLLIN, 0};
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (sent < request.size() && !closed) fds[n++] = {in_.get(), POLLOUT, 0};
    const auto left = limits.timeout - ran;
    // Bounded before the rounding up: with no time limit `left` is the
    // largest count there is, and one more would overflow.
    const int ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 999) + 1);
    ::poll(fds, n, ms);
  }
}

}  // namespace base
