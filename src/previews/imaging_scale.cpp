// The area-average (box) reduction, 8-bit samples in fixed point and 16-bit
// ones in floating point; the eight turns of a picture; 8-bit RGB.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "previews/imaging_internal.hpp"

namespace imaging {

namespace {

// The pixels a reduction reads: an Image's own, or a scratch buffer laid
// out the same way.
struct Source {
  const std::uint8_t* pixels;
  std::uint32_t width, height;
  std::size_t row_bytes;
};

Source source_of(const Image& image, const std::uint8_t* pixels) {
  return {pixels, image.width, image.height, image.row_bytes()};
}

// Where a reduction or a turn writes: packed rows.
struct Dest {
  std::uint8_t* pixels;
  std::uint32_t width, height;
  std::size_t row_bytes;
};

// For each output index: the first source index and the weights of the
// source indices it covers (their share of the output's footprint).
struct Taps {
  std::vector<std::uint32_t> first, offset;  // offset into weights, size n + 1
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.offset.resize(dst + 1);
  double scale = double(src) / dst;
  t.weights.reserve(std::size_t(std::ceil(scale) + 2) * dst);
  for (std::uint32_t o = 0; o < dst; ++o) {
    double lo = o * scale;
    double hi = o + 1 == dst ? double(src) : (o + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(hi)));
    first = std::min(first, src - 1);
    t.first[o] = first;
    t.offset[o] = static_cast<std::uint32_t>(t.weights.size());
    for (std::uint32_t i = first; i < std::max(last, first + 1); ++i) {
      double w = std::min(hi, double(i) + 1) - std::max(lo, double(i));
      t.weights.push_back(static_cast<float>(std::max(w, 0.0) / (hi - lo)));
    }
  }
  t.offset[dst] = static_cast<std::uint32_t>(t.weights.size());
  return t;
}

// 16-bit samples: float weights.
template <class T, unsigned C>
void box(const Source& in, const Dest& out) {
  Taps xs = make_taps(in.width, out.width);
  Taps ys = make_taps(in.height, out.height);
  const std::size_t wide = std::size_t(out.width) * C;
  std::vector<float> hrow(wide), acc(wide);
  std::uint32_t cached = UINT32_MAX;
  constexpr float top = float((1u << (8 * sizeof(T))) - 1);

  auto horizontal = [&](std::uint32_t sy) {
    const T* src = reinterpret_cast<const T*>(in.pixels + std::size_t(sy) * in.row_bytes);
    float* h = hrow.data();
    for (std::uint32_t ox = 0; ox < out.width; ++ox, h += C) {
      const T* s = src + std::size_t(xs.first[ox]) * C;
      float sum[C] = {};
      for (std::uint32_t k = xs.offset[ox]; k < xs.offset[ox + 1]; ++k, s += C) {
        float w = xs.weights[k];
        for (unsigned c = 0; c < C; ++c) sum[c] += w * float(s[c]);
      }
      for (unsigned c = 0; c < C; ++c) h[c] = sum[c];
    }
  };

  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    std::uint32_t sy = ys.first[oy];
    for (std::uint32_t k = ys.offset[oy]; k < ys.offset[oy + 1]; ++k, ++sy) {
      if (sy != cached) {
        horizontal(sy);
        cached = sy;
      }
      float w = ys.weights[k];
      for (std::size_t i = 0; i < wide; ++i) acc[i] += w * hrow[i];
    }
    T* d = reinterpret_cast<T*>(out.pixels + std::size_t(oy) * out.row_bytes);
    for (std::size_t i = 0; i < wide; ++i) d[i] = static_cast<T>(std::min(acc[i] + 0.5f, top));
  }
}

// The same footprints with integer weights in units of 1/65536 that add up
// to exactly 65536 for every output index. The footprint of output o is
// [o * src, (o + 1) * src) in units of 1/dst of a source pixel, so every
// overlap is a whole number; the weights are the differences of the rounded
// running sum, which keeps each of them within one unit of its exact share.
struct FixedTaps {
  std::vector<std::uint32_t> first, offset;  // offset into weights, size n + 1
  std::vector<std::uint32_t> weights;
};

constexpr unsigned kWeightBits = 16;

FixedTaps fixed_taps(std::uint32_t src, std::uint32_t dst) {
  FixedTaps t;
  t.first.resize(dst);
  t.offset.resize(dst + 1);
  t.weights.reserve((std::size_t(src) / dst + 2) * dst);
  for (std::uint32_t o = 0; o < dst; ++o) {
    const std::uint64_t lo = std::uint64_t(o) * src, hi = lo + src;
    const std::uint64_t first = lo / dst, last = (hi + dst - 1) / dst;  // source indices [first, last)
    t.first[o] = static_cast<std::uint32_t>(first);
    t.offset[o] = static_cast<std::uint32_t>(t.weights.size());
    std::uint64_t covered = 0, given = 0;
    for (std::uint64_t i = first; i < last; ++i) {
      covered += std::min(hi, (i + 1) * dst) - std::max(lo, i * dst);
      std::uint64_t upto = ((covered << kWeightBits) + src / 2) / src;
      t.weights.push_back(static_cast<std::uint32_t>(upto - given));
      given = upto;
    }
  }
  t.offset[dst] = static_cast<std::uint32_t>(t.weights.size());
  return t;
}

// The same taps with one length for every output index (the longest), the
// shorter ones padded with zero weights, so the inner loop has a fixed
// length; a window that would run past the end is moved back to end there.
struct EvenTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> weights;  // `count` per output index
  unsigned count = 0;
};

EvenTaps even_taps(const FixedTaps& t, std::uint32_t src) {
  EvenTaps e;
  const std::size_t dst = t.first.size();
  for (std::size_t o = 0; o < dst; ++o) e.count = std::max(e.count, t.offset[o + 1] - t.offset[o]);
  e.first.resize(dst);
  e.weights.assign(dst * e.count, 0);
  for (std::size_t o = 0; o < dst; ++o) {
    const std::uint32_t n = t.offset[o + 1] - t.offset[o];
    std::uint32_t first = t.first[o], skip = 0;
    if (first + e.count > src) {
      skip = first + e.count - src;
      first -= skip;
    }
    e.first[o] = first;
    std::copy_n(t.weights.begin() + t.offset[o], n, e.weights.begin() + o * e.count + skip);
  }
  return e;
}

// One source row through the horizontal taps, `T` taps each (0: any count).
template <unsigned C, unsigned T>
void horizontal8(const std::uint8_t* src, const EvenTaps& xs, std::uint32_t* h, std::uint32_t width) {
  const unsigned count = T ? T : xs.count;
  const std::uint32_t* w = xs.weights.data();
  for (std::uint32_t ox = 0; ox < width; ++ox, h += C, w += count) {
    const std::uint8_t* s = src + std::size_t(xs.first[ox]) * C;
    std::uint32_t sum[C] = {};
    for (unsigned k = 0; k < count; ++k)
      for (unsigned c = 0; c < C; ++c) sum[c] += w[k] * s[k * C + c];
    for (unsigned c = 0; c < C; ++c) h[c] = (sum[c] + 128) >> 8;
  }
}

// The vertical pass: whole rows at a time, which the compiler turns into
// vector instructions once its cost model lets it (the build's -O2 keeps to
// loops whose length it knows).
[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void add_weighted(std::uint32_t* acc,
                                                                                   const std::uint32_t* h,
                                                                                   std::uint32_t w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * h[i];
}

[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void store_row(std::uint8_t* d,
                                                                                const std::uint32_t* acc,
                                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((acc[i] + (1u << 23)) >> 24);
}

// 8-bit samples: two fixed-point passes. A horizontal sum is at most
// 255 << 16 and is kept with eight fraction bits (at most 65280); the
// vertical sum of those under weights adding up to 65536 stays below 2^32.
template <unsigned C>
void box8(const Source& in, const Dest& out) {
  const EvenTaps xs = even_taps(fixed_taps(in.width, out.width), in.width);
  FixedTaps ys = fixed_taps(in.height, out.height);
  const std::size_t wide = std::size_t(out.width) * C;
  std::vector<std::uint32_t> hrow(wide), acc(wide);
  std::uint32_t cached = UINT32_MAX;
  auto* row_pass = xs.count == 1   ? horizontal8<C, 1>
                   : xs.count == 2 ? horizontal8<C, 2>
                   : xs.count == 3 ? horizontal8<C, 3>
                   : xs.count == 4 ? horizontal8<C, 4>
                                   : horizontal8<C, 0>;
  auto horizontal = [&](std::uint32_t sy) {
    row_pass(in.pixels + std::size_t(sy) * in.row_bytes, xs, hrow.data(), out.width);
  };

  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0u);
    std::uint32_t sy = ys.first[oy];
    for (std::uint32_t k = ys.offset[oy]; k < ys.offset[oy + 1]; ++k, ++sy) {
      std::uint32_t w = ys.weights[k];
      if (w == 0) continue;
      if (sy != cached) {
        horizontal(sy);
        cached = sy;
      }
      add_weighted(acc.data(), hrow.data(), w, wide);
    }
    store_row(out.pixels + std::size_t(oy) * out.row_bytes, acc.data(), wide);
  }
}

// Moves pixels of `bytes` bytes each from `in` to `out` under a transform.
template <std::size_t P>
void transform(const Source& in, const Dest& out, Orientation o) {
  const std::int64_t w = in.width, h = in.height;
  const std::int64_t row = static_cast<std::int64_t>(in.row_bytes), px = P;
  // Source of destination (dx, dy): x = ax*dx + bx*dy + cx, y = ay*dx + by*dy + cy.
  std::int64_t ax = 1, bx = 0, cx = 0, ay = 0, by = 1, cy = 0;
  switch (o) {
    case Orientation::None: break;
    case Orientation::MirrorLeftRight: ax = -1, cx = w - 1; break;
    case Orientation::MirrorTopBottom: by = -1, cy = h - 1; break;
    case Orientation::Rotate180: ax = -1, cx = w - 1, by = -1, cy = h - 1; break;
    case Orientation::Rotate90: ax = 0, bx = 1, ay = -1, by = 0, cy = h - 1; break;
    case Orientation::Rotate270: ax = 0, bx = -1, cx = w - 1, ay = 1, by = 0; break;
    case Orientation::Rotate90MirrorLeftRight: ax = 0, bx = 1, ay = 1, by = 0; break;
    case Orientation::Rotate270MirrorLeftRight: ax = 0, bx = -1, cx = w - 1, ay = -1, by = 0, cy = h - 1; break;
  }
  const std::int64_t step = ay * row + ax * px;
  const unsigned char* base = in.pixels;
  for (std::uint32_t dy = 0; dy < out.height; ++dy) {
    const unsigned char* s = base + (by * dy + cy) * row + (bx * dy + cx) * px;
    unsigned char* d = out.pixels + std::size_t(dy) * out.row_bytes;
    for (std::uint32_t dx = 0; dx < out.width; ++dx, s += step, d += P) std::memcpy(d, s, P);
  }
}

}  // namespace

namespace detail {

void reduce(const Image& like, const std::uint8_t* pixels, Size to, std::uint8_t* out_pixels) {
  const Source in = source_of(like, pixels);
  const Dest out{out_pixels, to.width, to.height, std::size_t(to.width) * like.pixel_bytes()};
  bool wide = like.depth == 16;
  switch (like.channels) {
    case 1: wide ? box<std::uint16_t, 1>(in, out) : box8<1>(in, out); break;
    case 2: wide ? box<std::uint16_t, 2>(in, out) : box8<2>(in, out); break;
    case 3: wide ? box<std::uint16_t, 3>(in, out) : box8<3>(in, out); break;
    default: wide ? box<std::uint16_t, 4>(in, out) : box8<4>(in, out); break;
  }
}

Image reduce(const Image& like, const std::uint8_t* pixels, Size to) {
  Image out;
  out.width = to.width;
  out.height = to.height;
  out.channels = like.channels;
  out.depth = like.depth;
  out.pixels.resize(out.row_bytes() * out.height);
  reduce(like, pixels, to, out.pixels.data());
  return out;
}

void orient_into(const Image& like, const std::uint8_t* pixels, Orientation o, std::uint8_t* out_pixels) {
  const Source in = source_of(like, pixels);
  const bool swap = swaps_axes(o);
  const std::uint32_t w = swap ? like.height : like.width, h = swap ? like.width : like.height;
  const Dest out{out_pixels, w, h, std::size_t(w) * like.pixel_bytes()};
  switch (like.pixel_bytes()) {
    case 1: transform<1>(in, out, o); break;
    case 2: transform<2>(in, out, o); break;
    case 3: transform<3>(in, out, o); break;
    case 4: transform<4>(in, out, o); break;
    case 6: transform<6>(in, out, o); break;
    default: transform<8>(in, out, o); break;
  }
}

}  // namespace detail

Image resize_box(const Image& image, Size to) {
  if (Size{image.width, image.height} == to || to.width == 0 || to.height == 0) return image;
  return detail::reduce(image, image.pixels.data(), to);
}

void orient(Image& image, Orientation o) {
  if (o == Orientation::None) return;
  Image out;
  out.channels = image.channels;
  out.depth = image.depth;
  out.width = swaps_axes(o) ? image.height : image.width;
  out.height = swaps_axes(o) ? image.width : image.height;
  out.pixels.resize(image.pixels.size());
  detail::orient_into(image, image.pixels.data(), o, out.pixels.data());
  image = std::move(out);
}

Image to_rgb8(Image image) {
  if (image.channels == 3 && image.depth == 8) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  out.depth = 8;
  std::size_t n = std::size_t(image.width) * image.height;
  out.pixels.resize(n * 3);
  std::uint8_t* d = out.pixels.data();
  const unsigned ch = image.channels;
  auto convert = [&](auto sample) {
    for (std::size_t i = 0; i < n; ++i, d += 3) {
      if (ch < 3) {
        d[0] = d[1] = d[2] = sample(i * ch);
      } else {
        d[0] = sample(i * ch);
        d[1] = sample(i * ch + 1);
        d[2] = sample(i * ch + 2);
      }
    }
  };
  if (image.depth == 16) {
    const auto* s = reinterpret_cast<const std::uint16_t*>(image.pixels.data());
    convert([s](std::size_t k) { return static_cast<std::uint8_t>(s[k] >> 8); });
  } else {
    const std::uint8_t* s = image.pixels.data();
    convert([s](std::size_t k) { return s[k]; });
  }
  return out;
}

}  // namespace imaging
