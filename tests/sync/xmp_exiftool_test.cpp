// The ExifTool runner: one command as a child of its own, and the
// long-lived tool shared by consecutive commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_suite.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace {

using namespace xmp_suite;

// A shell script standing in for the interpreter's script: the runner starts
// "/bin/sh script -config '' args...".
struct FakeTool {
  ts::TempDir dir;
  fs::path script;
  explicit FakeTool(const std::string& body) : script(dir / "tool.sh") { ts::write(script, body); }
  xmp::Result<std::string> run(std::vector<std::string> args = {}, xmp::RunLimits limits = {}) {
    return xmp::run_with("/bin/sh", script, args, limits);
  }
};

TEST(XmpRun, Outcomes) {
  xmp::RunLimits quick;
  quick.timeout_ms = 300;
  // One long sleep between polls: the tool has ended before its output is measured.
  xmp::RunLimits slow_poll;
  slow_poll.poll_ms = 1500;
  struct Case {
    const char* name;
    std::string body;
    xmp::RunLimits limits;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"output and arguments", "printf '%s|' \"$@\"", {}, true, "-config||-j|a b|"},
      {"message on failure", "echo 'bad file' >&2; exit 1", {}, false, "METADATA_TOOL: bad file\n"},
      {"silent failure", "exit 1", {}, false, "METADATA_TOOL: "},
      {"killed by a signal", "kill -9 $$", {}, false, "METADATA_TOOL: "},
      {"message cut to 2000 bytes", "head -c 5000 /dev/zero | tr '\\0' e >&2; exit 2", {}, false,
       "METADATA_TOOL: " + std::string(2000, 'e')},
      {"too long", "sleep 30", quick, false, "METADATA_TIMEOUT_OR_LIMIT"},
      {"standard error over its limit while running", "head -c 70000 /dev/zero >&2; sleep 30", {}, false,
       "METADATA_TIMEOUT_OR_LIMIT"},
      {"standard error over its limit, ended first", "head -c 70000 /dev/zero | tr '\\0' e >&2; exit 3", slow_poll, false,
       "METADATA_TOOL: " + std::string(2000, 'e')},
      {"perl settings removed", "echo \"${PERL5LIB-unset}${PERL5OPT-unset}${PERLLIB-unset}${KAVRO_KEEP}\"", {}, true,
       "unsetunsetunsetkept\n"},
      {"invalid output", "printf '\\377'", {}, false, "stream did not contain valid UTF-8"},
  };
  ::setenv("PERL5LIB", "/nowhere", 1);
  ::setenv("PERL5OPT", "-Mstrict", 1);
  ::setenv("PERLLIB", "/nowhere", 1);
  ::setenv("KAVRO_KEEP", "kept", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool(c.body);
    auto r = tool.run({"-j", "a b"}, c.limits);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  for (const char* v : {"PERL5LIB", "PERL5OPT", "PERLLIB", "KAVRO_KEEP"}) ::unsetenv(v);
  EXPECT_EQ(xmp::file_argument("-x.jpg"), "./-x.jpg");
  EXPECT_EQ(xmp::file_argument("/a/-x.jpg"), "/a/-x.jpg");
}

// One long-lived tool answers command after command; arguments arrive
// intact; a failed or stopped command ends the tool and the next one starts
// a new one.
TEST(XmpTool, CommandsThroughOneTool) {
  ts::TempDir t;
  const fs::path tool = t / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    if (($rest[1] // '') eq 'n5') { sleep 1000 }
    if (($rest[0] // '') eq 'fail') { print STDERR "bad file\n"; $status = 1 }
    if (($rest[0] // '') eq 'noisy') { print STDERR 'e' x 70000; sleep 1000 }
    print join('|', @rest), "\n";
)PERL"));
  xmp::RunLimits quick;
  quick.timeout_ms = 3000;
  auto ask = [&](std::vector<std::string> args) { return xmp::command_with(xmp::kPerl, tool, args, quick); };
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const auto began = std::chrono::steady_clock::now();
    auto r = ask({"-j", "n" + std::to_string(i)});
    if (i == 5) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "METADATA_TIMEOUT_OR_LIMIT");
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "-j|n" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(starts(tool), 2);  // the hung one, then one for the rest
  const std::vector<std::string> odd = {" lead", "a\nb", "#hash", "-XMP-xmp:Label= x", "q\"\\t", "", "c$d@e"};
  for (const auto& a : odd) {
    SCOPED_TRACE(a);
    auto r = ask({a});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, a + "\n");
  }
  // An argument the stream cannot carry goes on a command line of its own.
  auto alone = ask({" $x"});
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_EQ(alone->out, " $x\n");
  auto failed = ask({"fail"});
  EXPECT_EQ(failed.error(), "METADATA_TOOL: bad file\n");
  EXPECT_EQ(ask({"noisy"}).error(), "METADATA_TIMEOUT_OR_LIMIT");
  EXPECT_TRUE(ask({"after"}).has_value());
}

// A waiting tool that ends before it reads the next command (here: it
// closes its input after its first answer and ends a moment later): that
// command goes to a fresh tool instead of failing without a message.
TEST(XmpTool, EndedWhileWaitingStartsAFreshTool) {
  ts::TempDir t;
  const fs::path tool = t / "tool";
  ts::write(tool, R"PERL(
open(my $c, '>>', "$0.starts"); print $c "x\n"; close $c;
$| = 1;
my @args;
while (my $line = <STDIN>) {
  chomp $line;
  if ($line =~ /^-execute(\d*)$/) {
    my $id = $1;
    my ($echo, @rest) = (undef);
    while (@args) { my $a = shift @args; if ($a eq '-echo4') { $echo = shift @args } else { push @rest, $a } }
    print "@rest\n";
    $echo =~ s/\$\{status\}/0/; print STDERR "$echo\n";
    print "{ready$id}\n";
    @args = ();
    if ($rest[0] eq 'last') { close STDIN; select(undef, undef, undef, 0.3); exit 0; }
  } else { push @args, $line; }
}
)PERL");
  for (const char* word : {"last", "next"}) {
    SCOPED_TRACE(word);
    auto r = xmp::command_with(xmp::kPerl, tool, {word}, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, std::string(word) + "\n");
  }
  EXPECT_EQ(starts(tool), 2);
}

}  // namespace
