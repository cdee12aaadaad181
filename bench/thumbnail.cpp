// Thumbnail speed of the built-in decoder against the floor: a bare
// libjpeg-turbo program that decodes the same JPEG with DCT scaling,
// box-scales it and encodes at quality 75. Also peak memory of one
// thumbnail, and the per-process cost next to vipsthumbnail and glimmet.
//
//   bench_thumbnail [--iterations N] [--glimmet PATH]
//   bench_thumbnail --make PATH                             (writes the test photo)
//   bench_thumbnail --one SOURCE SIZE OUTPUT (ours|full)   (used internally)
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/fs.hpp"
#include "previews/imaging.hpp"
#include "previews/preview.hpp"
#include "floor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool ours(const fs::path& source, const fs::path& dest, int size) {
  std::optional<imaging::Size> written;
  return static_cast<bool>(imaging::save_image(source, dest, std::uint32_t(size), imaging::Turn{}, written));
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Per-process wall time of a tool, median of `n` runs.
double per_process(const fs::path& tool, const std::vector<std::string>& args, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = preview::run(tool, args, std::chrono::seconds(60));
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), r.error().c_str());
      return -1;
    }
    t.push_back(ms_since(start));
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--one") {
    // One thumbnail in a fresh process; prints its peak resident memory.
    bool ok = std::string(argv[5]) == "full" ? static_cast<bool>(imaging::read_image(argv[2]))
                                             : ours(argv[2], argv[4], std::atoi(argv[3]));
    std::printf("%ld\n", peak_kib());
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--make") {
    bench::make_photo(argv[2]);  // the test photo, for looking at it with other tools
    return 0;
  }
  int iterations = 15;
  fs::path glimmet = fs::path(argv[0]).parent_path().parent_path() / "native/glimmet";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--iterations") iterations = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--glimmet") glimmet = argv[i + 1];
  }
  fs::path dir = fs::temp_directory_path() / ("kavro-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path photo = dir / "photo.jpg";
  bench::make_photo(photo);
  std::printf("photo: 6000 x 4000 JPEG (4:2:0, quality 92), %.1f MB; %d runs each, medians\n",
              fs::file_size(photo) / 1e6, iterations);

  for (int size : {400, 1800, 6000}) {
    std::vector<double> a, b;
    ours(photo, dir / "warm.jpg", size);
    bench::floor_thumbnail(photo, dir / "warm.jpg", size);
    for (int i = 0; i < iterations; ++i) {
      auto t = Clock::now();
      ours(photo, dir / "ours.jpg", size);
      a.push_back(ms_since(t));
      t = Clock::now();
      bench::floor_thumbnail(photo, dir / "floor.jpg", size);
      b.push_back(ms_since(t));
    }
    std::printf("size %4d: ours %7.1f ms   floor %7.1f ms   ratio %.2f\n", size, median(a), median(b),
                median(a) / median(b));
  }

  fs::path self = fs::canonical("/proc/self/exe");
  auto peak = [&](const char* mode) {
    auto out = preview::run(self, {"--one", photo.string(), "400", (dir / "m.jpg").string(), mode},
                            std::chrono::seconds(60));
    return out ? std::atol(out->c_str()) : -1L;
  };
  std::printf("peak resident memory: one 400 px thumbnail %.1f MiB; full-size decode %.1f MiB\n",
              peak("ours") / 1024.0, peak("full") / 1024.0);

  std::string one = "'" + self.string() + "' --one '" + photo.string() + "' 400 '" + (dir / "p.jpg").string() + "' ours";
  double ours_process = per_process("/bin/sh", {"-c", one, "bench"}, iterations);
  double vt = -1;
  if (fs::exists("/usr/bin/vipsthumbnail"))
    vt = per_process("/usr/bin/vipsthumbnail",
                     {photo.string(), "--size=400", "--output=" + (dir / "vt.jpg").string() + "[Q=75]"}, iterations);
  double gl = fs::exists(glimmet) ? per_process(glimmet, {photo.string(), (dir / "gl.jpg").string(), "400"}, iterations)
                                  : -1;
  std::printf("per process, 400 px: ours %.1f ms (via sh)   vipsthumbnail %.1f ms   glimmet %.1f ms\n",
              ours_process, vt, gl);
  fs::remove_all(dir);
  return 0;
}
