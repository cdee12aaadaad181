#include "previews/imaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "previews/imaging_internal.hpp"

#include <jpeglib.h>
#include "support/fixture_images.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;
using imaging::Image;
using imaging::Orientation;
using imaging::Size;
using imaging::Turn;

namespace {

// Markers of a JPEG's header segments, up to the start of scan.
std::vector<int> markers(const std::string& jpeg) {
  std::vector<int> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    int m = static_cast<unsigned char>(jpeg[i + 1]);
    out.push_back(m);
    if (m == 0xDA) break;
    i += 2 + (static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]));
  }
  return out;
}

Size dims(const Image& img) { return {img.width, img.height}; }

}  // namespace

// ---- pure rules

TEST(Imaging, FitTable) {
  struct Case {
    Size in;
    std::uint32_t size;
    Size out;
  } cases[] = {
      {{6000, 4000}, 400, {400, 267}},   {{6000, 4000}, 1800, {1800, 1200}}, {{6000, 4000}, 6000, {6000, 4000}},
      {{4000, 6000}, 400, {267, 400}},   {{300, 200}, 400, {300, 200}},      {{1, 10000}, 400, {1, 400}},
      {{10000, 1}, 1800, {1800, 1}},     {{3000, 4000}, 1800, {1350, 1800}}, {{400, 400}, 400, {400, 400}},
      {{401, 1}, 400, {400, 1}},         {{7000, 7000}, 6000, {6000, 6000}}, {{5999, 1}, 6000, {5999, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(imaging::fit(c.in, c.size), c.out) << c.in.width << "x" << c.in.height << " @" << c.size;
}

TEST(Imaging, DctScaleTable) {
  struct Case {
    Size stored, target;
    std::uint32_t eighths;
  } cases[] = {
      {{6000, 4000}, {400, 267}, 1},    // 750 x 500 still covers it
      {{6000, 4000}, {1800, 1200}, 3},  // 2250 x 1500; 2/8 would be 1500 wide
      {{6000, 4000}, {6000, 4000}, 8},  // nothing to shrink
      {{3200, 2400}, {400, 300}, 1},    // exactly the target
      {{3192, 2400}, {400, 301}, 2},    // 399 < 400 at 1/8
      {{1600, 1200}, {400, 300}, 2},
      {{1200, 800}, {400, 267}, 3},     // 450 x 300
      {{799, 600}, {400, 300}, 4},      // 3/8 gives 300 wide; 4/8 rounds up to 400
      {{4000, 3000}, {1800, 1350}, 4},  // 2000 x 1500
      {{2560, 1600}, {1800, 1125}, 6},  // 1920 x 1200; 5/8 is 1600 wide
      {{2560, 1440}, {400, 225}, 2},
      {{2048, 1536}, {1800, 1350}, 8},  // 7/8 gives 1792
      {{1, 10000}, {1, 400}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(imaging::dct_scale(c.stored, c.target), c.eighths)
        << c.stored.width << "x" << c.stored.height << " -> " << c.target.width << "x" << c.target.height;
}

TEST(Imaging, OrientationTables) {
  const Orientation exif[] = {Orientation::None,      Orientation::None,
                              Orientation::MirrorLeftRight, Orientation::Rotate180,
                              Orientation::MirrorTopBottom, Orientation::Rotate90MirrorLeftRight,
                              Orientation::Rotate90,        Orientation::Rotate270MirrorLeftRight,
                              Orientation::Rotate270,       Orientation::None};
  for (int v = 0; v <= 9; ++v) EXPECT_EQ(imaging::from_exif(v), exif[v]) << v;
  struct Flip {
    std::int64_t code;
    Orientation o;
  } flips[] = {{0, Orientation::None},
               {1, Orientation::MirrorLeftRight},
               {2, Orientation::MirrorTopBottom},
               {3, Orientation::Rotate180},
               {4, Orientation::Rotate90MirrorLeftRight},
               {5, Orientation::Rotate270},
               {6, Orientation::Rotate90},
               {7, Orientation::Rotate270MirrorLeftRight},
               {8, Orientation::None},
               {-1, Orientation::None}};
  for (const auto& f : flips) EXPECT_EQ(imaging::from_flip(f.code), f.o) << f.code;
}

TEST(Imaging, BoxReductionAveragesFootprints) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::uint32_t to;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {{0, 100, 200, 255}, 2, {50, 228}},  // whole pixels: (0+100)/2, (200+255)/2 rounded
      {{0, 90, 180}, 2, {30, 150}},        // 1.5-pixel footprints share the middle pixel
      {{7, 9, 11}, 3, {7, 9, 11}},         // same size: unchanged
      {{10, 20, 30, 40, 50, 60}, 1, {35}},
  };
  for (const auto& c : cases) {
    Image img;
    img.width = static_cast<std::uint32_t>(c.in.size());
    img.height = 1;
    img.channels = 1;
    img.pixels = c.in;
    Image out = imaging::resize_box(img, {c.to, 1});
    EXPECT_EQ(out.pixels, c.out);
  }
  // 16-bit samples are averaged in 16 bits.
  Image wide = ts::solid(4, 2, {1000}, 16);
  reinterpret_cast<std::uint16_t*>(wide.pixels.data())[0] = 3000;
  Image half = imaging::resize_box(wide, {2, 1});
  EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(half.pixels.data())[0], 1500);
}

// The fixed-point reduction of 8-bit pictures against the exact area average
// computed in double precision: never more than one level apart.
TEST(Imaging, FixedPointBoxMatchesExactAverage) {
  auto exact = [](const Image& in, Size to) {
    std::vector<double> out(std::size_t(to.width) * to.height * in.channels, 0.0);
    const double sx = double(in.width) / to.width, sy = double(in.height) / to.height;
    for (std::uint32_t y = 0; y < in.height; ++y)
      for (std::uint32_t x = 0; x < in.width; ++x) {
        for (std::uint32_t oy = std::uint32_t(y / sy); oy < to.height && oy * sy < y + 1; ++oy) {
          double wy = std::min<double>(y + 1, (oy + 1) * sy) - std::max<double>(y, oy * sy);
          for (std::uint32_t ox = std::uint32_t(x / sx); ox < to.width && ox * sx < x + 1; ++ox) {
            double wx = std::min<double>(x + 1, (ox + 1) * sx) - std::max<double>(x, ox * sx);
            if (wx <= 0 || wy <= 0) continue;
            for (std::uint32_t c = 0; c < in.channels; ++c)
              out[(std::size_t(oy) * to.width + ox) * in.channels + c] +=
                  wx * wy / (sx * sy) * in.pixels[(std::size_t(y) * in.width + x) * in.channels + c];
          }
        }
      }
    return out;
  };
  struct Case {
    Size from, to;
    std::uint32_t channels;
    int kind;  // 0 noise, 1 gradient, 2 hard edges
  } cases[] = {
      {{97, 61}, {40, 25}, 3, 0},  {{640, 480}, {400, 300}, 3, 1}, {{450, 300}, {400, 267}, 3, 2},
      {{1000, 7}, {3, 2}, 1, 0},   {{255, 255}, {254, 1}, 1, 1},   {{2000, 12}, {1800, 11}, 3, 0},
      // edges: one-pixel sources, one axis kept, a single output pixel,
      // footprints of every width up to the last source pixel
      {{1, 300}, {1, 7}, 3, 0},    {{300, 1}, {7, 1}, 1, 2},       {{7, 5}, {7, 2}, 2, 2},
      {{5000, 3}, {1, 1}, 3, 1},   {{6, 6}, {5, 5}, 4, 0},         {{23, 9}, {4, 2}, 4, 2},
  };
  std::uint32_t seed = 12345;
  for (const auto& c : cases) {
    Image in;
    in.width = c.from.width;
    in.height = c.from.height;
    in.channels = c.channels;
    in.pixels.resize(in.row_bytes() * in.height);
    for (std::size_t i = 0; i < in.pixels.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      std::size_t x = i / c.channels % in.width, y = i / in.row_bytes();
      in.pixels[i] = c.kind == 0   ? std::uint8_t(seed >> 24)
                     : c.kind == 1 ? std::uint8_t((x * 255 / in.width + y * 3) & 0xFF)
                                   : std::uint8_t(((x / 3 + y / 5) % 2) * 255);
    }
    Image out = imaging::resize_box(in, c.to);
    auto want = exact(in, c.to);
    ASSERT_EQ(out.pixels.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(out.pixels[i] - want[i]));
    EXPECT_LE(worst, 1.0) << c.from.width << "x" << c.from.height << " -> " << c.to.width << "x" << c.to.height;
  }
}

// ---- decoding every format

TEST(Imaging, DecodesEachFormat) {
  ts::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
    ts::Rgb expect;
    int tolerance;
  };
  const ts::Rgb c{200, 100, 50};
  Image rgb = ts::solid(37, 23, {200, 100, 50});
  Image rgba = ts::solid(37, 23, {200, 100, 50, 0});  // fully transparent: colour stays
  Image grey = ts::solid(37, 23, {120});
  Image grey16 = ts::solid(37, 23, {0x7F80}, 16);
  Image rgb16 = ts::solid(37, 23, {0xC8FF, 0x6400, 0x3201}, 16);
  Case cases[] = {
      {"rgb.jpg", [&](auto p) { ts::write_jpeg(p, rgb); }, c, 3},
      {"grey.jpg", [&](auto p) { ts::write_jpeg(p, grey); }, {120, 120, 120}, 2},
      {"progressive.jpg", [&](auto p) { ts::write_jpeg(p, rgb, {.progressive = true}); }, c, 3},
      {"cmyk.jpg", [&](auto p) { ts::write_cmyk_jpeg(p, 37, 23, c); }, c, 4},
      {"rgb.png", [&](auto p) { ts::write_png(p, rgb); }, c, 0},
      {"rgba.png", [&](auto p) { ts::write_png(p, rgba); }, c, 0},
      {"grey16.png", [&](auto p) { ts::write_png(p, grey16); }, {0x7F, 0x7F, 0x7F}, 0},
      {"palette.png", [&](auto p) { ts::write_png(p, rgb, {.palette = true}); }, c, 0},
      {"rgb.tif", [&](auto p) { ts::write_tiff(p, rgb); }, c, 0},
      {"rgb16-lzw.tif", [&](auto p) { ts::write_tiff(p, rgb16, {.lzw = true}); }, {0xC8, 0x64, 0x32}, 0},
      {"grey-tiled.tif", [&](auto p) { ts::write_tiff(p, grey, {.tiled = true}); }, {120, 120, 120}, 0},
      {"palette.tif", [&](auto p) { ts::write_tiff(p, rgb, {.palette = true}); }, c, 0},
      {"rgb.ppm", [&](auto p) { ts::write_pnm(p, rgb); }, c, 0},
      {"grey16.pgm", [&](auto p) { ts::write_pnm(p, grey16, 65535); }, {0x7F, 0x7F, 0x7F}, 0},
      {"maxval100.ppm", [&](auto p) { ts::write_pnm(p, ts::solid(37, 23, {100, 50, 0}), 100); }, {255, 128, 0}, 0},
  };
  for (const auto& k : cases) {
    auto path = dir / k.name;
    k.write(path);
    auto img = imaging::read_image(path);
    ASSERT_TRUE(img) << k.name << ": " << img.error();
    EXPECT_EQ(dims(*img), (Size{37, 23})) << k.name;
    Image out = imaging::to_rgb8(std::move(*img));
    for (auto [x, y] : {std::pair{0u, 0u}, {18u, 11u}, {36u, 22u}}) {
      ts::Rgb px = ts::pixel(out, x, y);
      EXPECT_NEAR(px.r, k.expect.r, k.tolerance) << k.name;
      EXPECT_NEAR(px.g, k.expect.g, k.tolerance) << k.name;
      EXPECT_NEAR(px.b, k.expect.b, k.tolerance) << k.name;
    }
  }
}

TEST(Imaging, FormatComesFromTheBytesBeforeTheName) {
  ts::TempDir dir;
  ts::write_png(dir / "really-png.jpg", ts::solid(5, 4, {1, 2, 3}));
  ts::write_pnm(dir / "noext", ts::solid(5, 4, {1, 2, 3}));
  for (auto name : {"really-png.jpg", "noext"}) {
    auto img = imaging::read_image(dir / name);
    ASSERT_TRUE(img) << name << ": " << img.error();
    EXPECT_EQ(dims(*img), (Size{5, 4}));
  }
}

// ---- orientation: all eight EXIF values and the raw flip codes on a corner-marked picture

struct Corners {
  ts::Rgb tl, tr, bl, br;
};
const ts::Rgb R = ts::kRed, G = ts::kGreen, B = ts::kBlue, W = ts::kWhite;

Corners corners_of(const Image& rgb) {
  return {ts::pixel(rgb, 0, 0), ts::pixel(rgb, rgb.width - 1, 0), ts::pixel(rgb, 0, rgb.height - 1),
          ts::pixel(rgb, rgb.width - 1, rgb.height - 1)};
}

void expect_corners(const Image& rgb, const Corners& want, Size size, const std::string& what) {
  EXPECT_EQ(dims(rgb), size) << what;
  Corners got = corners_of(rgb);
  EXPECT_EQ(got.tl, want.tl) << what << " top left";
  EXPECT_EQ(got.tr, want.tr) << what << " top right";
  EXPECT_EQ(got.bl, want.bl) << what << " bottom left";
  EXPECT_EQ(got.br, want.br) << what << " bottom right";
}

// Stored: red top left, green top right, blue bottom left, white bottom right.
struct Turned {
  Orientation o;
  Corners c;
  bool swap;
};
const Turned kTurned[] = {
    {Orientation::None, {R, G, B, W}, false},
    {Orientation::MirrorLeftRight, {G, R, W, B}, false},
    {Orientation::MirrorTopBottom, {B, W, R, G}, false},
    {Orientation::Rotate180, {W, B, G, R}, false},
    {Orientation::Rotate90, {B, R, W, G}, true},
    {Orientation::Rotate270, {G, W, R, B}, true},
    {Orientation::Rotate90MirrorLeftRight, {R, B, G, W}, true},
    {Orientation::Rotate270MirrorLeftRight, {W, G, B, R}, true},
};
const Turned& turned(Orientation o) {
  for (const auto& t : kTurned)
    if (t.o == o) return t;
  throw std::logic_error("orientation");
}

TEST(Imaging, ExifOrientationsTurnThePictureUpright) {
  ts::TempDir dir;
  for (std::uint16_t v = 1; v <= 8; ++v) {
    const Turned& t = turned(imaging::from_exif(v));
    Size size = t.swap ? Size{4, 8} : Size{8, 4};
    auto png = dir / ("o" + std::to_string(v) + ".png");
    ts::write_png(png, ts::corners(8, 4), {.orientation = v});
    auto img = imaging::read_image(png);
    ASSERT_TRUE(img) << img.error();
    expect_corners(*img, t.c, size, "PNG eXIf " + std::to_string(v));

    auto tif = dir / ("o" + std::to_string(v) + ".tif");
    ts::write_tiff(tif, ts::corners(8, 4), {.orientation = v});
    auto timg = imaging::read_image(tif);
    ASSERT_TRUE(timg) << timg.error();
    expect_corners(*timg, t.c, size, "TIFF tag " + std::to_string(v));
  }
}

TEST(Imaging, JpegExifOrientationAndScalingTogether) {
  // 2000 x 1500 stored, orientation 6, size 1800: 1350 x 1800 upright.
  ts::TempDir dir;
  for (std::uint16_t v = 1; v <= 8; ++v) {
    auto path = dir / ("o" + std::to_string(v) + ".jpg");
    ts::write_jpeg(path, ts::corner_blocks(2000, 1500), {.exif = ts::Exif{.orientation = v}});
    const Turned& t = turned(imaging::from_exif(v));
    auto img = imaging::decode_preview(path, 1800, Turn{});
    ASSERT_TRUE(img) << img.error();
    Size want = t.swap ? Size{1350, 1800} : Size{1800, 1350};
    Corners got = corners_of(*img);
    EXPECT_EQ(dims(*img), want) << v;
    EXPECT_EQ(ts::nearest_mark(got.tl), t.c.tl) << v;
    EXPECT_EQ(ts::nearest_mark(got.tr), t.c.tr) << v;
    EXPECT_EQ(ts::nearest_mark(got.bl), t.c.bl) << v;
    EXPECT_EQ(ts::nearest_mark(got.br), t.c.br) << v;
  }
}

TEST(Imaging, RawFlipReplacesTheFilesOwnOrientation) {
  ts::TempDir dir;
  auto png = dir / "payload.png";
  ts::write_png(png, ts::corners(8, 4), {.orientation = 6});  // must be ignored
  for (std::int64_t flip : {0, 1, 2, 3, 4, 5, 6, 7, 8, -1}) {
    const Turned& t = turned(imaging::from_flip(flip));
    auto img = imaging::decode_preview(png, 400, Turn{flip});
    ASSERT_TRUE(img) << img.error();
    expect_corners(*img, t.c, t.swap ? Size{4, 8} : Size{8, 4}, "flip " + std::to_string(flip));
  }
}

// ---- preview JPEGs: exact sizes, never enlarged, baseline without metadata

class ImagingSizes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir();
    ts::write_jpeg(*dir_ / "big.jpg", ts::corner_blocks(6000, 4000), {.quality = 80});
    ts::write_jpeg(*dir_ / "tagged.jpg", ts::corner_blocks(1200, 800),
                   {.exif = ts::Exif{.orientation = 1, .make = "Maker"}, .icc = true});
    ts::write_png(*dir_ / "small.png", ts::solid(300, 200, {9, 8, 7}));
    ts::write_pnm(*dir_ / "thin.pgm", ts::solid(1, 10000, {77}));
    ts::write_tiff(*dir_ / "wide16.tif", ts::solid(1000, 10, {0xFFFF, 0, 0x8000}, 16));
  }
  static void TearDownTestSuite() { delete dir_; }
  static ts::TempDir* dir_;
};
ts::TempDir* ImagingSizes::dir_ = nullptr;

TEST_F(ImagingSizes, WrittenDimensionsTable) {
  struct Case {
    const char* source;
    std::uint32_t size;
    Size want;
  } cases[] = {
      {"big.jpg", 400, {400, 267}},     {"big.jpg", 1800, {1800, 1200}}, {"big.jpg", 6000, {6000, 4000}},
      {"tagged.jpg", 400, {400, 267}},  {"tagged.jpg", 1800, {1200, 800}}, {"small.png", 400, {300, 200}},
      {"thin.pgm", 400, {1, 400}},      {"wide16.tif", 400, {400, 4}},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.source) + " @" + std::to_string(c.size);
    auto out = *dir_ / ("out-" + std::to_string(c.size) + "-" + c.source + ".jpg");
    std::optional<Size> written;
    auto st = imaging::save_image(*dir_ / c.source, out, c.size, Turn{}, written);
    ASSERT_TRUE(st) << what << ": " << st.error();
    ASSERT_TRUE(written) << what;
    EXPECT_EQ(*written, c.want) << what;
    auto back = imaging::read_image(out);
    ASSERT_TRUE(back) << what << ": " << back.error();
    EXPECT_EQ(dims(*back), c.want) << what;
    // Baseline, JFIF only: no EXIF (APP1), no ICC (APP2), no progressive SOF2.
    auto m = markers(ts::bytes_of(out));
    EXPECT_NE(std::find(m.begin(), m.end(), 0xC0), m.end()) << what;
    for (int bad : {0xE1, 0xE2, 0xC2}) EXPECT_EQ(std::find(m.begin(), m.end(), bad), m.end()) << what;
  }
}

TEST_F(ImagingSizes, ScaledPicturesKeepTheirContent) {
  // Colour and corners survive DCT scaling plus the box filter.
  auto img = imaging::decode_preview(*dir_ / "big.jpg", 400, Turn{});
  ASSERT_TRUE(img) << img.error();
  Corners got = corners_of(*img);
  EXPECT_EQ(ts::nearest_mark(got.tl), R);
  EXPECT_EQ(ts::nearest_mark(got.tr), G);
  EXPECT_EQ(ts::nearest_mark(got.bl), B);
  EXPECT_EQ(ts::nearest_mark(got.br), W);
  auto wide = imaging::decode_preview(*dir_ / "wide16.tif", 400, Turn{});
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(ts::pixel(*wide, 10, 2), (ts::Rgb{255, 0, 128}));  // 16 bits reduced to their top 8
}

TEST(Imaging, ProgressiveAndBaselineFilesGiveTheSamePreview) {
  // Both orders of scans carry the same quantised coefficients, so every
  // preview size (through the coefficient buffers of the progressive decode)
  // must come out pixel for pixel alike.
  ts::TempDir dir;
  Image picture = ts::solid(2560, 1600, {0, 0, 0});
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      std::uint8_t* p = picture.pixels.data() + (std::size_t(y) * picture.width + x) * 3;
      p[0] = std::uint8_t(x * 7 + y), p[1] = std::uint8_t((x ^ y) * 3), p[2] = std::uint8_t(y * 5 - x);
    }
  ts::write_jpeg(dir / "baseline.jpg", picture, {.exif = ts::Exif{.orientation = 6}});
  ts::write_jpeg(dir / "progressive.jpg", picture, {.progressive = true, .exif = ts::Exif{.orientation = 6}});
  // 300: at 1/8 scale, where the progressive file's AC scans are left out.
  for (std::uint32_t size : {300u, 400u, 1800u, 6000u}) {
    auto a = imaging::decode_preview(dir / "baseline.jpg", size, Turn{});
    auto b = imaging::decode_preview(dir / "progressive.jpg", size, Turn{});
    ASSERT_TRUE(a && b) << size;
    EXPECT_EQ(dims(*a), imaging::fit({1600, 2560}, size)) << size;
    EXPECT_EQ(dims(*b), dims(*a)) << size;
    EXPECT_TRUE(a->pixels == b->pixels) << size;
  }
  // 4:2:2 and 4:4:4 at 1/8: the chroma blocks become single pixels too, so
  // their AC scans are left out as well (those of 4:2:0 chroma are kept).
  for (auto [h, v] : {std::pair{2, 1}, std::pair{1, 1}}) {
    ts::write_jpeg(dir / "baseline.jpg", picture, {.luma_h = h, .luma_v = v});
    ts::write_jpeg(dir / "progressive.jpg", picture, {.progressive = true, .luma_h = h, .luma_v = v});
    auto a = imaging::decode_preview(dir / "baseline.jpg", 300, Turn{});
    auto b = imaging::decode_preview(dir / "progressive.jpg", 300, Turn{});
    ASSERT_TRUE(a && b) << h << "x" << v;
    EXPECT_EQ(dims(*a), imaging::fit({2560, 1600}, 300)) << h << "x" << v;
    EXPECT_TRUE(a->pixels == b->pixels) << h << "x" << v;
  }
  // A grey file at 1/8: every AC scan is left out.
  Image grey = ts::solid(2560, 1600, {0});
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = std::uint8_t(i * 7 + i / 2560);
  ts::write_jpeg(dir / "grey.jpg", grey);
  ts::write_jpeg(dir / "grey-progressive.jpg", grey, {.progressive = true});
  auto a = imaging::decode_preview(dir / "grey.jpg", 300, Turn{});
  auto b = imaging::decode_preview(dir / "grey-progressive.jpg", 300, Turn{});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->pixels == b->pixels);
}

// A progressive file scaled in the DCT keeps only the coefficients its
// inverse DCT reads and whether each other one is zero, which the refining
// scans need to be read right. Grain at quality 95 leaves many high
// coefficients non-zero and refined: every scale and sampling must still
// give the baseline twin's picture exactly.
TEST(Imaging, ProgressivePreviewsAtEveryScaleMatchTheirBaselineTwins) {
  ts::TempDir dir;
  Image rgb = ts::solid(1280, 800, {0, 0, 0});
  Image grey = ts::solid(1280, 800, {0});
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < rgb.height; ++y)
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 27) - 16;
      std::uint8_t* p = rgb.pixels.data() + (std::size_t(y) * rgb.width + x) * 3;
      for (int c = 0; c < 3; ++c)
        p[c] = std::uint8_t(std::clamp(int((x * (c + 1) + y * (3 - c)) / 9 % 256) + grain * (c + 1), 0, 255));
      grey.pixels[std::size_t(y) * grey.width + x] = p[1];
    }
  struct Sampling {
    const char* name;
    bool grey;
    int h, v, restart_rows;
  } samplings[] = {{"4:2:0", false, 2, 2, 0}, {"4:2:2", false, 2, 1, 0}, {"4:4:4", false, 1, 1, 0},
                   {"grey", true, 1, 1, 0},   {"4:2:0 with restarts", false, 2, 2, 1}};
  for (const auto& s : samplings) {
    const Image& picture = s.grey ? grey : rgb;
    ts::write_jpeg(dir / "baseline.jpg", picture,
                   {.quality = 95, .luma_h = s.h, .luma_v = s.v, .restart_rows = s.restart_rows});
    ts::write_jpeg(dir / "progressive.jpg", picture,
                   {.quality = 95, .progressive = true, .luma_h = s.h, .luma_v = s.v, .restart_rows = s.restart_rows});
    // 1/8 to 7/8 of 1280 x 800.
    for (std::uint32_t size : {160u, 320u, 480u, 640u, 800u, 960u, 1120u}) {
      auto a = imaging::decode_preview(dir / "baseline.jpg", size, Turn{});
      auto b = imaging::decode_preview(dir / "progressive.jpg", size, Turn{});
      ASSERT_TRUE(a && b) << s.name << " " << size << ": " << (b ? "" : b.error());
      EXPECT_EQ(dims(*b), imaging::fit({1280, 800}, size)) << s.name << " " << size;
      EXPECT_TRUE(a->pixels == b->pixels) << s.name << " " << size;
    }
  }
}

// ---- failures are texts, never crashes

TEST(Imaging, BrokenInputsFail) {
  ts::TempDir dir;
  auto jpg = dir / "good.jpg", png = dir / "good.png", tif = dir / "good.tif", ppm = dir / "good.ppm";
  ts::write_jpeg(jpg, ts::corner_blocks(640, 480));
  ts::write_jpeg(dir / "prog.jpg", ts::corner_blocks(640, 480), {.progressive = true});
  ts::write_png(png, ts::corner_blocks(640, 480));
  ts::write_tiff(tif, ts::corner_blocks(640, 480));
  ts::write_pnm(ppm, ts::corner_blocks(64, 48));
  auto size = [](const std::filesystem::path& p) { return std::filesystem::file_size(p); };
  ts::truncate_copy(jpg, dir / "cut.jpg", size(jpg) / 2);

  ts::truncate_copy(dir / "prog.jpg", dir / "cut-prog.jpg", size(dir / "prog.jpg") * 2 / 3);
  // Of many scans, a file without its end marker cannot show that its last scan is whole.
  ts::truncate_copy(dir / "prog.jpg", dir / "prog-no-end.jpg", size(dir / "prog.jpg") - 2);
  ts::truncate_copy(png, dir / "cut.png", size(png) / 2);
  ts::truncate_copy(tif, dir / "cut.tif", size(tif) / 2);
  ts::truncate_copy(ppm, dir / "cut.ppm", size(ppm) - 10);
  ts::truncate_copy(jpg, dir / "header-only.jpg", 3);
  std::string garbled = ts::bytes_of(jpg);
  for (std::size_t i = garbled.size() / 3; i < garbled.size() / 3 + 200; ++i) garbled[i] = char(0xFF);
  ts::write(dir / "garbled.jpg", garbled);
  std::string garbled_prog = ts::bytes_of(dir / "prog.jpg");
  for (std::size_t i = garbled_prog.size() * 2 / 3; i < garbled_prog.size() * 2 / 3 + 200; ++i) garbled_prog[i] = char(0xFF);
  ts::write(dir / "garbled-prog.jpg", garbled_prog);
  ts::write(dir / "empty.png", "");
  ts::write(dir / "text.jpg", "this is not a picture at all");
  ts::write(dir / "data.bin", std::string(100, 'x'));
  ts::write(dir / "ascii.ppm", "P3\n1 1\n255\n1 2 3\n");
  std::filesystem::create_directory(dir / "folder.jpg");

  struct Case {
    const char* name;
    const char* contains;  // part of the failure text, or "" for any text
  } cases[] = {
      {"cut.jpg", "premature end of data"}, {"cut-prog.jpg", ""},     {"prog-no-end.jpg", "Premature end"},
      {"garbled.jpg", ""},              {"garbled-prog.jpg", ""},
      {"cut.png", ""},                  {"cut.tif", ""},          {"cut.ppm", "cut short"},
      {"header-only.jpg", ""},          {"empty.png", ""},        {"text.jpg", ""},
      {"data.bin", "format"},           {"ascii.ppm", "P5 and P6"},
      {"missing.jpg", "No such file or directory (os error 2)"},
      {"folder.jpg", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto img = imaging::read_image(dir / c.name);
    ASSERT_FALSE(img) << c.name;
    EXPECT_FALSE(img.error().empty()) << c.name;
    EXPECT_NE(img.error().find(c.contains), std::string::npos) << c.name << ": " << img.error();
    std::optional<Size> written;
    auto out = dir / (std::string("out-") + c.name + ".jpg");
    EXPECT_FALSE(imaging::save_image(dir / c.name, out, 400, Turn{}, written)) << c.name;
    EXPECT_FALSE(written) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
}

// A camera JPEG whose picture data is complete but that ends without its
// end marker is shown as the whole file would be; one cut short inside its
// picture data is refused (above).
TEST(Imaging, JpegWithoutItsEndMarkerIsShown) {
  ts::TempDir dir;
  ts::write_jpeg(dir / "whole.jpg", ts::corner_blocks(640, 480));
  ts::truncate_copy(dir / "whole.jpg", dir / "no-end.jpg", std::filesystem::file_size(dir / "whole.jpg") - 2);
  auto whole = imaging::read_image(dir / "whole.jpg");
  auto no_end = imaging::read_image(dir / "no-end.jpg");
  ASSERT_TRUE(whole && no_end) << (no_end ? "" : no_end.error());
  EXPECT_TRUE(whole->pixels == no_end->pixels);
  auto thumb = imaging::decode_preview(dir / "no-end.jpg", 400, Turn{});
  ASSERT_TRUE(thumb) << thumb.error();
}

TEST(Imaging, WriteFailureStillReportsDimensions) {
  ts::TempDir dir;
  ts::write_png(dir / "a.png", ts::solid(30, 20, {1, 2, 3}));
  std::optional<Size> written;
  auto st = imaging::save_image(dir / "a.png", dir / "no-such-folder" / "a.jpg", 400, Turn{}, written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(written, (Size{30, 20}));
}

// ---- the 256 MiB limit counts what the decoder really allocates

namespace {
std::string tiff_header_16bit_rgb(std::uint32_t w, std::uint32_t h) {
  auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return le16(tag) + le16(type) + le32(count) + (type == 3 && count == 1 ? le16(std::uint16_t(value)) + le16(0) : le32(value));
  };
  const std::uint32_t bps_at = 8 + 2 + 9 * 12 + 4;
  std::string ifd = le16(9) + entry(256, 4, 1, w) + entry(257, 4, 1, h) + entry(258, 3, 3, bps_at) +
                    entry(259, 3, 1, 1) + entry(262, 3, 1, 2) + entry(273, 4, 1, bps_at + 6) +
                    entry(277, 3, 1, 3) + entry(278, 4, 1, h) + entry(279, 4, 1, w * h * 6) + le32(0);
  return "II" + le16(42) + le32(8) + ifd + le16(16) + le16(16) + le16(16) + std::string(64, '\0');
}
// A PNG of the given header with `idat` as its (compressed) data.
std::string png_of(std::uint32_t w, std::uint32_t h, int depth, int colour, const std::string& idat) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type + data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return be32(std::uint32_t(data.size())) + type + data + be32(~crc);
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{char(depth), char(colour), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A little-endian TIFF of 8-bit (or `bps`-bit) samples, uncompressed, with
// the given tags after width and height; no data.
std::string tiff_of(std::uint32_t w, std::uint32_t h, std::vector<std::pair<std::uint16_t, std::uint32_t>> tags) {
  auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
  };
  tags.insert(tags.begin(), {{256, w}, {257, h}});
  std::sort(tags.begin(), tags.end());
  std::string ifd = le16(std::uint16_t(tags.size()));
  for (auto [tag, value] : tags) ifd += le16(tag) + le16(4) + le32(1) + le32(value);
  return "II" + le16(42) + le32(8) + ifd + le32(0) + std::string(16, '\0');
}
}  // namespace

TEST(Imaging, MemoryLimit) {
  ts::TempDir dir;
  // A 16-bit RGB TIFF of 8000 x 6000 needs 288,000,000 bytes.
  ts::write(dir / "huge16.tif", tiff_header_16bit_rgb(8000, 6000));
  ts::write(dir / "huge.ppm", "P6\n10000 10000\n255\n");
  // A JPEG claiming 12000 x 8000: 288,000,000 bytes decoded whole, but only
  // 1500 x 1000 x 3 at 1/8 for a thumbnail, so there it fails on its
  // (missing) data instead.
  ts::write_jpeg(dir / "small.jpg", ts::solid(16, 16, {1, 2, 3}));
  std::string jpeg = ts::bytes_of(dir / "small.jpg");
  std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(8000 >> 8), jpeg[sof + 6] = char(8000 & 0xFF);
  jpeg[sof + 7] = char(12000 >> 8), jpeg[sof + 8] = char(12000 & 0xFF);
  ts::write(dir / "huge.jpg", jpeg);

  // Headers of a few bytes that would make the libraries allocate
  // gigabytes: a PNG row of 268 million 16-bit RGBA pixels; a 16 x 16 TIFF
  // in one 32768 x 32768 tile; a TIFF row of 48,000 pixels of 30,000 16-bit
  // samples.
  ts::write(dir / "wide.png", png_of(0x10000000, 1, 16, 6, std::string(8, '\0')));
  ts::write(dir / "tile.tif", tiff_of(16, 16, {{258, 8}, {259, 1}, {262, 2}, {277, 3}, {322, 32768}, {323, 32768},
                                               {324, 8}, {325, 16}}));
  ts::write(dir / "samples.tif", tiff_of(48000, 1, {{258, 16}, {259, 1}, {262, 1}, {273, 8}, {277, 30000},
                                                    {278, 1}, {279, 16}}));
  for (auto name : {"huge16.tif", "huge.ppm", "huge.jpg", "wide.png", "tile.tif", "samples.tif"}) {
    auto img = imaging::read_image(dir / name);
    ASSERT_FALSE(img) << name;
    EXPECT_NE(img.error().find("image too large"), std::string::npos) << name << ": " << img.error();
  }
  EXPECT_NE(imaging::read_image(dir / "huge16.tif").error().find("288000000"), std::string::npos);

  // Within the limit, but more than the file can hold: 64 MB of grey
  // pixels from a few bytes of data, refused before any of it is allocated.
  ts::write(dir / "unfounded.png", png_of(8000, 8000, 8, 0, std::string(8, '\0')));
  ts::write(dir / "unfounded.tif", tiff_of(8000, 8000, {{258, 8}, {259, 1}, {262, 1}, {273, 8}, {277, 1},
                                                        {278, 8000}, {279, 64000000}}));
  // Each strip or tile as well as the picture: a 16 x 16 picture in one
  // 8192 x 8192 tile (192 MiB), stored or deflated. Compressions that give
  // at most so many bytes from one byte of data are held to it (Zstandard,
  // a 9000 x 400 strip from 16 bytes); those without such a bound, and those
  // this build cannot read, are refused before anything is allocated.
  auto rgb = [](std::uint16_t compression, std::uint32_t w, std::uint32_t h) {
    return tiff_of(w, h, {{258, 8}, {259, compression}, {262, 2}, {273, 8}, {277, 3}, {278, h}, {279, 16}});
  };
  // (The tile's 1,024 bytes would hold the picture's 768.)
  auto tiled = [](std::uint16_t compression) {
    return tiff_of(16, 16, {{258, 8}, {259, compression}, {262, 2}, {277, 3}, {322, 8192}, {323, 8192},
                            {324, 8}, {325, 1024}}) +
           std::string(1024, '\0');
  };
  ts::write(dir / "big-tile.tif", tiled(1));
  ts::write(dir / "big-tile-deflate.tif", tiled(8));
  ts::write(dir / "zstd.tif", rgb(50000, 9000, 400));
  ts::write(dir / "webp.tif", rgb(50001, 9000, 400));
  ts::write(dir / "jbig.tif", rgb(34661, 9000, 400));
  ts::write(dir / "unknown.tif", rgb(12345, 9000, 400));
  const struct {
    const char* name;
    const char* contains;
  } unfounded[] = {
      {"unfounded.png", "cannot fit"},          {"unfounded.tif", "cannot fit"},
      {"big-tile.tif", "cannot fit"},           {"big-tile-deflate.tif", "cannot fit"},
      {"zstd.tif", "cannot fit"},               {"webp.tif", "compression 50001 is not supported"},
      {"jbig.tif", "compression 34661 is not supported"}, {"unknown.tif", "compression 12345 is not supported"},
  };
  for (const auto& c : unfounded) {
    auto img = imaging::read_image(dir / c.name);
    ASSERT_FALSE(img) << c.name;
    EXPECT_NE(img.error().find(c.contains), std::string::npos) << c.name << ": " << img.error();
    auto small = imaging::decode_preview(dir / c.name, 400, Turn{});
    ASSERT_FALSE(small) << c.name;
    EXPECT_EQ(small.error(), img.error()) << c.name;
  }

  // Chroma stored at half resolution takes half the bytes of the picture:
  // an uncompressed 16 x 16 YCbCr TIFF of 2 x 2 subsampling holds 384.
  {
    auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [](std::uint32_t v) {
      return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
    };
    const std::vector<std::array<std::uint32_t, 3>> entries = {
        {256, 4, 16}, {257, 4, 16}, {258, 3, 8},  {259, 3, 1},   {262, 3, 6},
        {273, 4, 0},  {277, 3, 3},  {278, 4, 16}, {279, 4, 384}, {530, 3, 2 | 2u << 16}};
    const std::uint32_t data = 8 + 2 + 12 * std::uint32_t(entries.size()) + 4;
    std::string tif = "II" + le16(42) + le32(8) + le16(std::uint16_t(entries.size()));
    for (auto [tag, type, value] : entries)
      tif += le16(std::uint16_t(tag)) + le16(std::uint16_t(type)) + le32(tag == 530 ? 2 : 1) +
             (tag == 273 ? le32(data) : type == 3 && tag != 530 ? le16(std::uint16_t(value)) + le16(0) : le32(value));
    tif += le32(0);
    for (int block = 0; block < 64; ++block) tif += std::string("\x50\x50\x50\x50\x80\x80", 6);
    ts::write(dir / "ycbcr.tif", tif);
    auto img = imaging::read_image(dir / "ycbcr.tif");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 16u);
    ASSERT_EQ(img->channels, 4u);
    EXPECT_NEAR(img->pixels[0], 0x50, 2);
    EXPECT_NEAR(img->pixels[1], 0x50, 2);
    EXPECT_NEAR(img->pixels[2], 0x50, 2);
    auto small = imaging::decode_preview(dir / "ycbcr.tif", 8, Turn{});
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->width, 8u);
  }
  auto thumb = imaging::decode_preview(dir / "huge.jpg", 400, Turn{});
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().find("image too large"), std::string::npos) << thumb.error();

  // A progressive JPEG keeps the coefficients of the whole picture that the
  // output scale reads, and a bit for each other one, counted from its
  // header before anything is allocated. At 20000 x 20000 and 1/8 that is
  // over a gigabyte with 4:2:0 chroma (turned by a 2 x 2 DCT, whole blocks
  // kept), but fits at 4:4:4 (10 bytes a block), where the file then fails
  // for its missing data; at 3/8 both are refused.
  for (auto [h, fits] : {std::pair{2, false}, std::pair{1, true}}) {
    ts::write_jpeg(dir / "prog.jpg", ts::solid(16, 16, {1, 2, 3}), {.progressive = true, .luma_h = h, .luma_v = h});
    std::string prog = ts::bytes_of(dir / "prog.jpg");
    std::size_t sof2 = prog.find("\xFF\xC2");
    ASSERT_NE(sof2, std::string::npos);
    prog[sof2 + 5] = prog[sof2 + 7] = char(20000 >> 8);
    prog[sof2 + 6] = prog[sof2 + 8] = char(20000 & 0xFF);
    ts::write(dir / "huge-prog.jpg", prog);
    auto dc = imaging::decode_preview(dir / "huge-prog.jpg", 400, Turn{});
    ASSERT_FALSE(dc);
    EXPECT_EQ(dc.error().find("image too large") != std::string::npos, !fits) << dc.error();
    auto scaled = imaging::decode_preview(dir / "huge-prog.jpg", 6000, Turn{});
    ASSERT_FALSE(scaled);
    EXPECT_NE(scaled.error().find("image too large"), std::string::npos) << scaled.error();
  }
}

namespace {
// A grey progressive JPEG of `w` x `h` with one scan per coefficient (64
// scans), or with each coefficient in two passes of successive approximation
// (128 scans).
std::string many_scans_jpeg(int w, int h, bool refined) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  std::vector<jpeg_scan_info> scans;
  for (int k = 0; k < 64; ++k) {
    if (refined) {
      scans.push_back({1, {0}, k, k, 0, 1});
      scans.push_back({1, {0}, k, k, 1, 0});
    } else {
      scans.push_back({1, {0}, k, k, 0, 0});
    }
  }
  c.scan_info = scans.data();
  c.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[x] = static_cast<JSAMPLE>((x * 7 + y * 3) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}
}  // namespace

// Every scan of a progressive file is a pass over the whole picture: a file
// of more scans than any encoder writes is refused when the decoder gets
// there; one of 64 is decoded.
TEST(Imaging, ProgressiveFilesOfManyScans) {
  ts::TempDir dir;
  ts::write(dir / "64.jpg", many_scans_jpeg(96, 64, false));
  ts::write(dir / "128.jpg", many_scans_jpeg(96, 64, true));
  auto fine = imaging::read_image(dir / "64.jpg");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->width, 96u);
  for (auto size : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{400}}) {
    auto img = size ? imaging::decode_preview(dir / "128.jpg", *size, Turn{}) : imaging::read_image(dir / "128.jpg");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "JPEG file has more than 100 scans");
  }
}

// ---- encoders

TEST(Imaging, EncodersRoundTrip) {
  ts::TempDir dir;
  Image rgba = ts::solid(9, 7, {10, 20, 30, 40});
  ASSERT_TRUE(imaging::write_png(dir / "a.png", rgba));
  auto back = imaging::read_image(dir / "a.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 3u);  // alpha dropped on reading
  EXPECT_EQ(ts::pixel(*back, 4, 3), (ts::Rgb{10, 20, 30}));

  Image grey = ts::solid(9, 7, {99});
  auto jpeg = imaging::encode_jpeg(grey);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_FALSE(imaging::encode_jpeg(ts::solid(2, 2, {1, 2, 3, 4})));  // RGBA is not JPEG material
}

// Previews made one after another share one workspace, whatever their sizes
// and turns, and each is still right; idle workspaces can be given back.
TEST(Imaging, PreviewsReuseOneWorkspace) {
  ts::TempDir dir;
  ts::write_jpeg(dir / "wide.jpg", ts::corner_blocks(1600, 1000));
  ts::write_jpeg(dir / "turned.jpg", ts::corner_blocks(1200, 900), {.exif = ts::Exif{.orientation = 6}});
  ts::write_jpeg(dir / "small.jpg", ts::corner_blocks(300, 200));
  imaging::detail::trim_idle_workspaces();
  struct Case {
    const char* name;
    std::uint32_t size;
    imaging::Size want;
    ts::Rgb top_left;
  } cases[] = {
      {"wide.jpg", 1800, {1600, 1000}, ts::kRed}, {"turned.jpg", 400, {300, 400}, ts::kBlue},
      {"small.jpg", 400, {300, 200}, ts::kRed},   {"wide.jpg", 400, {400, 250}, ts::kRed},
      {"turned.jpg", 1800, {900, 1200}, ts::kBlue},
  };
  for (const auto& c : cases) {
    std::optional<imaging::Size> written;
    auto out = dir / "out.jpg";
    ASSERT_TRUE(imaging::save_image(dir / c.name, out, c.size, {}, written)) << c.name;
    auto img = imaging::read_image(out);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ((imaging::Size{img->width, img->height}), c.want) << c.name << " " << c.size;
    auto px = ts::pixel(imaging::to_rgb8(std::move(*img)), 2, 2);
    EXPECT_NEAR(px.r, c.top_left.r, 16) << c.name << " " << c.size;
    EXPECT_NEAR(px.b, c.top_left.b, 16) << c.name << " " << c.size;
    EXPECT_EQ(imaging::detail::workspace_count(), 1u);
  }
  EXPECT_EQ(imaging::detail::trim_idle_workspaces(), 1u);
  EXPECT_EQ(imaging::detail::workspace_count(), 0u);
}
