#include "previews/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/hash.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

// /bin/sh serves as a scriptable tool: its three arguments are "-c", the
// script and the script's $0.
std::expected<std::string, std::string> sh(const std::string& script, std::uint64_t timeout = 20) {
  return preview::run("/bin/sh", {"-c", script, "tool"}, std::chrono::seconds(timeout));
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

using ts::dead;

}  // namespace

// ---- the runner

TEST(PreviewRun, ResultsTable) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string script;
    bool ok;
    std::string text;
  } cases[] = {
      {"printf '{}\\n'", true, "{}\n"},
      {"echo ignored >&2; printf out", true, "out"},                      // stderr of a success dropped
      {"printf 'a\\377b\\300'", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // invalid UTF-8 replaced
      {"echo dropped; echo 'bad file' >&2; exit 3", false, "bad file\n"},  // stdout of a failure dropped
      {"exit 1", false, ""},
      {"head -c 3000 /dev/zero | tr '\\0' x >&2; exit 1", false, std::string(2000, 'x')},
      {"i=0; while [ $i -lt 3000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1", false,
       repeat(e_acute, 2000)},
      {"echo oops >&2; kill -9 $$", false, "oops\n"},  // ended by a signal
      {"printf '\\377' >&2; exit 2", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_EQ(r.has_value(), c.ok) << c.script << " -> " << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.script;
  }
}

TEST(PreviewRun, LargeOutputIsDrainedWhileTheChildRuns) {
  // Far more than a pipe buffer on both streams; a runner that read only at
  // the end would see a blocked child and report a time-out.
  auto r = sh("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2", 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string(200000, 'o'));
  auto f = sh("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 1", 10);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), std::string(2000, 'e'));
}

TEST(PreviewRun, ArgumentsReachTheChildUntouched) {
  const std::string a = "a b \"c\" 'd' $HOME * ; `x` \\n";
  auto r = preview::run("/usr/bin/printf", {"%s|%s", a, ""}, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, a + "|");
}

TEST(PreviewRun, ChildGetsItsOwnProcessGroupAndTheEnvironment) {
  ::setenv("KAVRO_RUN_TEST", "inherited value", 1);
  auto r = sh("echo $$; cut -d' ' -f5 /proc/$$/stat; printf %s \"$KAVRO_RUN_TEST\"");
  ASSERT_TRUE(r) << r.error();
  std::istringstream lines(*r);
  std::string pid, pgid, env;
  std::getline(lines, pid);
  std::getline(lines, pgid);
  std::getline(lines, env);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(std::to_string(::getpgrp()), pgid);
  EXPECT_EQ(env, "inherited value");
}

TEST(PreviewRun, StartFailuresAreOperatingSystemTexts) {
  ts::TempDir dir;
  ts::write(dir / "plain", "#!/bin/sh\necho hi\n");  // not executable
  struct Case {
    std::filesystem::path tool;
    std::string text;
  } cases[] = {
      {dir / "missing-tool", "No such file or directory (os error 2)"},
      {dir / "plain", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto r = preview::run(c.tool, {"a", "b", "c"}, std::chrono::seconds(30));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(PreviewRun, TimeOutKillsTheWholeProcessGroup) {
  ts::TempDir dir;
  auto pidfile = dir / "pid";
  // The tool starts a helper that would outlive it, then sleeps itself. A
  // busy machine may end the time before the tool has written the helper's
  // number: then again with a longer one.
  for (std::uint64_t timeout : {1, 4, 16}) {
    auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 1000 & echo $! > '" + pidfile.string() + ".new'; mv '" + pidfile.string() + ".new' '" +
                    pidfile.string() + "'; sleep 1000",
                timeout);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "decoder timeout");
    EXPECT_GE(took, std::chrono::seconds(timeout));
    EXPECT_LT(took, std::chrono::seconds(timeout + 30));  // not the helper's 1000 s
    if (fs::exists(pidfile)) break;
  }
  ASSERT_TRUE(fs::exists(pidfile));
  pid_t helper = std::stoi(ts::bytes_of(pidfile));
  for (int i = 0; i < 200 && !dead(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dead(helper));

  auto s = preview::run("/bin/sleep", {"1000", "0", "0"}, std::chrono::seconds(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "decoder timeout");
}

TEST(PreviewRun, TimeOutKillsAToolThatLeftItsProcessGroup) {
  // The tool moves itself into the application's own process group, out of
  // reach of a kill of its group: the time-out must still end it.
  auto start = std::chrono::steady_clock::now();
  auto r = sh("exec perl -e 'setpgrp(0, getpgrp(getppid())) or die \"setpgrp: $!\"; sleep 1000'", 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decoder timeout");
  EXPECT_LT(took, std::chrono::seconds(60));  // not the tool's 1000 s
}

TEST(PreviewRun, ADescendantHoldingThePipeDoesNotHoldTheResult) {
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 1000 & echo $!", 60);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  pid_t helper = std::stoi(*r);
  ::kill(helper, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(60));  // not the helper's 1000 s
}

TEST(PreviewRun, ConcurrentRunsDoNotInheritEachOthersPipes) {
  // While one run is in progress, a second child must see no pipe but its
  // own standard output and error (every descriptor is close-on-exec). The
  // first tells when it runs and waits until the second has looked.
  ts::TempDir dir;
  const std::string started = (dir / "started").string(), looked = (dir / "looked").string();
  std::thread slow([&] {
    (void)sh("touch '" + started + "'; while [ ! -e '" + looked + "' ]; do sleep 0.01; done", 60);
  });
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(started));
  auto r = sh("for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"; done; true");
  ts::write(looked, "");
  slow.join();
  ASSERT_TRUE(r) << r.error();
  // Pipes this test process was itself given without close-on-exec are
  // everyone's inheritance, not the runner's doing.
  std::set<std::string> inherited;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(std::filesystem::read_symlink(e.path()));
  }
  std::istringstream lines(*r);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("pipe:", 0) == 0) {
      EXPECT_TRUE(inherited.count(line)) << line;
    }
}

// ---- cache key

namespace {
void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
std::string expected_key(const std::string& text) { return base::sha256_hex(text) + ".jpg"; }
}  // namespace

TEST(PreviewKey, HashesPathLengthTimeAndSize) {
  ts::TempDir dir;
  auto photo = dir / "a.nef";
  ts::write(photo, std::string(812, 'x'));
  set_mtime(photo, 0, 7);
  const std::string p = photo.string();
  EXPECT_EQ(preview::key(photo, 400).value(), expected_key("raw-v2:" + p + ":812:7:400"));
  EXPECT_EQ(preview::key(photo, 400)->size(), 68u);

  struct Case {
    std::int64_t sec;
    long nsec;
    std::string mtime;
  } times[] = {
      {0, 8, "8"},
      {1700000000, 123456789, "1700000000123456789"},
      {-5, 0, "0"},  // before the epoch
      {-1, 999999999, "0"},
  };
  for (const auto& t : times) {
    set_mtime(photo, t.sec, t.nsec);
    EXPECT_EQ(preview::key(photo, 1800).value(), expected_key("raw-v2:" + p + ":812:" + t.mtime + ":1800"));
  }
  // Another length gives another key; a link is followed for the facts but
  // keeps its own path in the text.
  set_mtime(photo, 0, 7);
  ts::write(photo, std::string(813, 'x'));
  set_mtime(photo, 0, 7);
  EXPECT_EQ(preview::key(photo, 400).value(), expected_key("raw-v2:" + p + ":813:7:400"));
  std::filesystem::create_symlink(photo, dir / "link.nef");
  EXPECT_EQ(preview::key(dir / "link.nef", 6000).value(),
            expected_key("raw-v2:" + (dir / "link.nef").string() + ":813:7:6000"));
  // A path that is not UTF-8 hashes with U+FFFD in its place.
  auto odd = dir / "caf\xE9.jpg";
  ts::write(odd, "");
  set_mtime(odd, 0, 0);
  EXPECT_EQ(preview::key(odd, 400).value(),
            expected_key("raw-v2:" + dir.path().string() + "/caf\xEF\xBF\xBD.jpg:0:0:400"));

  auto missing = preview::key(dir / "missing.jpg", 400);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- Info

TEST(PreviewInfo, WriterKeepsOrderAndEscapes) {
  preview::Info i;
  i.engine = "LibRaw 0.20.2";
  i.method = "embedded";
  i.make = "Quote\" Back\\ Tab\t";
  i.model = "Z 6";
  i.raw_width = 6048;
  i.raw_height = 4024;
  i.flip = -1;
  i.bits = 14;
  i.width = 400;
  i.height = 267;
  i.elapsed_ms = static_cast<unsigned __int128>(UINT64_MAX) * 10;
  EXPECT_EQ(preview::to_json(i),
            "{\"engine\":\"LibRaw 0.20.2\",\"method\":\"embedded\",\"make\":\"Quote\\\" Back\\\\ Tab\\t\","
            "\"model\":\"Z 6\",\"decoder\":\"\",\"rawWidth\":6048,\"rawHeight\":4024,\"flip\":-1,\"bits\":14,"
            "\"width\":400,\"height\":267,\"elapsed_ms\":184467440737095516150}");
  auto back = preview::parse_info(preview::to_json(i));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, i);
}

TEST(PreviewInfo, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string detail;  // part of the error text
  } cases[] = {
      {"{}", true, ""},
      {" \n{ \"flip\" : -1 }\n", true, ""},
      {"{\"extra\":{\"nested\":[1,{\"width\":null}]},\"more\":null}", true, ""},
      {"{\"width\":4294967295}", true, ""},
      {"{\"elapsed_ms\":340282366920938463463374607431768211455}", true, ""},
      {"{\"width\":-1}", false, "invalid value"},
      {"{\"width\":1.5}", false, "floating point"},
      {"{\"width\":100.0}", false, "floating point"},
      {"{\"width\":null}", false, "null"},
      {"{\"width\":\"400\"}", false, "string"},
      {"{\"width\":4294967296}", false, "invalid value"},
      {"{\"flip\":2147483648}", false, "invalid value"},
      {"{\"flip\":-2147483649}", false, "invalid value"},
      {"{\"elapsed_ms\":340282366920938463463374607431768211456}", false, "invalid value"},
      {"{\"engine\":5}", false, "expected a string"},
      {"{\"engine\":null}", false, "null"},
      {"{\"make\":[]}", false, "sequence"},
      {"{\"bits\":{}}", false, "map"},
      {"{\"width\":1,\"width\":1}", false, "duplicate field `width`"},
      {"{} x", false, "parse error"},
      {"", false, "parse error"},
      {"not json", false, "parse error"},
      {"[]", false, "expected struct Info"},
      {"5", false, "expected struct Info"},
      {"{\"engine\":\"\xFF\"}", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = preview::parse_info(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? preview::to_json(*r) : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  auto flipped = preview::parse_info("{\"flip\":-1}");
  EXPECT_EQ(flipped->flip, -1);
  EXPECT_EQ(preview::parse_info("{}").value(), preview::Info{});
}

TEST(PreviewInfo, ReadsTheToolLineAndFiles) {
  auto line = preview::parse_info(
      "{\"engine\":\"LibRaw 0.20.2\",\"method\":\"embedded\",\"make\":\"Nikon\",\"model\":\"D1\",\"decoder\":"
      "\"nikon_load_raw\",\"rawWidth\":2012,\"rawHeight\":1324,\"flip\":6,\"bits\":12}\n");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->model, "D1");
  EXPECT_EQ(line->flip, 6);
  EXPECT_EQ(line->width, 0u);
  EXPECT_EQ(line->elapsed_ms, 0u);

  ts::TempDir dir;
  ts::write(dir / "a.json", "{\"width\":400,\"height\":267}");
  auto file = preview::read_info(dir / "a.json");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->height, 267u);
  EXPECT_EQ(preview::read_info(dir / "missing.json").error(), "No such file or directory (os error 2)");
}

// ---- the chain's image entry points

TEST(PreviewImages, SaveImageFillsTheInfoAndHonoursTheFlag) {
  ts::TempDir dir;
  auto payload = dir / "payload.jpg";
  ts::write_jpeg(payload, ts::corner_blocks(1200, 800), {.exif = ts::Exif{.orientation = 6}});
  struct Case {
    bool use_flip;
    std::int32_t flip;
    std::uint32_t width, height;
  } cases[] = {
      {false, 0, 267, 400},  // the file's own orientation (6)
      {true, 0, 400, 267},   // flip 0 wins over the EXIF tag
      {true, 5, 267, 400},
      {true, 8, 400, 267},   // unknown codes: untouched
  };
  for (const auto& c : cases) {
    preview::Info info;
    info.flip = c.flip;
    auto st = preview::save_image(payload, dir / "out.jpg", 400, info, c.use_flip);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    auto back = preview::read_image(dir / "out.jpg");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, c.width);
  }
  preview::Info untouched;
  EXPECT_FALSE(preview::save_image(dir / "missing.jpg", dir / "x.jpg", 400, untouched, false));
  EXPECT_EQ(untouched.width, 0u);
}
