// kavro-sorvin, the launcher: it becomes the program beside it, with the
// caller's arguments and process, or says plainly that it cannot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The built launcher copied into `dir`, alone.
fs::path copy_launcher(const fs::path& dir) {
  const fs::path to = dir / "kavro-sorvin";
  fs::copy_file(testing_support::driver_program(), to);
  return to;
}

// A stand-in for one of the two programs: prints its name, its parent's
// process id, GLIBC_TUNABLES and its arguments, each ended by a NUL byte.
void stand_in(const fs::path& dir, const std::string& name) {
  testing_support::write(dir / name,
                         "#!/bin/sh\nprintf '%s\\0' " + name +
                             " \"$PPID\" \"${GLIBC_TUNABLES-unset}\" \"$@\"\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

std::vector<std::string> fields(const std::string& out) {
  std::vector<std::string> v;
  for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
    v.push_back(out.substr(at, end - at));
  return v;
}

base::RunResult launch(const fs::path& launcher, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
  args.insert(args.begin(), launcher.string());
  env.push_back("PATH=/usr/bin:/bin");
  base::RunLimits limits;
  limits.environment = env;
  limits.timeout = std::chrono::seconds(20);
  return base::run(args, limits);
}

TEST(Launcher, BecomesTheProgramBesideIt) {
  TempDir dir;
  const auto launcher = copy_launcher(dir.path());
  stand_in(dir.path(), "kavro-sorvin-window");
  stand_in(dir.path(), "kavro-sorvin-headless");
  const std::string ppid = std::to_string(::getpid());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> seen;  // name, parent, tunables, arguments...
  };
  const std::string odd = "caf\xe9 \xff\xfe";  // not UTF-8
  const Case cases[] = {
      {{}, {}, {"kavro-sorvin-window", ppid, "glibc.malloc.hugetlb=1"}},
      {{"--headless"}, {}, {"kavro-sorvin-headless", ppid, "glibc.malloc.hugetlb=1", "--headless"}},
      {{"two words", "-x", "--", odd, "--headless", ""},
       {},
       {"kavro-sorvin-headless", ppid, "glibc.malloc.hugetlb=1", "two words", "-x", "--", odd, "--headless", ""}},
      // Printing the version or the help opens no window.
      {{"--version"}, {}, {"kavro-sorvin-headless", ppid, "glibc.malloc.hugetlb=1", "--version"}},
      {{"--help"}, {}, {"kavro-sorvin-headless", ppid, "glibc.malloc.hugetlb=1", "--help"}},
      {{"--screenshot=/tmp/a b.png", "--automation"},
       {},
       {"kavro-sorvin-window", ppid, "glibc.malloc.hugetlb=1", "--screenshot=/tmp/a b.png", "--automation"}},
      // The user's own settings are kept; their huge-page choice stands.
      {{"--headless"},
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=2"},
       {"kavro-sorvin-headless", ppid, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", "--headless"}},
      {{}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, {"kavro-sorvin-window", ppid, "glibc.malloc.hugetlb=0"}},
  };
  for (const auto& c : cases) {
    auto r = launch(launcher, c.args, c.env);
    ASSERT_TRUE(r.succeeded()) << r.err;
    // Same process: its parent is this test, not a launcher waiting for it.
    EXPECT_EQ(fields(r.out), c.seen);
  }
}

// An option the window does not know is said, with the usage, and starts nothing.
TEST(Launcher, UnknownOptionPrintsTheUsage) {
  TempDir dir;
  const auto launcher = copy_launcher(dir.path());
  stand_in(dir.path(), "kavro-sorvin-window");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--versoin"}, {"--headless=no"}, {"--screenshot=/tmp/a.png", "photo.jpg"}, {""}}) {
    auto r = launch(launcher, args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("unknown option " + args.back() + "\nUsage: kavro-sorvin ["), std::string::npos) << r.err;
  }
}

TEST(Launcher, MissingProgramIsAnError) {
  TempDir dir;
  const auto launcher = copy_launcher(dir.path());
  for (const auto& [args, program] : {std::pair<std::vector<std::string>, std::string>{{}, "kavro-sorvin-window"},
                                      {{"--headless"}, "kavro-sorvin-headless"}}) {
    auto r = launch(launcher, args);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("cannot start " + (dir.path() / program).string()), std::string::npos) << r.err;
  }
  // A program that is the launcher again (a link to it) ends at once too.
  fs::create_symlink("kavro-sorvin", dir / "kavro-sorvin-headless");
  fs::create_hard_link(launcher, dir / "kavro-sorvin-window");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--headless"}}) {
    auto r = launch(launcher, args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("this launcher itself"), std::string::npos) << r.err;
  }
}

}  // namespace
