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
#include "imaging.hpp"
#include "preview.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A 6000 x 4000 picture with photo-like entropy: smooth shapes and grain.
void make_photo(const fs::path& path) {
  const int w = 6000, h = 4000;
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> grain(-10, 10);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double fx = x / double(w), fy = y / double(h);
      double v = 0.5 + 0.25 * std::sin(fx * 23 + std::sin(fy * 7) * 3) + 0.2 * std::cos(fy * 31 - fx * 5);
      unsigned char* p = rgb.data() + (std::size_t(y) * w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        int s = int(255 * v * (0.7 + 0.15 * c)) + grain(rng);
        p[c] = static_cast<unsigned char>(std::clamp(s, 0, 255));
      }
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 92, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
  tjFree(out);
  tjDestroy(tj);
}

// The floor: read, decode at the DCT scale that still covers the target,
// plain box average, encode, write.
bool floor_thumbnail(const fs::path& source, const fs::path& dest, int size) {
  // The whole file in one read into a buffer of its size.
  std::FILE* f = std::fopen(source.c_str(), "rbe");
  if (!f) return false;
  std::vector<unsigned char> file(fs::file_size(source));
  bool read = std::fread(file.data(), 1, file.size(), f) == file.size();
  std::fclose(f);
  if (!read) return false;
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const unsigned char* buf = file.data();
  std::size_t buf_size = file.size();
  tjDecompressHeader3(d, buf, buf_size, &w, &h, &sub, &cs);
  imaging::Size target = imaging::fit({std::uint32_t(w), std::uint32_t(h)}, std::uint32_t(size));
  int n = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&n);
  tjscalingfactor best{1, 1};
  for (int i = 0; i < n; ++i) {
    const auto& f = factors[i];
    if (f.num != 1) continue;
    if (TJSCALED(w, f) >= int(target.width) && TJSCALED(h, f) >= int(target.height) && f.denom > best.denom)
      best = f;
  }
  int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
  std::vector<unsigned char> scaled(std::size_t(sw) * sh * 3);
  tjDecompress2(d, buf, buf_size, scaled.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTUPSAMPLE);
  tjDestroy(d);
  int tw = int(target.width), th = int(target.height);
  std::vector<unsigned char> small;
  if (tw == sw && th == sh) small.swap(scaled);
  else small.resize(std::size_t(tw) * th * 3);
  for (int oy = 0; oy < th && !scaled.empty(); ++oy) {
    int y0 = oy * sh / th, y1 = std::max(y0 + 1, (oy + 1) * sh / th);
    for (int ox = 0; ox < tw; ++ox) {
      int x0 = ox * sw / tw, x1 = std::max(x0 + 1, (ox + 1) * sw / tw);
      unsigned sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += scaled[(std::size_t(y) * sw + x) * 3 + c];
      unsigned count = unsigned((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c) small[(std::size_t(oy) * tw + ox) * 3 + c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
    }
  }
  tjhandle e = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  tjCompress2(e, small.data(), tw, 0, th, TJPF_RGB, &out, &out_size, TJSAMP_420, 75, 0);
  tjDestroy(e);
  bool ok = static_cast<bool>(base::write_file(dest, std::string_view(reinterpret_cast<char*>(out), out_size)));
  tjFree(out);
  return ok;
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

// Per-process wall time of a three-argument tool, median of `n` runs.
double per_process(const fs::path& tool, const std::string& a, const std::string& b, const std::string& c, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = preview::run(tool, a, b, c, 60);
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
    make_photo(argv[2]);  // the test photo, for looking at it with other tools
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
  make_photo(photo);
  std::printf("photo: 6000 x 4000 JPEG (4:2:0, quality 92), %.1f MB; %d runs each, medians\n",
              fs::file_size(photo) / 1e6, iterations);

  for (int size : {400, 1800, 6000}) {
    std::vector<double> a, b;
    ours(photo, dir / "warm.jpg", size);
    floor_thumbnail(photo, dir / "warm.jpg", size);
    for (int i = 0; i < iterations; ++i) {
      auto t = Clock::now();
      ours(photo, dir / "ours.jpg", size);
      a.push_back(ms_since(t));
      t = Clock::now();
      floor_thumbnail(photo, dir / "floor.jpg", size);
      b.push_back(ms_since(t));
    }
    std::printf("size %4d: ours %7.1f ms   floor %7.1f ms   ratio %.2f\n", size, median(a), median(b),
                median(a) / median(b));
  }

  fs::path self = fs::canonical("/proc/self/exe");
  auto peak = [&](const char* mode) {
    // preview::run takes three arguments and the child needs five: /bin/sh
    // -c with quoted words (the paths are our own temporary ones).
    std::string cmd = "'" + self.string() + "' --one '" + photo.string() + "' 400 '" + (dir / "m.jpg").string() +
                      "' " + mode;
    auto out = preview::run("/bin/sh", "-c", cmd, "bench", 60);
    return out ? std::atol(out->c_str()) : -1L;
  };
  std::printf("peak resident memory: one 400 px thumbnail %.1f MiB; full-size decode %.1f MiB\n",
              peak("ours") / 1024.0, peak("full") / 1024.0);

  std::string one = "'" + self.string() + "' --one '" + photo.string() + "' 400 '" + (dir / "p.jpg").string() + "' ours";
  double ours_process = per_process("/bin/sh", "-c", one, "bench", iterations);
  double vt = -1;
  if (fs::exists("/usr/bin/vipsthumbnail"))
    vt = per_process("/usr/bin/vipsthumbnail", photo.string(), "--size=400",
                     "--output=" + (dir / "vt.jpg").string() + "[Q=75]", iterations);
  double gl = fs::exists(glimmet) ? per_process(glimmet, photo.string(), (dir / "gl.jpg").string(), "400", iterations)
                                  : -1;
  std::printf("per process, 400 px: ours %.1f ms (via sh)   vipsthumbnail %.1f ms   glimmet %.1f ms\n",
              ours_process, vt, gl);
  fs::remove_all(dir);
  return 0;
}
