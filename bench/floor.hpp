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

// What one thread of the floor keeps from photo to photo: its libjpeg-turbo
// handles and buffers, grown and never given back, as a bare program that
// decodes in threads keeps its heap.
struct FloorBuffers {
  std::vector<unsigned char> file, scaled, small;
  tjhandle decoder = nullptr, encoder = nullptr;
  FloorBuffers() = default;
  FloorBuffers(const FloorBuffers&) = delete;
  FloorBuffers& operator=(const FloorBuffers&) = delete;
  ~FloorBuffers() {
    if (decoder) tjDestroy(decoder);
    if (encoder) tjDestroy(encoder);
  }
  // At least n bytes; bytes once there are not cleared again.
  static unsigned char* grown(std::vector<unsigned char>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

// The floor: read, decode at the smallest DCT scale n/8 that still covers
// the target, plain integer box average, encode, write.
inline bool floor_thumbnail(const fs::path& source, const fs::path& dest, int size, FloorBuffers& b) {
  // The whole file in one read into a buffer of its size.
  std::FILE* f = std::fopen(source.c_str(), "rbe");
  if (!f) return false;
  const std::size_t file_size = fs::file_size(source);
  unsigned char* buf = FloorBuffers::grown(b.file, file_size);
  bool read = std::fread(buf, 1, file_size, f) == file_size;
  std::fclose(f);
  if (!read) return false;
  if (!b.decoder) b.decoder = tjInitDecompress();
  if (!b.encoder) b.encoder = tjInitCompress();
  tjhandle d = b.decoder;
  int w = 0, h = 0, sub = 0, cs = 0;
  std::size_t buf_size = file_size;
  if (tjDecompressHeader3(d, buf, buf_size, &w, &h, &sub, &cs) != 0) return false;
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
  unsigned char* scaled = FloorBuffers::grown(b.scaled, std::size_t(sw) * sh * 3);
  if (tjDecompress2(d, buf, buf_size, scaled, sw, 0, sh, TJPF_RGB, TJFLAG_FASTUPSAMPLE) != 0) return false;
  int tw = int(target.width), th = int(target.height);
  unsigned char* small = scaled;
  if (tw != sw || th != sh) {
    small = FloorBuffers::grown(b.small, std::size_t(tw) * th * 3);
    for (int oy = 0; oy < th; ++oy) {
      int y0 = oy * sh / th, y1 = std::max(y0 + 1, (oy + 1) * sh / th);
      for (int ox = 0; ox < tw; ++ox) {
        int x0 = ox * sw / tw, x1 = std::max(x0 + 1, (ox + 1) * sw / tw);
        unsigned sum[3] = {0, 0, 0};
        for (int y = y0; y < y1; ++y)
          for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += scaled[(std::size_t(y) * sw + x) * 3 + c];
        unsigned count = unsigned((y1 - y0) * (x1 - x0));
        for (int c = 0; c < 3; ++c)
          small[(std::size_t(oy) * tw + ox) * 3 + c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
      }
    }
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(b.encoder, small, tw, 0, th, TJPF_RGB, &out, &out_size, TJSAMP_420, 75, 0) != 0) return false;
  bool ok = static_cast<bool>(base::write_file(dest, std::string_view(reinterpret_cast<char*>(out), out_size)));
  tjFree(out);
  return ok;
}

inline bool floor_thumbnail(const fs::path& source, const fs::path& dest, int size) {
  FloorBuffers b;
  return floor_thumbnail(source, dest, size, b);
}

}  // namespace bench
