#include "confine.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace confine {
namespace {

bool set_limit(int resource, uint64_t value) {
  struct rlimit r {};
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(value);
  return ::setrlimit(resource, &r) == 0;
}

int memory_file(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// What decoding and writing need. Everything else ends the process, except
// opening files, which fails with EACCES so a library that looks for an
// optional file carries on without it.
bool install_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) return false;
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  const int allowed[] = {
      SCMP_SYS(read),          SCMP_SYS(pread64),        SCMP_SYS(readv),          SCMP_SYS(preadv),
      SCMP_SYS(write),         SCMP_SYS(writev),         SCMP_SYS(pwrite64),       SCMP_SYS(lseek),
      SCMP_SYS(close),         SCMP_SYS(fstat),
      SCMP_SYS(ftruncate),     SCMP_SYS(fsync),          SCMP_SYS(fdatasync),
      SCMP_SYS(dup),           SCMP_SYS(mmap),           SCMP_SYS(munmap),         SCMP_SYS(mremap),
      SCMP_SYS(mprotect),      SCMP_SYS(madvise),        SCMP_SYS(brk),            SCMP_SYS(futex),
      SCMP_SYS(set_robust_list), SCMP_SYS(rseq),        SCMP_SYS(set_tid_address),
      SCMP_SYS(rt_sigaction),  SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),   SCMP_SYS(sigaltstack),
      SCMP_SYS(getpid),        SCMP_SYS(gettid),         SCMP_SYS(getuid),         SCMP_SYS(geteuid),
      SCMP_SYS(getgid),        SCMP_SYS(getegid),        SCMP_SYS(sched_yield),
      SCMP_SYS(nanosleep),     SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
      SCMP_SYS(clock_getres),  SCMP_SYS(getrandom),      SCMP_SYS(sysinfo),        SCMP_SYS(getrusage),
      SCMP_SYS(getrlimit),     SCMP_SYS(eventfd2),       SCMP_SYS(poll),
      SCMP_SYS(ppoll),         SCMP_SYS(pipe2),          SCMP_SYS(membarrier),     SCMP_SYS(exit),
      SCMP_SYS(exit_group),    SCMP_SYS(uname),          SCMP_SYS(getcwd),
      SCMP_SYS(times),
      SCMP_SYS(umask),
  };
  for (int sc : allowed) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sc, 0) == 0;
  // Calls that could reach another process end the child like any other
  // call outside the list: a child taken over by a hostile photo must not
  // renice, re-limit or signal other processes of the same user.
  // fcntl: only the descriptor commands the libraries use. F_SETOWN, F_SETSIG,
  // F_SETLEASE, F_NOTIFY and O_ASYNC would let the kernel signal any process
  // (F_SETOWN + F_SETSIG(SIGKILL) + O_ASYNC on its own pipe kills one).
  for (int cmd : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_GET_SEALS, F_ADD_SEALS})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd))) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, SCMP_A1(SCMP_CMP_EQ, F_SETFL),
                              SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)) == 0;
  // Priorities and limits of the calling process only: pid 0, and for the
  // priority calls PRIO_PROCESS (PRIO_PGRP with 0 is the whole group, the
  // tool that started the child among them).
  for (int sc : {SCMP_SYS(getpriority), SCMP_SYS(setpriority)})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sc, 2, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(PRIO_PROCESS)),
                                SCMP_A1(SCMP_CMP_EQ, 0)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
  // Scheduling facts of this process (0, or its own id, which is its first
  // thread's). Any other id fails with "no such process", whether it exists
  // or not, so nothing is learnt of other processes; the decoders' threads
  // ask by their own thread id (pthread_getaffinity_np) and fall back on
  // that failure, which the filter cannot tell from another process's id.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int sc : {SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler)}) {
    for (scmp_datum_t pid : {scmp_datum_t{0}, self})
      ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sc, 1, SCMP_A0(SCMP_CMP_EQ, pid)) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ESRCH), sc, 1, SCMP_A0(SCMP_CMP_GT, self)) == 0;
    // (0 is below too: the filter tries the equal values first, as the
    // confinement test shows.)
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ESRCH), sc, 1, SCMP_A0(SCMP_CMP_LT, self)) == 0;
  }
  // Metadata of open descriptors only: the C library's fstat is fstatat of
  // a descriptor with an empty path (AT_EMPTY_PATH). A lookup from the
  // working folder, or without that flag, fails with EACCES like opening a
  // file does. (The path itself is out of the filter's sight: an absolute
  // one beside a descriptor is still looked up.)
  constexpr scmp_datum_t kLastFd = 0x7FFFFFFF;
  // newfstatat has its flags fourth, statx third.
  for (auto [sc, flags] : {std::pair{SCMP_SYS(newfstatat), 3u}, std::pair{SCMP_SYS(statx), 2u}}) {
    const scmp_arg_cmp empty_path{flags, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH};
    const scmp_arg_cmp no_empty_path{flags, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0};
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sc, 2, SCMP_A0(SCMP_CMP_LE, kLastFd), empty_path) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), sc, 1, SCMP_A0(SCMP_CMP_GT, kLastFd)) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), sc, 2, SCMP_A0(SCMP_CMP_LE, kLastFd), no_empty_path) == 0;
  }
  // Threads only: a new process could run outside the filter's purpose.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  // clone3 passes its flags in memory the filter cannot see: the C library
  // falls back to clone when it is missing.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Thread names; a signal to oneself (abort).
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))) == 0;
  // Terminal queries of the C library (is standard output a terminal?).
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0) == 0;
  for (int sc : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat)})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), sc, 0) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

}  // namespace

bool run(const std::function<int(int)>& body, Outcome& outcome) {
  outcome = Outcome{};
  outcome.output = memory_file("output");
  outcome.line = memory_file("line");
  if (outcome.output < 0 || outcome.line < 0) {
    std::fprintf(stderr, "cannot make an in-memory file: %s\n", std::strerror(errno));
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "cannot start the worker: %s\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    // The parent goes when the child's work is done; a child left alone ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // it went before the request took hold
    if (::dup2(outcome.line, STDOUT_FILENO) < 0) ::_exit(1);
    int status = body(outcome.output);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "cannot wait for the worker: %s\n", std::strerror(errno));
      return false;
    }
  }
  if (WIFEXITED(ws)) outcome.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) outcome.signal = WTERMSIG(ws);
  return true;
}

bool lock(const Limits& limits) {
  // A file over the limit fails to write (EFBIG) rather than ending the
  // process; a crash leaves no core file.
  ::signal(SIGXFSZ, SIG_IGN);
  bool ok = set_limit(RLIMIT_CORE, 0) && set_limit(RLIMIT_AS, limits.memory) && set_limit(RLIMIT_FSIZE, limits.output);
  if (!ok || !install_filter()) {
    std::fprintf(stderr, "cannot confine the worker: %s\n", std::strerror(errno));
    return false;
  }
#ifdef KAVRO_CONFINE_TEST_HOOK
  // Test builds only: make a forbidden call on request, to prove the filter.
  if (const char* call = std::getenv("KAVRO_TEST_FORBIDDEN_CALL"); call && *call) {
    if (std::strcmp(call, "socket") == 0) ::socket(AF_INET, SOCK_STREAM, 0);
  }
#endif
  return true;
}

int open_regular(const char* path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer; no terminal is ever taken as the controlling one.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool copy(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return false;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

void end_by(int signal) {
  std::fprintf(stderr, "%s\n", strsignal(signal));
  std::fflush(stderr);
  set_limit(RLIMIT_CORE, 0);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace confine
