// The project's benchmark suite: one table in which every row is measured
// side by side with its reference in the same run (the tools take turns
// within each round; medians over the rounds) and given as the ratio
// ours / reference (below 1: we are faster or smaller).
//
//   1. the folder benchmark (benchmark_run through `kavro-sorvin --headless`)
//      on a generated folder of JPEG, PNG, TIFF and DNG files, its phases
//      against sha256sum and vipsthumbnail doing the same work;
//   2. thumbnails of real photographs (the JPEG files named in --photo-list)
//      through `kavro-sorvin --headless`, as the page asks for them, against
//      the floor (bare libjpeg-turbo with its n/8 scaling), vipsthumbnail and
//      ImageMagick: 400 px serial and three at a time, 1800 px three at a
//      time; the driver's peak memory;
//   2a. camera-like JPEGs made from the wallpapers (12-24 MP, 4:2:2 and
//      4:2:0, baseline and progressive, camera EXIF) through the driver,
//      serial and with every request sent at once (also 500 at once),
//      against the floor in one process: one thread, or three threads
//      pulling from one queue (the driver's three previews at once); minor
//      page faults per photo of both; the date sort's capture dates of 2,000
//      photos, cold, against exiv2;
//   2b. the `photos` listing of a folder of 5,000 files, first and repeated
//      call, against Python's os.scandir + stat;
//   3. SHA-256 of a large file (the transfers' verify path) against sha256sum;
//   4. copy + verify of 100 photos (230 MB) by the transfer engine against
//      `cp` + `sync`, `cp` + `sha256sum` of both sides and `rsync --checksum`;
//   5. XMP sync of JPEG photos with embedded XMP: `metadata_apply`'s work
//      (inspect, write, final inspect) for 100 photos against one ExifTool
//      run writing the rating over the same files, and the inspection of 500;
//   6. the peak resident memory of every row (wait4, helpers included).
//
//   bench_suite [--rounds N] [--out FILE] [--photo-list FILE] [--label TEXT] [--only photos|camera]
//   bench_suite --thumbs floor SIZE OUTDIR THREADS FILE...        (one measured process)
//   bench_suite --sha256 FILE                                       (one measured process)
//   bench_suite --copy-verify SOURCE_FOLDER DESTINATION_FOLDER        (one measured process)
//   bench_suite --xmp apply|inspect|inspect-again FOLDER              (one measured process)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "floor.hpp"
#include "library/store.hpp"
#include "previews/preview.hpp"
#include "sync/xmp.hpp"
#include "transfer/engine.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;
using base::Json;

fs::path g_build;  // the build folder (this program lies in build/bench)
fs::path g_work;   // scratch folder of this run
fs::path g_log;    // standard error of every child

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- children

pid_t start(const Argv& argv, const std::vector<std::string>& env, int in_fd = -1, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", a[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

std::vector<std::string> environment(const std::map<std::string, std::string>& overrides = {}) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    if (!overrides.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Wall time, CPU time and peak resident memory of one measurement. The peak
// is wait4's: the process or the largest of the helpers it waited for.
struct Usage {
  double ms = NAN;
  double cpu_s = NAN;
  double rss_mib = NAN;
  bool ok = true;
  double faults = NAN;  // minor page faults of the measured work, where counted
};

struct Ended {
  bool ok = false;
  double cpu_s = 0;
  double rss_mib = 0;
};

Ended finish(pid_t pid) {
  if (pid < 0) return {};
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_maxrss / 1024.0};
}

// All commands started at once; wall time until the last one ends. Peak
// memory and CPU are the sums over the processes (their footprint together).
Usage run_group(const std::vector<Argv>& commands) {
  auto env = environment();
  auto t = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& c : commands) pids.push_back(start(c, env));
  Usage u{0, 0, 0, true};
  for (pid_t p : pids) {
    auto e = finish(p);
    u.ok = u.ok && e.ok;
    u.cpu_s += e.cpu_s;
    u.rss_mib += e.rss_mib;
  }
  u.ms = ms_since(t);
  return u;
}

// The floor as the camera rows run it: its standard output's first line is
// the number of minor faults of its work.
Usage run_counted(const Argv& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {NAN, NAN, NAN, false};
  auto t = Clock::now();
  // The allocator setting the launcher gives ours (huge pages for malloc).
  pid_t pid = start(argv, environment({{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}), -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  auto e = finish(pid);
  Usage u{ms_since(t), e.cpu_s, e.rss_mib, e.ok};
  try {
    u.faults = std::stod(out);
  } catch (...) {
  }
  return u;
}

// Minor faults of a running process so far (/proc/PID/stat, field 10).
double minor_faults_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  for (int i = 3; i <= 10 && fields >> f; ++i) {
  }
  return std::stod(f);
}

// First line of a tool's standard output (versions, digests).
std::string first_line(const Argv& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t pid = start(argv, environment(), -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  finish(pid);
  return out.substr(0, out.find('\n'));
}

// ---------------------------------------------------------------- measured modes

// The floor, in one process with `threads` threads.
// Prints the minor page faults of the work (the process's start left out).
long minor_faults_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

int thumbs_main(int size, const fs::path& out, int threads, std::vector<std::string> files) {
  fs::create_directories(out);
  const long faults = minor_faults_self();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    bench::FloorBuffers buffers;
    for (std::size_t i; (i = next++) < files.size();)
      if (!bench::floor_thumbnail(files[i], out / (std::to_string(i) + ".jpg"), size, buffers)) ++failed;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("%ld\n", minor_faults_self() - faults);
  return failed ? 1 : 0;
}

int sha256_main(const fs::path& file) {
  auto h = base::sha256_file(file);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().c_str());
    return 1;
  }
  std::printf("%s  %s\n", h->c_str(), file.c_str());
  return 0;
}

// ---------------------------------------------------------------- the folder benchmark

struct FolderRun {
  Usage process;                // the whole driver process
  double hash_ms = NAN;         // hashBeforeMs
  double thumbs_ms = NAN;       // allThumbnailsMsAfterHash
  double previews_ms = NAN;     // first preview-navigation event to first hash-after event
  Json result;
};

FolderRun run_driver(const fs::path& folder, int round) {
  FolderRun run;
  fs::path home = g_work / ("home-" + std::to_string(round));
  fs::create_directories(home);
  auto env = environment({{"HOME", home.string()},
                          {"XDG_DATA_HOME", (home / "data").string()},
                          {"XDG_CACHE_HOME", (home / "cache").string()},
                          {"XDG_DOWNLOAD_DIR", (home / "Downloads").string()}});
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  auto t = Clock::now();
  pid_t pid = start({(g_build / "kavro-sorvin").string(), "--headless"}, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  std::string request =
      base::dump(Json{{"id", 1}, {"cmd", "benchmark_run"}, {"args", {{"path", folder.string()}, {"limit", 10000}}}}) +
      "\n";
  [[maybe_unused]] auto w = ::write(in[1], request.data(), request.size());
  ::close(in[1]);
  std::map<std::string, double> first_event;  // phase -> ms since start
  std::string pending;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    double now = ms_since(t);
    pending.append(buf, std::size_t(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      auto j = Json::parse(pending.substr(0, nl), nullptr, false);
      if (j.contains("event")) first_event.emplace(j["payload"]["phase"].get<std::string>(), now);
      else if (j.value("ok", false)) run.result = j["value"]["result"];
      else std::fprintf(stderr, "benchmark_run failed: %s\n", pending.substr(0, nl).c_str());
    }
  }
  ::close(out[0]);
  auto e = finish(pid);
  run.process = {ms_since(t), e.cpu_s, e.rss_mib, e.ok && run.result.is_object()};
  if (run.result.is_object()) {
    run.hash_ms = run.result["hashBeforeMs"].get<double>();
    run.thumbs_ms = run.result["allThumbnailsMsAfterHash"].get<double>();
    if (first_event.contains("preview-navigation") && first_event.contains("hash-after"))
      run.previews_ms = first_event["hash-after"] - first_event["preview-navigation"];
  }
  fs::remove_all(home);
  return run;
}

// ---------------------------------------------------------------- the headless driver

// A `kavro-sorvin --headless` with a home of its own: requests written as
// lines, replies read back (events skipped).
struct Driver {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  fs::path home;

  bool start(const std::string& tag) {
    home = g_work / ("home-" + tag);
    fs::remove_all(home);
    fs::create_directories(home);
    auto env = environment({{"HOME", home.string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_CACHE_HOME", (home / "cache").string()},
                            {"XDG_DOWNLOAD_DIR", (home / "Downloads").string()}});
    int i[2], o[2];
    if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return false;
    pid = ::start({(g_build / "kavro-sorvin").string(), "--headless"}, env, i[0], o[1]);
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
    return pid > 0;
  }
  bool send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(in, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  bool request(int id, const char* cmd, const Json& args) {
    return send(base::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n");
  }
  // The next reply; null at the end of the output.
  Json reply() {
    char buf[65536];
    for (;;) {
      for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
        auto j = Json::parse(buffered.substr(0, nl), nullptr, false);
        buffered.erase(0, nl + 1);
        if (j.is_object() && j.contains("id")) return j;
      }
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      buffered.append(buf, std::size_t(n));
    }
  }
  Ended finish() {
    ::close(in);
    while (!reply().is_null()) {
    }
    ::close(out);
    auto e = ::finish(pid);
    fs::remove_all(home);
    return e;
  }
};

// Thumbnails of `files` at `size` through the driver: all requests at once
// (the page's way; the preview limiter runs three) or one after another.
// Time from the first request to the last reply; CPU and peak memory of the
// driver process.
Usage drive_thumbnails(const std::vector<std::string>& files, int size, bool at_once, const std::string& tag) {
  Driver d;
  if (!d.start(tag)) return {NAN, NAN, NAN, false};
  bool ok = true;
  auto check = [&](const Json& r) {
    if (!r.is_object() || !r.value("ok", false)) {
      ok = false;
      std::fprintf(stderr, "thumbnail failed: %s\n", r.dump().c_str());
    }
  };
  // The driver answers a first request before the clock starts, so its
  // start-up is neither timed nor counted in its faults.
  d.request(-1, "roots", Json::object());
  ok = d.reply().value("ok", false);
  const double faults = minor_faults_of(d.pid);
  auto t = Clock::now();
  if (at_once) {
    for (std::size_t i = 0; i < files.size(); ++i) ok = d.request(int(i), "thumbnail", {{"path", files[i]}, {"size", size}}) && ok;
    for (std::size_t i = 0; i < files.size(); ++i) check(d.reply());
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      ok = d.request(int(i), "thumbnail", {{"path", files[i]}, {"size", size}}) && ok;
      check(d.reply());
    }
  }
  double ms = ms_since(t);
  const double used = minor_faults_of(d.pid) - faults;
  auto e = d.finish();
  return {ms, e.cpu_s, e.rss_mib, ok && e.ok, used};
}

// Drops the page cache of `files` (theirs alone, not the system's), so the
// next read of them comes from the disk.
void drop_pages(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The capture dates of `files` for the date sort, as the page asks: one
// `capture_dates` call per 250 photos, one after another. Every photo must
// come back dated.
Usage drive_dates(const std::vector<std::string>& files, const std::string& tag) {
  Driver d;
  if (!d.start(tag)) return {NAN, NAN, NAN, false};
  d.request(-1, "roots", Json::object());
  bool ok = d.reply().value("ok", false);
  auto t = Clock::now();
  for (std::size_t at = 0; at < files.size(); at += 250) {
    Json paths = Json::array();
    for (std::size_t i = at; i < std::min(files.size(), at + 250); ++i) paths.push_back(files[i]);
    d.request(int(at), "capture_dates", {{"paths", paths}});
    Json r = d.reply();
    ok = ok && r.value("ok", false) && r["value"].size() == paths.size();
    if (ok)
      for (const auto& v : r["value"]) ok = ok && !v.get<std::string>().empty();
  }
  double ms = ms_since(t);
  auto e = d.finish();
  return {ms, e.cpu_s, e.rss_mib, ok && e.ok};
}

// The `photos` listing through the driver, first and repeated call (request
// to reply, the driver started and answering before the first).
std::pair<Usage, Usage> drive_listing(const fs::path& folder, const std::string& tag) {
  Driver d;
  if (!d.start(tag)) return {Usage{NAN, NAN, NAN, false}, Usage{NAN, NAN, NAN, false}};
  d.request(0, "roots", Json::object());
  bool ok = d.reply().value("ok", false);
  Usage calls[2];
  for (int k = 0; k < 2; ++k) {
    auto t = Clock::now();
    d.request(k + 1, "photos", {{"path", folder.string()}});
    Json r = d.reply();
    calls[k] = {ms_since(t), NAN, NAN, ok && r.value("ok", false) && r["value"].size() == 5000};
  }
  auto e = d.finish();
  for (auto& c : calls) c.ok = c.ok && e.ok;
  return {calls[0], calls[1]};
}

// The same listing by Python: os.scandir with a stat of each entry, hidden
// names left out, twice in one process; the milliseconds of each call.
std::pair<Usage, Usage> python_listing(const fs::path& folder) {
  const char* script =
      "import os,sys,time\n"
      "def ls(p):\n"
      "  out=[]\n"
      "  with os.scandir(p) as it:\n"
      "    for e in it:\n"
      "      if e.name.startswith('.'): continue\n"
      "      s=e.stat()\n"
      "      out.append((e.path,e.name,s.st_size,int(s.st_mtime)))\n"
      "  out.sort(key=lambda x:x[1].lower())\n"
      "  return out\n"
      "t=[]\n"
      "for k in range(2):\n"
      "  a=time.perf_counter(); n=len(ls(sys.argv[1])); t.append((time.perf_counter()-a)*1000)\n"
      "print(t[0],t[1],n)\n";
  std::istringstream line(first_line({"python3", "-c", script, folder.string()}));
  double a = NAN, b = NAN;
  int n = 0;
  line >> a >> b >> n;
  bool ok = n == 5000;
  return {{a, NAN, NAN, ok}, {b, NAN, NAN, ok}};
}

void make_listing_folder(const fs::path& folder) {
  fs::create_directories(folder);
  // 4,000 JPEG names, 1,000 of them with a raw companion.
  for (int i = 0; i < 5000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.%s", i < 4000 ? i + 1 : i - 3999, i < 4000 ? "JPG" : "CR2");
    std::ofstream(folder / name) << "x";
  }
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string what;
  std::string reference;
  std::vector<Usage> ours, ref;
  std::size_t photos = 0;  // set: minor faults per photo are shown
};

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Usage summary(const std::vector<Usage>& runs) {
  std::vector<double> ms, cpu, rss, faults;
  bool ok = !runs.empty();
  for (const auto& u : runs) {
    ms.push_back(u.ms);
    cpu.push_back(u.cpu_s);
    rss.push_back(u.rss_mib);
    faults.push_back(u.faults);
    ok = ok && u.ok;
  }
  return {median(ms), median(cpu), median(rss), ok, median(faults)};
}

std::string num(double v, int decimals, const char* suffix = "") {
  if (std::isnan(v)) return "–";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f%s", decimals, v, suffix);
  return b;
}

std::string table(const std::vector<Row>& rows) {
  std::ostringstream t;
  t << "| # | row | ours ms | reference | ref ms | ours/ref time | ours/ref CPU | peak RSS ours MiB | peak RSS ref MiB "
       "| minor faults per photo ours / ref |\n"
    << "|---|---|---:|---|---:|---:|---:|---:|---:|---:|\n";
  int i = 0;
  for (const auto& r : rows) {
    Usage o = summary(r.ours), f = summary(r.ref);
    std::string flag = (o.ok ? "" : " (failed)");
    std::string rflag = (f.ok ? "" : " (failed)");
    t << "| " << ++i << " | " << r.what << flag << " | " << num(o.ms, 1) << " | " << r.reference << rflag << " | "
      << num(f.ms, 1) << " | " << num(o.ms / f.ms, 2, "×") << " | " << num(o.cpu_s / f.cpu_s, 2, "×") << " | "
      << num(o.rss_mib, 1) << " | " << num(f.rss_mib, 1) << " | "
      << (r.photos ? num(o.faults / double(r.photos), 0) + " / " + num(f.faults / double(r.photos), 0) : "") << " |\n";
  }
  return t.str();
}

std::vector<std::vector<std::string>> thirds(const std::vector<std::string>& files) {
  std::vector<std::vector<std::string>> parts(3);
  for (std::size_t i = 0; i < files.size(); ++i) parts[i % 3].push_back(files[i]);
  return parts;
}

Argv with(Argv head, const std::vector<std::string>& files) {
  head.insert(head.end(), files.begin(), files.end());
  return head;
}

double megabytes(const std::vector<std::string>& files) {
  double total = 0;
  for (const auto& f : files) total += double(fs::file_size(f));
  return total / 1e6;
}

// One transfer run (copy, verify, publish) of every file of a folder.
// The JPEG photos of a folder, in name order.
std::vector<fs::path> jpegs(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Bytes this process has read through read-like calls so far (the "rchar"
// of /proc/self/io: page-cache reads and in-kernel copies count alike).
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// What the page asks of the core for the photos of a folder, as it asks:
// `metadata_inspect` for each photo, one after another, and for "apply" then
// `metadata_apply` (a write of rating 3) for each reviewed row, one after another.
// "inspect-again" inspects the folder twice and prints the second pass's wall
// time (ms), CPU time (s) and the process's peak memory (MiB).
int xmp_main(const std::string& what, const fs::path& folder) {
  const fs::path catalog = folder.parent_path() / (folder.filename().string() + ".catalog.sqlite");
  const fs::path script = g_build / "exiftool/exiftool";
  auto files = jpegs(folder);
  std::vector<store::Mark> marks;
  for (const auto& f : files) marks.push_back({f.string(), 3, "none", 0});
  if ((what == "apply" || what == "write") && !store::save(catalog, marks)) return 1;
  std::vector<xmp::Row> rows;
  auto pass = [&] {
    rows.clear();
    for (const auto& f : files) {
      auto row = xmp::inspect(catalog, script, f.string());
      if (!row) {
        std::fprintf(stderr, "%s: %s\n", f.c_str(), row.error().c_str());
        return false;
      }
      rows.push_back(std::move(*row));
    }
    return true;
  };
  if (!pass()) return 1;
  if (what == "inspect-again") {
    auto cpu_s = [] {
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu = cpu_s();
    const auto t = Clock::now();
    if (!pass()) return 1;
    const double ms = ms_since(t), used = cpu_s() - cpu;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("%.3f %.4f %.2f\n", ms, used, double(u.ru_maxrss) / 1024.0);
    return 0;
  }
  if (what == "write") {
    // The embedded write as the page asks for it, and what the process read
    // of the disk's files to do it (/proc/self/io), in full reads of each
    // photo: the review's inspection first, then the writes.
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    const double inspected = double(bytes_read()) / double(bytes);
    const std::uint64_t before = bytes_read();
    for (const auto& row : rows) {
      auto done = xmp::apply(catalog, script, row, "write");
      if (!done || done->rating != 3) {
        std::fprintf(stderr, "%s: %s\n", row.path.c_str(), done ? "not written" : done.error().c_str());
        return 1;
      }
    }
    std::printf("%.3f %.3f\n", double(bytes_read() - before) / double(bytes), inspected);
    return 0;
  }
  if (what != "apply") return 0;
  for (const auto& row : rows) {
    auto done = xmp::apply(catalog, script, row, "write");
    if (!done || done->rating != 3) {
      std::fprintf(stderr, "%s: %s\n", row.path.c_str(), done ? "not written" : done.error().c_str());
      return 1;
    }
  }
  return 0;
}

// Photos with embedded XMP (rating 1): `count` small generated JPEGs.
void make_xmp_set(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "DSC_%04d.jpg", i + 1);
    bench::make_photo(folder / name, 1600, 1067, 300 + unsigned(i));
    files.push_back((folder / name).string());
  }
  run_group({with({"exiftool", "-q", "-overwrite_original", "-XMP:Rating=1"}, files)});
}

// Camera-sized photos with embedded XMP (rating 1) and camera EXIF:
// `count` JPEGs of 12 and 24 MP (quality 92, grain), as a shoot's.
void make_xmp_camera_set(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
    const bool large = i % 2 == 1;
    bench::make_photo(folder / name, large ? 6000 : 4000, large ? 4000 : 3000, 900 + unsigned(i));
    files.push_back((folder / name).string());
  }
  run_group({with({"exiftool", "-q", "-overwrite_original", "-XMP:Rating=1", "-Make=KAVRO Test", "-Model=Camera 1",
                   "-DateTimeOriginal=2026:06:10 10:20:30"},
                  files)});
}

// ExifTool's own read + write + read of each photo, in one run: the
// reference of the embedded write.
Argv exiftool_read_write_read(const std::vector<std::string>& files, const fs::path& args_file) {
  std::ofstream args(args_file);
  for (const auto& f : files) {
    args << "-j\n-n\n-FileType\n-XMP-xmp:Rating\n-XMP-xmp:Label\n" << f << "\n-execute\n";
    args << "-overwrite_original\n-P\n-XMP-xmp:Rating=3\n-XMP-xmp:Label=\n" << f << "\n-execute\n";
    args << "-j\n-n\n-FileType\n-XMP-xmp:Rating\n-XMP-xmp:Label\n" << f << "\n-execute\n";
  }
  return {"exiftool", "-@", args_file.string()};
}

// One measured process whose standard output's first line carries figures
// of its own.
Usage run_reporting(const Argv& argv, std::string& line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {NAN, NAN, NAN, false};
  auto t = Clock::now();
  pid_t pid = start(argv, environment(), -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  auto e = finish(pid);
  line = out.substr(0, out.find('\n'));
  return {ms_since(t), e.cpu_s, e.rss_mib, e.ok};
}

int copy_verify_main(const fs::path& from, const fs::path& to) {
  transfer::RunInput in;
  for (const auto& e : fs::directory_iterator(from)) in.sources.push_back(e.path().string());
  std::sort(in.sources.begin(), in.sources.end());
  in.destination = to;
  transfer::Report report;
  transfer::RunHolders holders;
  transfer::TRANSFER.store(1);
  auto r = transfer::run_impl(in, report, holders);
  if (!r) std::fprintf(stderr, "copy-verify: %s\n", r.error().c_str());
  return r && report.files_copied == in.sources.size() ? 0 : 1;
}

// ---------------------------------------------------------------- inputs

// 100 photo-sized files of incompressible bytes, 230 MB together.
void make_transfer_set(const fs::path& folder) {
  fs::create_directories(folder);
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  std::vector<std::uint64_t> block(2'300'000 / 8);
  for (int i = 0; i < 100; ++i) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

// 6 JPEG (12 MP), 3 PNG and 3 TIFF (6 MP, written by vips from JPEG), 3 DNG
// (two 24 MP with a full-size JPEG preview, one small) and one sidecar.
void make_folder(const fs::path& folder) {
  fs::create_directories(folder);
  for (unsigned i = 1; i <= 6; ++i)
    bench::make_photo(folder / ("jpeg-" + std::to_string(i) + ".jpg"), 4000, 3000, 100 + i);
  for (unsigned i = 1; i <= 3; ++i) {
    fs::path src = g_work / ("src-" + std::to_string(i) + ".jpg");
    bench::make_photo(src, 3000, 2000, 200 + i);
    run_group({{"vips", "copy", src.string(), (folder / ("png-" + std::to_string(i) + ".png")).string()},
               {"vips", "copy", src.string(), (folder / ("tiff-" + std::to_string(i) + ".tif")).string()}});
    fs::remove(src);
  }
  const std::string make_dng = (g_build / "tests/make_dng").string();
  run_group({{make_dng, "large", (folder / "dng-1.dng").string()},
             {make_dng, "large", (folder / "dng-2.dng").string()},
             {make_dng, "jpeg", (folder / "dng-3.dng").string()}});
  std::ofstream(folder / "dng-1.xmp") << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n";
}

// The largest JPEG of each wallpaper (a wallpaper is a folder ".../NAME/contents/images/";
// other files stand alone), copied under distinct names.
std::vector<std::string> gather_photos(const fs::path& list, const fs::path& dest, std::map<std::string, int>& roots) {
  std::map<std::string, fs::path> best;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    fs::path p = line;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || p.filename().string().starts_with("screenshot")) continue;
    std::string key = line;
    if (auto at = line.find("/contents/images/"); at != std::string::npos)
      key = fs::path(line.substr(0, at)).filename().string();
    else key = p.stem().string();
    if (!best.contains(key) || fs::file_size(p) > fs::file_size(best[key])) best[key] = p;
  }
  fs::create_directories(dest);
  std::vector<std::string> files;
  for (const auto& [key, p] : best) {
    fs::path root;  // the first three components: /usr/share/wallpapers
    int n = 0;
    for (auto it = p.begin(); it != p.end() && n < 4; ++it, ++n) root /= *it;
    ++roots[root.string()];
    fs::path to = dest / (key + ".jpg");
    fs::copy_file(p, to, fs::copy_options::overwrite_existing);
    files.push_back(to.string());
  }
  return files;
}

// Camera-like JPEG photos made from the wallpapers, since the tree holds no
// camera JPEGs: 12 to 24 MP, resampled (bilinear) with sensor-like grain,
// quality 92, 4:2:2 or 4:2:0 sampling as cameras write them, baseline
// (`count` photos) and progressive (`progressive` photos), and camera EXIF
// (make, model, lens, exposure, capture time; one in four portrait,
// orientation 6) written by ExifTool in one run. Returns the files, baseline
// first.
struct CameraShape {
  int width, height;
  TJSAMP sampling;
};
constexpr CameraShape kCameraShapes[] = {
    {4000, 3000, TJSAMP_422}, {5472, 3648, TJSAMP_420}, {6000, 4000, TJSAMP_420}, {4608, 3456, TJSAMP_422}};

int make_camera_set(const fs::path& folder, int count, int progressive, const std::vector<std::string>& sources) {
  fs::create_directories(folder);
  if (sources.empty()) return 1;
  std::ofstream args(folder / "exif.args");
  tjhandle d = tjInitDecompress(), c = tjInitCompress();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int i = 0; i < count + progressive; ++i) {
    const bool prog = i >= count;
    const CameraShape shape = kCameraShapes[i % 4];
    std::string text = base::read_file(sources[std::size_t(i) % sources.size()]).value_or("");
    int sw = 0, sh = 0, sub = 0, cs = 0;
    const auto* jpeg = reinterpret_cast<const unsigned char*>(text.data());
    if (tjDecompressHeader3(d, jpeg, text.size(), &sw, &sh, &sub, &cs) != 0) return 1;
    std::vector<unsigned char> src(std::size_t(sw) * sh * 3);
    if (tjDecompress2(d, jpeg, text.size(), src.data(), sw, 0, sh, TJPF_RGB, 0) != 0) return 1;
    const int w = shape.width, h = shape.height;
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      const double fy = std::max(0.0, (y + 0.5) * sh / h - 0.5);
      const int y0 = std::min(int(fy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
      const double ay = fy - y0;
      for (int x = 0; x < w; ++x) {
        const double fx = std::max(0.0, (x + 0.5) * sw / w - 0.5);
        const int x0 = std::min(int(fx), sw - 1), x1 = std::min(x0 + 1, sw - 1);
        const double ax = fx - x0;
        for (int k = 0; k < 3; ++k) {
          auto at = [&](int xx, int yy) { return double(src[(std::size_t(yy) * sw + xx) * 3 + k]); };
          double v = (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
          rgb[(std::size_t(y) * w + x) * 3 + k] = static_cast<unsigned char>(std::clamp(int(v + 0.5) + grain(rng), 0, 255));
        }
      }
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, shape.sampling, 92,
                    prog ? TJFLAG_PROGRESSIVE : 0) != 0)
      return 1;
    char name[32];
    std::snprintf(name, sizeof name, "%s_%04d.JPG", prog ? "PRG" : "DSC", i + 1);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(out), std::streamsize(size));
    tjFree(out);
    args << "-Make=KAVRO Test\n-Model=Camera " << (i % 3 + 1) << "\n-LensModel=24-70mm F2.8\n-ExposureTime=1/250\n"
         << "-FNumber=5.6\n-ISO=400\n-DateTimeOriginal=2026:06:" << (10 + i % 18) << " 1" << i % 10 << ":2"
         << i % 6 << ":0" << i % 10 << "\n-Orientation#=" << (i % 4 == 3 ? 6 : 1)
         << "\n-overwrite_original\n-q\n" << (folder / name).string() << "\n-execute\n";
  }
  tjDestroy(d);
  tjDestroy(c);
  args.close();
  pid_t pid = start({"exiftool", "-@", (folder / "exif.args").string()}, environment());
  bool ok = finish(pid).ok;
  fs::remove(folder / "exif.args");
  return ok ? 0 : 1;
}

void make_large_file(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

std::string machine() {
  std::ifstream cpu("/proc/cpuinfo");
  std::string model = "unknown CPU";
  for (std::string line; std::getline(cpu, line);)
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads";
}

}  // namespace

int main(int argc, char** argv) {
  g_build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "--thumbs" && args[1] == "floor")
    return thumbs_main(std::stoi(args[2]), args[3], std::stoi(args[4]), {args.begin() + 5, args.end()});
  if (args.size() == 2 && args[0] == "--sha256") return sha256_main(args[1]);
  // Inputs are made in child processes: a child's peak memory as wait4
  // reports it starts at the peak of the process that started it, so this
  // one must stay small.
  if (args.size() == 3 && args[0] == "--make-folder") {
    g_log = args[2];
    make_folder(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--copy-verify") return copy_verify_main(args[1], args[2]);
  if (args.size() == 3 && args[0] == "--xmp") return xmp_main(args[1], args[2]);
  if (args.size() == 4 && args[0] == "--make-xmp-camera-set") {
    g_log = args[3];
    make_xmp_camera_set(args[1], std::stoi(args[2]));
    return 0;
  }
  if (args.size() == 4 && args[0] == "--make-xmp-set") {
    g_log = args[3];
    make_xmp_set(args[1], std::stoi(args[2]));
    return 0;
  }
  if (args.size() >= 5 && args[0] == "--make-camera-set") {
    g_log = args[1] + ".log";
    return make_camera_set(args[1], std::stoi(args[2]), std::stoi(args[3]), {args.begin() + 4, args.end()});
  }
  if (args.size() == 2 && args[0] == "--make-transfer-set") {
    make_transfer_set(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--make-large") {
    make_large_file(args[1], std::stoull(args[2]));
    return 0;
  }

  int rounds = 3;
  fs::path out_file, photo_list;
  std::string label;
  bool only_photos = false;  // the photo and listing rows alone
  bool only_camera = false;  // the camera-like JPEG rows alone
  bool only_xmp = false;     // the XMP sync rows alone
  bool only_progressive = false;  // the progressive camera-like rows alone
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rounds") rounds = std::max(1, std::stoi(args[i + 1]));
    else if (args[i] == "--out") out_file = args[i + 1];
    else if (args[i] == "--photo-list") photo_list = args[i + 1];
    else if (args[i] == "--label") label = args[i + 1];
    else if (args[i] == "--only") {
      only_progressive = args[i + 1] == "progressive";
      only_photos = args[i + 1] == "photos" || args[i + 1] == "camera" || only_progressive;
      only_camera = args[i + 1] == "camera" || only_progressive;
      only_xmp = args[i + 1] == "xmp";
    }
  }
  char tmpl[] = "/tmp/kavro-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_work = tmpl;
  g_log = g_work / "children.log";
  const std::string self = (g_build / "bench/bench_suite").string();
  auto out_dir = [&](const std::string& tag) {
    fs::path d = g_work / "out" / tag;
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
  };

  std::fprintf(stderr, "preparing inputs in %s ...\n", g_work.c_str());
  std::vector<std::string> folder_files;  // photos and the sidecar, in byte order
  std::vector<std::string> folder_photos;
  const fs::path big = g_work / "large.bin";
  const std::size_t big_bytes = std::size_t(1) << 30;
  const fs::path set = g_work / "transfer-set";
  std::vector<std::string> set_files;
  if (!only_photos && !only_xmp) {
    run_group({{self, "--make-folder", (g_work / "folder").string(), g_log.string()}});
    for (const auto& e : fs::directory_iterator(g_work / "folder")) folder_files.push_back(e.path().string());
    std::sort(folder_files.begin(), folder_files.end());
    for (const auto& f : folder_files)
      if (!f.ends_with(".xmp")) folder_photos.push_back(f);
    run_group({{self, "--make-large", big.string(), std::to_string(big_bytes)}});
    run_group({{self, "--make-transfer-set", set.string()}});
    for (const auto& e : fs::directory_iterator(set)) set_files.push_back(e.path().string());
  }
  std::map<std::string, int> photo_roots;
  auto photos = photo_list.empty() || only_xmp ? std::vector<std::string>{}
                                   : gather_photos(photo_list, g_work / "photos", photo_roots);
  // Camera-like JPEGs made from the wallpapers, and 500 names for them.
  std::vector<std::string> camera, progressive, camera500;
  if (!photos.empty()) {
    const fs::path cam = g_work / "camera";
    Argv make{self, "--make-camera-set", cam.string(), "30", "12"};
    if (!run_group({with(make, photos)}).ok) std::fprintf(stderr, "cannot make the camera-like photos\n");
    for (const auto& e : fs::directory_iterator(cam)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".JPG")) (name.starts_with("PRG") ? progressive : camera).push_back(e.path().string());
    }
    std::sort(camera.begin(), camera.end());
    std::sort(progressive.begin(), progressive.end());
    fs::create_directories(g_work / "camera-500");
    for (std::size_t i = 0; i < 500 && !camera.empty(); ++i) {
      fs::path link = g_work / "camera-500" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
      fs::create_hard_link(camera[i % camera.size()], link);
      camera500.push_back(link.string());
    }
  }
  // 2,000 photos for the date sort: the first 128 KiB of the camera-like
  // photos (their whole EXIF block), each a file of its own, so a cold read
  // goes to the disk for every one.
  std::vector<std::string> dated;
  if (!camera.empty() && !only_progressive) {
    fs::create_directories(g_work / "dates");
    for (std::size_t i = 0; i < 2000; ++i) {
      std::string head = base::read_file(camera[i % camera.size()]).value_or("").substr(0, 128 * 1024);
      fs::path f = g_work / "dates" / ("IMG_" + std::to_string(10000 + i) + ".JPG");
      std::ofstream(f, std::ios::binary) << head;
      dated.push_back(f.string());
    }
  }
  const Usage baseline = run_group({{"true"}});
  const fs::path listing_folder = g_work / "listing";
  if (!only_xmp) make_listing_folder(listing_folder);

  Row f_hash{"folder: hash-before phase (" + std::to_string(folder_files.size()) + " files, " +
                 num(megabytes(folder_files), 0) + " MB)",
             "`sha256sum` same files", {}, {}};
  Row f_thumbs{"folder: thumbnails phase, 400 px (" + std::to_string(folder_photos.size()) + " photos)",
               "`vipsthumbnail -s 400`, one process", {}, {}};
  Row f_previews{"folder: preview-navigation phase, 1800 px", "`vipsthumbnail -s 1800`, one process", {}, {}};
  Row f_whole{"folder: whole `benchmark_run` (driver process)", "the same work by the peers (sum)", {}, {}};
  Row t_floor[2], t_vips[2], t_magick[2];
  const char* how[2] = {"serial", "3 at a time"};
  for (int k = 0; k < 2; ++k) {
    std::string what = "photos: 400 px thumbnails, " + std::to_string(photos.size()) + " JPEG, " + how[k] + " (driver)";
    t_floor[k] = {what, "floor (bare libjpeg-turbo, n/8 scaling)", {}, {}};
    t_vips[k] = {what, "`vipsthumbnail -s 400`", {}, {}};
    t_magick[k] = {what, "ImageMagick `mogrify -thumbnail 400x400`", {}, {}};
  }
  Row t_floor1800{"photos: 1800 px previews, " + std::to_string(photos.size()) + " JPEG, 3 at a time (driver)",
                  "floor (bare libjpeg-turbo, n/8 scaling)", {}, {}};
  // The camera-like rows: ours against the floor in one process, one thread
  // (serial) or three pulling from one queue (the preview limiter's three).
  struct CameraRow {
    Row row;
    const std::vector<std::string>* files;
    int size;
    bool at_once;
  };
  auto camera_what = [](const std::string& what, std::size_t n) {
    return "camera-like JPEG: " + what + ", " + std::to_string(n) + " photos (driver)";
  };
  const std::string floor1 = "floor, 1 thread", floor3 = "threaded floor, " + std::to_string(preview::kLimit) + " threads, one queue";
  std::vector<CameraRow> camera_rows = {
      {{camera_what("400 px serial", camera.size()), floor1, {}, {}, camera.size()}, &camera, 400, false},
      {{camera_what("400 px, all requested at once", camera.size()), floor3, {}, {}, camera.size()}, &camera, 400, true},
      {{camera_what("1800 px serial", camera.size()), floor1, {}, {}, camera.size()}, &camera, 1800, false},
      {{camera_what("1800 px, all requested at once", camera.size()), floor3, {}, {}, camera.size()}, &camera, 1800, true},
      {{camera_what("progressive, 400 px, all at once", progressive.size()), floor3, {}, {}, progressive.size()},
       &progressive, 400, true},
      {{camera_what("progressive, 1800 px, all at once", progressive.size()), floor3, {}, {}, progressive.size()},
       &progressive, 1800, true},
      {{camera_what("progressive, 1800 px serial", progressive.size()), floor1, {}, {}, progressive.size()},
       &progressive, 1800, false},
      {{camera_what("500 requested at once, 400 px", camera500.size()), floor3, {}, {}, camera500.size()},
       &camera500, 400, true},
  };
  Row dates{"capture dates for the date sort: `capture_dates` of " + std::to_string(dated.size()) +
                 " camera-like JPEG, cold (each file's pages dropped), 250 per call (driver)",
             "`exiv2 -q -g Exif.Photo.DateTimeOriginal`, one run, cold", {}, {}};
  Row l_first{"`photos` on 5,000 files, first call (driver, request to reply)", "Python `os.scandir` + `stat` + sort",
              {}, {}};
  Row l_again{"`photos` on 5,000 files, repeated call", "Python, repeated call", {}, {}};
  Row sha{"SHA-256 of a 1 GiB file (`base::sha256_file`)", "`sha256sum`", {}, {}};
  const std::string set_what = "copy + verify, " + std::to_string(set_files.size()) + " photos, " +
                               num(megabytes(set_files), 0) + " MB, warm cache (transfer engine)";
  Row c_sync{set_what, "`cp -r` + `sync`", {}, {}};
  Row c_sha{set_what, "`cp -r` + `sha256sum` of both sides", {}, {}};
  Row c_rsync{set_what, "`rsync -a --checksum`", {}, {}};
  const fs::path xmp_set = g_work / "xmp-set";
  const fs::path xmp_many = g_work / "xmp-many";
  if (!only_progressive) {
  run_group({{self, "--make-xmp-set", xmp_set.string(), "100", g_log.string()}});
  fs::create_directories(xmp_many);
  for (int k = 0; k < 5; ++k)
    for (const auto& f : jpegs(xmp_set))
      fs::copy_file(f, xmp_many / (std::to_string(k) + "-" + f.filename().string()));
  }
  if (!only_progressive) {  // 500 photos of 500 contents (each copy's comment is its own name), as in a shoot
    std::vector<std::string> many;
    for (const auto& f : jpegs(xmp_many)) many.push_back(f.string());
    run_group({with({"exiftool", "-q", "-overwrite_original", "-Comment<FileName"}, many)});
  }
  Row x_apply{"XMP sync: `metadata_inspect` then `metadata_apply` write, 100 JPEG with embedded XMP, one after another",
              "`exiftool -overwrite_original -XMP:Rating=3`, one run", {}, {}};
  // Camera-sized photos for the embedded write.
  const fs::path xmp_camera = g_work / "xmp-camera";
  if (!only_progressive) run_group({{self, "--make-xmp-camera-set", xmp_camera.string(), "24", g_log.string()}});
  std::vector<std::string> xmp_camera_files;
  if (!only_progressive)
    for (const auto& f : jpegs(xmp_camera)) xmp_camera_files.push_back(f.string());
  Row x_write{"XMP sync: embedded write of " + std::to_string(xmp_camera_files.size()) + " camera-sized JPEG (" +
                  num(megabytes(xmp_camera_files), 0) + " MB), `metadata_inspect` then `metadata_apply`, one after another",
              "ExifTool's own read + write + read of each photo, one run (`-@`)", {}, {}};
  std::vector<double> write_reads, review_reads;  // full reads of each photo, per round
  Row x_inspect{"XMP sync: `metadata_inspect`, 500 JPEG, warm cache", "`exiftool -j -XMP-xmp:Rating -XMP-xmp:Label`, one run",
                {}, {}};
  Row x_inspect_again{"XMP sync: `metadata_inspect`, the same 500 JPEG again in the same process (second pass)",
                      "`exiftool -j -XMP-xmp:Rating -XMP-xmp:Label`, one run", {}, {}};

  Json last_report;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d of %d ...\n", round + 1, rounds);
    // 5a. The embedded write of camera-sized photos against ExifTool's own
    // read + write + read, each on fresh copies, taking turns.
    if (!only_progressive) {
      const fs::path work = g_work / "xmp-write";
      auto fresh = [&] {
        fs::remove_all(work);
        fs::remove(g_work / "xmp-write.catalog.sqlite");
        fs::create_directories(work);
        std::vector<std::string> copies;
        for (const auto& f : xmp_camera_files) {
          fs::copy_file(f, work / fs::path(f).filename());
          copies.push_back((work / fs::path(f).filename()).string());
        }
        run_group({with({"cat"}, copies)});  // warm, as a shoot just looked at
        // The copies' own writing to the disk is over before either starts,
        // so no flush of ours waits behind it.
        run_group({{"sync"}});
        return copies;
      };
      fresh();
      std::string figures;
      x_write.ours.push_back(run_reporting({self, "--xmp", "write", work.string()}, figures));
      std::istringstream in(figures);
      double w = NAN, r = NAN;
      if (in >> w >> r) {
        write_reads.push_back(w);
        review_reads.push_back(r);
      }
      auto copies = fresh();
      x_write.ref.push_back(run_group({exiftool_read_write_read(copies, g_work / "xmp-write.args")}));
    }
    if (only_xmp) continue;
    // 1. The folder benchmark and the peers doing the same work.
    if (!only_photos) {
    auto run = run_driver(g_work / "folder", round);
    last_report = run.result;
    auto hash = run_group({with({"sha256sum"}, folder_files)});
    auto v400 = run_group({with({"vipsthumbnail", "-s", "400", "-o", out_dir("v400") + "/%s.jpg[Q=75]"}, folder_photos)});
    std::vector<std::string> first200(folder_photos.begin(),
                                      folder_photos.begin() + long(std::min<std::size_t>(200, folder_photos.size())));
    auto v1800 = run_group({with({"vipsthumbnail", "-s", "1800", "-o", out_dir("v1800") + "/%s.jpg[Q=75]"}, first200)});
    f_hash.ours.push_back({run.hash_ms, NAN, run.process.rss_mib, run.process.ok});
    f_hash.ref.push_back(hash);
    f_thumbs.ours.push_back({run.thumbs_ms, NAN, run.process.rss_mib, run.process.ok});
    f_thumbs.ref.push_back(v400);
    f_previews.ours.push_back({run.previews_ms, NAN, run.process.rss_mib, run.process.ok});
    f_previews.ref.push_back(v1800);
    f_whole.ours.push_back(run.process);
    f_whole.ref.push_back({2 * hash.ms + v400.ms + v1800.ms, 2 * hash.cpu_s + v400.cpu_s + v1800.cpu_s,
                           std::max({hash.rss_mib, v400.rss_mib, v1800.rss_mib}), hash.ok && v400.ok && v1800.ok});
    }

    // 2a. Camera-like JPEGs against the floor, taking turns.
    for (auto& c : camera_rows) {
      if (c.files->empty() || (only_progressive && c.files != &progressive)) continue;
      const std::string tag = "camera-" + std::to_string(round) + "-" + std::to_string(&c - camera_rows.data());
      c.row.ours.push_back(drive_thumbnails(*c.files, c.size, c.at_once, tag));
      c.row.ref.push_back(run_counted(with({self, "--thumbs", "floor", std::to_string(c.size), out_dir("floor-camera"),
                                            c.at_once ? std::to_string(preview::kLimit) : "1"},
                                           *c.files)));
    }
    if (!dated.empty()) {
      drop_pages(dated);
      dates.ours.push_back(drive_dates(dated, "dates-" + std::to_string(round)));
      drop_pages(dated);
      dates.ref.push_back(run_group({with({"exiv2", "-q", "-g", "Exif.Photo.DateTimeOriginal"}, dated)}));
    }
    if (only_camera) continue;

    // 2. Thumbnails of real photographs, serial and three at a time.
    if (!photos.empty()) {
      for (int k = 0; k < 2; ++k) {
        const std::string threads = k == 0 ? "1" : "3";
        auto ours = drive_thumbnails(photos, 400, k == 1, "thumbs-" + std::to_string(round));
        auto floor = run_group({with({self, "--thumbs", "floor", "400", out_dir("floor"), threads}, photos)});
        std::vector<Argv> vips, magick;
        auto parts = k == 0 ? std::vector<std::vector<std::string>>{photos} : thirds(photos);
        for (const auto& part : parts) {
          vips.push_back(with({"vipsthumbnail", "-s", "400", "-o", out_dir("vips") + "/%s.jpg[Q=75]"}, part));
          magick.push_back(with({"mogrify", "-path", out_dir("magick"), "-thumbnail", "400x400", "-quality", "75"}, part));
        }
        t_floor[k].ours.push_back(ours);
        t_floor[k].ref.push_back(floor);
        t_vips[k].ours.push_back(ours);
        t_vips[k].ref.push_back(run_group(vips));
        t_magick[k].ours.push_back(ours);
        t_magick[k].ref.push_back(run_group(magick));
      }
      t_floor1800.ours.push_back(drive_thumbnails(photos, 1800, true, "previews-" + std::to_string(round)));
      t_floor1800.ref.push_back(run_group({with({self, "--thumbs", "floor", "1800", out_dir("floor"), "3"}, photos)}));
    }

    // 2b. The listing, ours and Python's taking turns.
    {
      auto [first, again] = drive_listing(listing_folder, "listing-" + std::to_string(round));
      auto [py_first, py_again] = python_listing(listing_folder);
      l_first.ours.push_back(first);
      l_first.ref.push_back(py_first);
      l_again.ours.push_back(again);
      l_again.ref.push_back(py_again);
    }

    if (only_photos) continue;

    // 4. Copy + verify, the tools taking turns; every destination starts
    // empty and the source stays in the page cache.
    {
      const std::string dest = out_dir("transfer");
      const std::string src_text = set.string();
      auto fresh = [&] {
        fs::remove_all(dest);
        fs::create_directories(dest);
        run_group({{"sync"}});
      };
      auto sh = [](const std::string& script) { return Argv{"sh", "-c", script}; };
      run_group({with({"cat"}, set_files)});  // warm
      fresh();
      auto ours = run_group({{self, "--copy-verify", src_text, dest}});
      fresh();
      c_sync.ref.push_back(run_group({sh("cp -r '" + src_text + "/.' '" + dest + "' && sync")}));
      fresh();
      c_sha.ref.push_back(run_group({sh("cp -r '" + src_text + "/.' '" + dest + "' && cd '" + src_text +
                                        "' && sha256sum * > /dev/null && cd '" + dest + "' && sha256sum * > /dev/null")}));
      fresh();
      c_rsync.ref.push_back(run_group({{"rsync", "-a", "--checksum", src_text + "/", dest + "/"}}));
      fresh();
      for (Row* r : {&c_sync, &c_sha, &c_rsync}) r->ours.push_back(ours);
    }

    // 5. XMP sync: every measurement starts from fresh copies of the set.
    {
      const fs::path work = g_work / "xmp-work";
      auto fresh = [&] {
        fs::remove_all(work);
        fs::remove(g_work / "xmp-work.catalog.sqlite");
        fs::create_directories(work);
        std::vector<std::string> copies;
        for (const auto& f : jpegs(xmp_set)) {
          fs::copy_file(f, work / f.filename());
          copies.push_back((work / f.filename()).string());
        }
        return copies;
      };
      fresh();
      x_apply.ours.push_back(run_group({{self, "--xmp", "apply", work.string()}}));
      auto copies = fresh();
      x_apply.ref.push_back(run_group({with({"exiftool", "-overwrite_original", "-XMP:Rating=3"}, copies)}));
      std::vector<std::string> many;
      for (const auto& f : jpegs(xmp_many)) many.push_back(f.string());
      run_group({with({"cat"}, many)});  // warm
      x_inspect.ours.push_back(run_group({{self, "--xmp", "inspect", xmp_many.string()}}));
      x_inspect.ref.push_back(run_group({with({"exiftool", "-j", "-XMP-xmp:Rating", "-XMP-xmp:Label"}, many)}));
      {  // the second pass, timed inside the process that made the first
        std::istringstream line(first_line({self, "--xmp", "inspect-again", xmp_many.string()}));
        Usage again{NAN, NAN, NAN, false};
        if (line >> again.ms >> again.cpu_s >> again.rss_mib) again.ok = true;
        x_inspect_again.ours.push_back(again);
        x_inspect_again.ref.push_back(x_inspect.ref.back());
      }
    }

    // 3. SHA-256 of a large file.
    sha.ours.push_back(run_group({{self, "--sha256", big.string()}}));
    sha.ref.push_back(run_group({{"sha256sum", big.string()}}));
  }

  std::vector<Row> rows;
  if (only_xmp) rows = {x_write};
  else if (!only_photos) rows = {f_hash, f_thumbs, f_previews, f_whole};
  for (const auto& c : camera_rows)
    if (!c.files->empty() && (!only_progressive || c.files == &progressive)) rows.push_back(c.row);
  if (!dated.empty()) rows.push_back(dates);
  if (!photos.empty() && !only_camera) {
    for (int k = 0; k < 2; ++k) {
      rows.push_back(t_floor[k]);
      rows.push_back(t_vips[k]);
      rows.push_back(t_magick[k]);
    }
    rows.push_back(t_floor1800);
  }
  if (!only_camera && !only_xmp) {
    rows.push_back(l_first);
    rows.push_back(l_again);
  }
  if (!only_photos && !only_xmp) {
    rows.push_back(sha);
    rows.push_back(c_sync);
    rows.push_back(c_sha);
    rows.push_back(c_rsync);
    rows.push_back(x_write);
    rows.push_back(x_apply);
    rows.push_back(x_inspect);
    rows.push_back(x_inspect_again);
  }

  const bool same_digest = !only_photos && !only_xmp && first_line({self, "--sha256", big.string()}).substr(0, 64) ==
                                               first_line({"sha256sum", big.string()}).substr(0, 64);
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::ostringstream md;
  md << "# KAVRO Sorvin benchmarks\n\n"
     << date << (label.empty() ? "" : " · " + label) << " · " << machine() << " · median of " << rounds
     << " rounds\n\n"
     << table(rows) << "\nNotes:\n\n";
  if (last_report.is_object())
    md << "- Folder benchmark report: " << last_report["hashedFiles"] << " photos hashed, "
       << last_report["successfulThumbnails"] << " thumbnails, " << last_report["previewCount"]
       << " previews, " << last_report["errors"].size() << " errors, duplicateContent "
       << last_report["duplicateContent"] << ", previewP50Ms " << num(last_report["previewP50Ms"].get<double>(), 1)
       << ", maxObservedProcessRssBytes " << num(last_report["maxObservedProcessRssBytes"].get<double>() / 1048576.0, 1)
       << " MiB. Rows 1-3 take the phase times from the report and the progress events; their memory is the "
          "driver's peak over the whole run, helpers (tessary, glimmet) included.\n";
  md << "- vipsthumbnail reads a DNG as its raw TIFF data (a grey mosaic), not through its preview; ImageMagick "
        "cannot read DNG without a raw delegate, so it is not in the folder rows.\n"
     << "- Peers run with their own defaults: libvips and ImageMagick use several threads even in the serial rows "
        "(see the CPU ratio). Three at a time: the peers are three processes, each given a third of the files, "
        "and their memory is the sum of the three peaks.\n"
     << "- Ours in the photo rows is `kavro-sorvin --headless` answering `thumbnail` requests as the page sends "
        "them (3 at a time: every request at once, the preview limiter running three; serial: one after the "
        "other), into a new, cold cache: the whole preview path (key, detection, decode with n/8 DCT scaling, "
        "area average, JPEG write, description, renames) and the reply. Time from the first request to the last "
        "reply; memory is the driver's peak. The floor is one process with one or three threads.\n"
     << (camera.empty() ? "" : "- Camera-like rows: " + std::to_string(camera.size()) + " baseline and " +
                                   std::to_string(progressive.size()) + " progressive JPEGs made from the wallpapers "
        "(4000x3000 and 4608x3456 at 4:2:2, 5472x3648 and 6000x4000 at 4:2:0, quality 92, grain, camera EXIF, one in "
        "four portrait with orientation 6, which ours turns upright and the floor does not); the 500 are hard links "
        "to the baseline ones under names of their own. Ours sends every request at once (the preview limiter runs "
        "three) or one after the other; the floor is the same decode (DCT n/8, box filter, quality 75) in one "
        "process, one thread or three pulling from one queue, keeping its buffers per thread, started with the "
        "allocator setting the launcher gives ours (huge pages). Time from the first request to the last reply; the "
        "driver answered a first request before the clock started. Minor faults are counted over the measured work "
        "alone (the driver's /proc stat before and after, the floor's getrusage) and divided by the photos.\n"
        "- Profile finding behind these rows: each preview used to map its large pictures (decoded, reduced, turned, "
        "encoded) afresh and unmap them at once, and cleared memory every byte of which is written anyway, so a "
        "photo cost about 930 minor faults at 1800 px against the floor's 40 (155 against 7 at 400 px), half of "
        "the extra time being the kernel's fault handling and page clearing and a third the clearing memset. "
        "Each preview made at once now keeps a workspace whose buffers stay mapped from photo to photo (grown, "
        "on huge pages, freed after 10 s without previews) and nothing is cleared that is written anyway; the "
        "coefficients of a progressive file still come fresh from the kernel, already zero, under the shared "
        "74 MiB budget, which admits every decode that fits beside the others; a decode that does not fit gives "
        "back its workspace's idle pictures, which the budget may then spend. Scaled in the DCT (but to 2/8), "
        "a progressive decode keeps only the coefficients its inverse DCT reads and a bit for each other one "
        "(which the refining scans need): a 24 MP 4:2:0 file at 3/8 (1800 px) takes 25 MiB instead of 72; at "
        "4/8 (the 4:2:2 files at 1800 px: libjpeg's reduced 4 x 4 transform reads 49 of the 64) a 12 MP file "
        "takes 38 instead of 46 and runs beside a 3/8 one, a 16 MP file 50 instead of 61, which runs alone. "
        "At 1/8 scale the AC scans of the components that become single pixels are left out before decoding, "
        "since that inverse DCT never reads them.\n")
     << (dated.empty() ? "" : "- Capture dates: the date sort's reading, one `capture_dates` call per 250 photos "
        "(read on eight threads from each photo's EXIF block), each file's pages dropped before both runs; the files "
        "are the first 128 KiB of the camera-like photos, one file each.\n")
     << "- Listing rows: time from the `photos` request to its reply (the driver already answering), against "
        "Python timing its own scandir + stat + sort inside one process; the folder holds 4,000 JPEG and 1,000 "
        "raw names.\n";
  if (!photos.empty())
  {
    md << "- Photos: the largest JPEG of each of " << photos.size() << " wallpapers, " << num(megabytes(photos), 0)
       << " MB (";
    const char* sep = "";
    for (const auto& [root, n] : photo_roots) md << std::exchange(sep, ", ") << n << " from " << root;
    md << ").\n";
  }
  md << "- Embedded XMP write: " << xmp_camera_files.size() << " generated camera-sized JPEGs (4000 x 3000 and "
        "6000 x 4000, quality 92, grain, camera EXIF, XMP rating 1), fresh copies in the page cache and on the disk "
        "(`sync`) for each run. "
        "Ours is one process doing what the page asks per photo (`metadata_inspect` for the review, then "
        "`metadata_apply` writing rating 3: backup (a second name of the photo's file where it has no other), "
        "ExifTool's rewrite into a staged file while the photo is fingerprinted, inspection, read-back while the "
        "staged file is fingerprinted, publish with its flushes, final inspection) through one long-lived ExifTool; "
        "the reference is one ExifTool "
        "run that reads each photo, writes the rating and label and reads it again (no copy, backup, fingerprint "
        "or flush). Bytes the driver read (rchar of /proc/self/io: reads and in-kernel copies) in full reads of "
        "each photo: "
     << num(median(write_reads), 2) << " per write (`metadata_apply`), " << num(median(review_reads), 2)
     << " for the review's inspection before it.\n";
  if (!only_photos && !only_xmp)
    md << "- SHA-256: " << num(double(big_bytes) / 1e6 / (summary(sha.ours).ms / 1000), 0) << " MB/s ours, "
       << num(double(big_bytes) / 1e6 / (summary(sha.ref).ms / 1000), 0) << " MB/s sha256sum; digests "
       << (same_digest ? "agree" : "DIFFER") << ".\n";
  md << "- Peak memory as wait4 reports it: the smallest a started process shows here is "
     << num(baseline.rss_mib, 1) << " MiB (`true`).\n"
     << "- Tools: " << first_line({"vipsthumbnail", "--version"}) << "; " << first_line({"convert", "-version"})
     << "; " << first_line({"sha256sum", "--version"}) << "; " << first_line({"rsync", "--version"}) << ".\n"
     << (only_photos || only_xmp ? "" : "- Copy + verify: ours is one transfer run (`transfer::run_impl`) into an empty folder: each photo read "
        "once and hashed while copied, its copy written through the page cache with the disk's writeback started "
        "at once, flushed once (one volume flush per batch of up to 16 files or 32 MiB on a local disk) and read "
        "back past the page cache from the disk to verify it, then dropped from the cache and published without "
        "replacing anything; the folder flushed. Up to three batches are checked while the next is copied. The "
        "same measurement stands in each of the three rows; `cp` + `sync` flushes the whole system.\n")
     << (only_photos ? "" : "- XMP sync: " + std::to_string(jpegs(xmp_set).size()) + " generated 1600 x 1067 JPEG photos carrying XMP (rating 1); "
        "ours is what the page asks of the core per photo, one photo after another (inspect, then the write with "
        "its backup, verification, publish and final inspect), through one long-lived ExifTool; the reference "
        "writes the rating into the same files in one ExifTool run, without backup or verification. The inspect "
        "row reads five copies of the set, each with content of its own, in a new process (a first pass); the "
        "second-pass row times a second pass over the same 500 in that process (ExifTool's answers kept, page "
        "cache warm; every photo still fingerprinted and every catalogue step run), against the same reference "
        "run.\n");

  std::string text = md.str();
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!out_file.empty()) {
    fs::create_directories(out_file.parent_path());
    std::ofstream(out_file) << text;
  }
  fs::remove(big);
  bool failed = false;
  for (const auto& r : rows) failed = failed || !summary(r.ours).ok || !summary(r.ref).ok;
  if (failed) std::fprintf(stderr, "some measurements failed; see %s\n", g_log.c_str());
  else fs::remove_all(g_work);
  return failed ? 1 : 0;
}
