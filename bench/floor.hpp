// The floor of a thumbnail: a bare libjpeg-turbo program that reads the
// file, decodes at the smallest DCT scale n/8 that still covers the target,
// box-averages and encodes at quality 75. Also the synthetic test photo of the
// benchmarks.
#pragma once
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "previews/imaging.hpp"

namespace bench {

namespace fs = std::filesystem;

// A w x h picture with photo-like entropy (smooth shapes and grain), as a
// 4:2:0 JPEG of quality 92; `seed` varies the picture.
inline void make_photo(const fs::path& path, int w = 6000, int h = 4000, unsigned seed = 42) {
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  std::mt19937 rng(seed);
  const double phase = (double(seed) - 42) * 0.37;  // 0 for the default photo
  std::uniform_int_distribution<int> grain(-10, 10);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double fx = x / double(w), fy = y / double(h);
      double v = 0.5 + 0.25 * std::sin(fx * 23 + std::sin(fy * 7 + phase) * 3) + 0.2 * std::cos(fy * 31 - fx * 5 + phase);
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

// The floor: read, decode at the smallest DCT scale n/8 that still covers
// the target, plain integer box average, encode, write.
inline bool floor_thumbnail(const fs::path& source, const fs::path& dest, int size) {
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
  if (tjDecompressHeader3(d, buf, buf_size, &w, &h, &sub, &cs) != 0) {
    tjDestroy(d);
    return false;
  }
  imaging::Size target = imaging::fit({std::uint32_t(w), std::uint32_t(h)}, std::uint32_t(size));
  // libjpeg-turbo scales by any n/8 (n = 1 ... 16): the smallest factor
  // that still covers the target.
  int n = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&n);
  tjscalingfactor best{1, 1};
  for (int i = 0; i < n; ++i) {
    const auto& factor = factors[i];
    if (factor.num > factor.denom) continue;
    if (TJSCALED(w, factor) >= int(target.width) && TJSCALED(h, factor) >= int(target.height) &&
        factor.num * best.denom < best.num * factor.denom)
      best = factor;
  }
  int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
  std::vector<unsigned char> scaled(std::size_t(sw) * sh * 3);
  bool decoded = tjDecompress2(d, buf, buf_size, scaled.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTUPSAMPLE) == 0;
  tjDestroy(d);
  if (!decoded) return false;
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

}  // namespace bench
