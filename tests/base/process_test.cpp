// The child-process runner and the descriptor owner.
#include "base/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <atomic>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/harness.hpp"

using namespace std::chrono_literals;

namespace {

base::RunResult sh(const std::string& script, base::RunLimits limits = {}) {
  return base::run({"/bin/sh", "-c", script}, limits);
}

bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

TEST(Run, Outcomes) {
  base::RunLimits capped;
  capped.out_keep = 10;
  capped.err_keep = 3;
  base::RunLimits fed;
  fed.input = "fed\n";
  base::RunLimits stopped;
  stopped.out_stop = 65536;
  base::RunLimits discarded;
  discarded.out = base::Stream::Discard;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    base::RunLimits limits;
    std::function<void(const base::RunResult&)> check;
  };
  const std::vector<Case> cases = {
      {"both streams captured", {"/bin/sh", "-c", "printf out; printf err >&2"}, {}, [](const auto& r) {
         EXPECT_TRUE(r.succeeded());
         EXPECT_EQ(r.out, "out");
         EXPECT_EQ(r.err, "err");
       }},
      {"bytes kept per stream", {"/bin/sh", "-c", "head -c 300000 /dev/zero; printf abcdef >&2"}, capped,
       [](const auto& r) {
         EXPECT_TRUE(r.succeeded());
         EXPECT_EQ(r.out, std::string(10, '\0'));
         EXPECT_EQ(r.out_total, 300000u);
         EXPECT_EQ(r.err, "abc");
         EXPECT_EQ(r.err_total, 6u);
       }},
      {"exit code", {"/bin/sh", "-c", "exit 3"}, {}, [](const auto& r) {
         EXPECT_EQ(r.exit_code, 3);
         EXPECT_FALSE(r.succeeded());
       }},
      {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, {}, [](const auto& r) {
         EXPECT_EQ(r.exit_code, -1);
         EXPECT_EQ(r.signal, SIGKILL);
       }},
      {"no such program", {"/nonexistent/tool"}, {}, [](const auto& r) { EXPECT_EQ(r.error, ENOENT); }},
      {"no program", {}, {}, [](const auto& r) { EXPECT_EQ(r.error, EINVAL); }},
      {"standard input empty", {"/bin/cat"}, {}, [](const auto& r) {
         EXPECT_TRUE(r.succeeded());
         EXPECT_EQ(r.out, "");
       }},
      {"standard input given", {"/bin/cat"}, fed, [](const auto& r) { EXPECT_EQ(r.out, "fed\n"); }},
      {"arguments untouched", {"/usr/bin/printf", "%s|", "a b", "$HOME", "*"}, {}, [](const auto& r) {
         EXPECT_EQ(r.out, "a b|$HOME|*|");
       }},
      {"stopped over its output limit", {"/bin/sh", "-c", "head -c 70000 /dev/zero; exec sleep 1000"}, stopped,
       [](const auto& r) {
         EXPECT_TRUE(r.over_limit);
         EXPECT_FALSE(r.succeeded());
       }},
      {"discarded output", {"/bin/sh", "-c", "echo gone"}, discarded, [](const auto& r) {
         EXPECT_TRUE(r.succeeded());
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.out_total, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(base::run(c.argv, c.limits));
  }
}

TEST(Run, ChildStartsClean) {
  // A descriptor the application left inheritable, a blocked and an ignored
  // signal: none of them reaches the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto previous = std::signal(SIGUSR2, SIG_IGN);
  // The masks are read by the shell's own process after `exec`: read from
  // another process while the shell forks, they would show the signals the
  // shell itself blocks for a moment around each fork.
  auto r = sh("echo $$; cut -d' ' -f5 /proc/$$/stat; [ -e /proc/$$/fd/" + std::to_string(leaked) +
              " ] && echo leaked; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  std::signal(SIGUSR2, previous);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(r.succeeded()) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The process id, its group, the blocked and the ignored signals; a fifth
  // line ("leaked") is the inherited descriptor.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string &pid = lines[0], &pgid = lines[1], &blocked = lines[2], &ignored = lines[3];
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(std::to_string(::getpgrp()), pgid);
  // The classic signals 1-31 (the C library keeps some of its own real-time
  // ones ignored across a start).
  auto classic = [](const std::string& line) { return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFu; };
  EXPECT_EQ(classic(blocked), 0u) << blocked;
  EXPECT_EQ(classic(ignored), 0u) << ignored;
}

TEST(Run, TimeOutKillsTheWholeGroup) {
  // The child starts a helper that would outlive it, then waits itself. A
  // busy machine may end the time before the shell has told the helper's
  // number: then again with a longer one.
  base::RunResult r;
  for (auto timeout : {250ms, 2000ms, 16000ms}) {
    base::RunLimits limits;
    limits.timeout = timeout;
    auto start = std::chrono::steady_clock::now();
    r = sh("sleep 1000 & echo $!; wait", limits);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 30s);  // not the helper's 1000 s
    if (!r.out.empty()) break;
  }
  ASSERT_FALSE(r.out.empty());
  pid_t helper = std::stoi(r.out);
  for (int i = 0; i < 200 && !testing_support::dead(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing_support::dead(helper));
}

// A caller that gives up ends the child like a time-out, told apart by
// `stopped`: once it has said so, and at once when it says so from the start.
TEST(Run, StopEndsTheChild) {
  std::atomic<bool> stop{true};
  base::RunLimits limits;
  limits.timeout = 600s;
  limits.stop = [&] { return stop.load(); };
  auto r = sh("sleep 1000", limits);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.succeeded());

  // Stopped while the child runs: the first look starts the one who gives up.
  stop = false;
  std::thread later;
  limits.stop = [&] {
    if (!later.joinable()) later = std::thread([&] { stop = true; });
    return stop.load();
  };
  r = sh("sleep 1000", limits);
  later.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
}

TEST(UniqueFd, OwnsOnce) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    base::UniqueFd first(a);
    base::UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);
    base::UniqueFd third(b);
    third = std::move(second);  // b closed, a handed over
    EXPECT_FALSE(open_fd(b));
    EXPECT_EQ(third.get(), a);
    EXPECT_EQ(second.get(), -1);
    EXPECT_TRUE(open_fd(a));
  }
  EXPECT_FALSE(open_fd(a));
  base::UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = released.release();
  EXPECT_FALSE(released);
  EXPECT_TRUE(open_fd(raw));
  base::UniqueFd closed(raw);
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(open_fd(raw));
  EXPECT_EQ(closed.close(), 0);
}

// A long-lived child: answers request after request, each answer holding only
// its own output; a child that closes its input is waited for without the
// wait spinning; a child that never answers is ended at the time-out.
TEST(Session, Requests) {
  auto cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  auto echo = base::Session::start({"/bin/sh", "-c", "while read l; do echo \"$l\"; echo \"e$l\" >&2; done"}, {});
  ASSERT_TRUE(echo.has_value());
  for (std::string word : {"a", "b"}) {
    auto a = (*echo)->ask(word + "\n", {}, [&](std::string_view out, std::string_view err) {
      return out.ends_with(word + "\n") && err.ends_with("e" + word + "\n");
    });
    ASSERT_TRUE(a.complete());
    EXPECT_EQ(a.out, word + "\n");
    EXPECT_EQ(a.err, "e" + word + "\n");
  }
  EXPECT_TRUE((*echo)->alive());
  auto never = [](std::string_view, std::string_view) { return false; };
  // A child that ends by itself gets a time-out a busy machine never reaches;
  // one that never answers a short one.
  struct Case {
    const char* name;
    std::string script;
    std::string request;
    bool timed_out;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {"closes its input, ends later", "exec 0<&-; sleep 0.3; exit 3", std::string(1 << 20, 'x'), false, 60s},
      {"never answers", "sleep 1000", "x\n", true, 500ms},
      {"never reads a long request", "sleep 1000", std::string(1 << 20, 'x'), true, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base::Session::start({"/bin/sh", "-c", c.script}, {});
    ASSERT_TRUE(s.has_value());
    base::Session::Limits limits;
    limits.timeout = c.timeout;
    const auto cpu = cpu_ms();
    auto a = (*s)->ask(c.request, limits, never);
    EXPECT_FALSE(a.complete());
    EXPECT_EQ(a.timed_out, c.timed_out);
    EXPECT_EQ(a.ended, !c.timed_out);
    EXPECT_LT(cpu_ms() - cpu, 150);  // waited, not spun
    EXPECT_FALSE((*s)->alive());
  }
}
