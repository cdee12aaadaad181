// The confinement of the photo tools: what a locked child may still do, and
// that every call reaching another process ends it.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confine.hpp"

namespace {

// Runs `call` in a confined child; the outcome tells how it ended. No memory
// limit: the sanitizer builds map far more address space than a tool.
confine::Outcome confined(const std::function<int()>& call) {
  confine::Outcome outcome;
  const bool started = confine::run(
      [&](int) {
        if (!confine::lock({~uint64_t{0}, 1 << 20})) return 90;
        return call() == -1 ? 91 : 0;
      },
      outcome);
  EXPECT_TRUE(started);
  return outcome;
}

struct Case {
  std::string name;
  std::function<int()> call;
  bool allowed;
};

TEST(Confine, CallsReachingOtherProcessesEndTheChild) {
  // The test process stands for any other process of the same user.
  const pid_t other = ::getpid();
  static int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int fd = pipe_fds[0];
  struct rlimit r {};
  const int priority = ::getpriority(PRIO_PROCESS, 0);
  const std::vector<Case> cases = {
      {"fcntl F_GETFL", [=] { return ::fcntl(fd, F_GETFL); }, true},
      {"fcntl F_SETFL O_NONBLOCK", [=] { return ::fcntl(fd, F_SETFL, O_NONBLOCK); }, true},
      {"fcntl F_SETFD", [=] { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }, true},
      {"fcntl F_DUPFD_CLOEXEC", [=] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }, true},
      {"setpriority of itself", [] { return ::setpriority(PRIO_PROCESS, 0, 1); }, true},
      {"getpriority of itself", [] { return ::getpriority(PRIO_PROCESS, 0), 0; }, true},
      {"getrlimit of itself (prlimit64 pid 0)", [&] { return ::prlimit(0, RLIMIT_NOFILE, nullptr, &r); }, true},
      {"fcntl F_SETOWN", [=] { return ::fcntl(fd, F_SETOWN, other); }, false},
      {"fcntl F_SETOWN_EX", [=] {
         struct f_owner_ex owner {F_OWNER_PID, other};
         return ::fcntl(fd, F_SETOWN_EX, &owner);
       }, false},
      {"fcntl F_SETSIG", [=] { return ::fcntl(fd, F_SETSIG, SIGKILL); }, false},
      {"fcntl F_SETFL O_ASYNC", [=] { return ::fcntl(fd, F_SETFL, O_ASYNC | O_NONBLOCK); }, false},
      {"fcntl F_SETLEASE", [=] { return ::fcntl(fd, F_SETLEASE, F_RDLCK); }, false},
      {"fcntl F_NOTIFY", [=] { return ::fcntl(fd, F_NOTIFY, DN_MODIFY); }, false},
      {"setpriority of another process", [=] { return ::setpriority(PRIO_PROCESS, other, 19); }, false},
      {"setpriority of the process group", [] { return ::setpriority(PRIO_PGRP, 0, 19); }, false},
      {"setpriority of the user", [] { return ::setpriority(PRIO_USER, 0, 19); }, false},
      {"getpriority of another process", [=] { return ::getpriority(PRIO_PROCESS, other); }, false},
      {"scheduling facts of itself", [] {
         cpu_set_t set;
         struct sched_param param {};
         return ::sched_getaffinity(0, sizeof set, &set) | ::sched_getparam(0, &param) | ::sched_getscheduler(0);
       }, true},
      {"metadata of an open descriptor", [=] {
         struct stat st {};
         return ::fstat(fd, &st);
       }, true},
      {"metadata of a path fails", [] {
         struct stat st {};
         struct statx sx {};
         const bool refused = ::stat("/", &st) == -1 && errno == EACCES && ::lstat("/etc", &st) == -1 &&
                              errno == EACCES && ::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx) == -1 &&
                              errno == EACCES;
         return refused ? 0 : -1;
       }, true},
      {"get_robust_list of another process", [=] {
         void* head = nullptr;
         size_t length = 0;
         return static_cast<int>(::syscall(SYS_get_robust_list, other, &head, &length));
       }, false},
      // Scheduling facts of any other id: "no such process", whether it
      // exists (this process, a lower id) or not (a higher one); a thread
      // asking by its own id gets the same answer and goes on.
      {"scheduling facts of other ids fail alike", [=] {
         struct sched_param param {};
         cpu_set_t set;
         bool alike = true;
         for (pid_t id : {other, pid_t{0x3FFFFFFF}}) {
           alike = alike && ::sched_getparam(id, &param) == -1 && errno == ESRCH;
           alike = alike && ::sched_getaffinity(id, sizeof set, &set) == -1 && errno == ESRCH;
           alike = alike && ::sched_getscheduler(id) == -1 && errno == ESRCH;
         }
         return alike ? 0 : -1;
       }, true},
      {"a thread's affinity by its own id", [] {
         int answer = 0;
         std::thread worker([&] {
           cpu_set_t set;
           answer = ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
         });
         worker.join();
         return answer == ESRCH ? 0 : -1;
       }, true},
      {"prlimit64 of another process", [=] {
         struct rlimit one {1, 1};
         return ::prlimit(other, RLIMIT_NOFILE, &one, nullptr);
       }, false},
  };
  for (const auto& c : cases) {
    auto o = confined(c.call);
    if (c.allowed) {
      EXPECT_EQ(o.signal, 0) << c.name;
      EXPECT_EQ(o.status, 0) << c.name;
    } else {
      EXPECT_EQ(o.signal, SIGSYS) << c.name;
    }
    ::close(o.output);
    ::close(o.line);
  }
  // Nothing reached this process: its priority and limits are as they were.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), priority);
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_GT(files.rlim_cur, 1u);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
