// The native preview tool, run the way the application runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <numeric>
#include <set>

#include "base/text.hpp"
#include "previews/imaging.hpp"
#include "previews/preview.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "support/raw_photos.hpp"

#include "heif_grid.hpp"

namespace ts = testing_support;

namespace {

const std::filesystem::path kGlimmet = std::filesystem::path(KAVRO_BUILD_DIR) / "native/glimmet";

std::expected<std::string, std::string> glimmet(const std::filesystem::path& source, const std::filesystem::path& out,
                                                const std::string& third) {
  return preview::run(kGlimmet, {source.string(), out.string(), third}, std::chrono::seconds(30));
}

// Each source is refused with glimmet's own text and leaves no output; all
// but a damaged JPEG (whose header is still readable) get no metadata record.
void expect_refused(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& source : sources) {
    auto out = dir / ("out-" + std::to_string(n++) + ".jpg");
    auto r = glimmet(source, out, "400");
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().find("glimmet: "), std::string::npos) << source << ": " << r.error();
    EXPECT_FALSE(std::filesystem::exists(out)) << source;
    if (source.filename() != "cut.jpg") {
      EXPECT_FALSE(glimmet(source, "unused", "metadata")) << source;
    }
  }
}

}  // namespace

TEST(Glimmet, WritesUprightJpegsThatFit) {
  ts::TempDir dir;
  ts::write_jpeg(dir / "a.jpg", ts::corner_blocks(1200, 800));
  ts::write_jpeg(dir / "turned.JPG", ts::corner_blocks(600, 400),
                 {.exif = ts::Exif{.orientation = 6, .make = "Maker"}, .icc = true});
  ts::write_png(dir / "small.png", ts::corner_blocks(300, 200));
  ts::write_png(dir / "alpha.png", ts::solid(64, 32, {10, 200, 30, 0}));
  ts::write_tiff(dir / "b.tif", ts::corner_blocks(900, 300));
  struct Case {
    const char* source;
    const char* size;
    imaging::Size want;
    ts::Rgb top_left;
  } cases[] = {
      {"a.jpg", "400", {400, 267}, ts::kRed},
      {"a.jpg", "1800", {1200, 800}, ts::kRed},   // never enlarged
      {"turned.JPG", "400", {267, 400}, ts::kBlue},  // turned upright: blue comes to the top left
      {"small.png", "400", {300, 200}, ts::kRed},
      {"alpha.png", "400", {64, 32}, {10, 200, 30}},  // transparency dropped, colour kept
      {"b.tif", "400", {400, 133}, ts::kRed},
  };
  for (const auto& c : cases) {
    auto out = dir / (std::string(c.source) + "-" + c.size + ".jpg");
    auto r = glimmet(dir / c.source, out, c.size);
    ASSERT_TRUE(r) << c.source << ": " << r.error();
    auto img = imaging::read_image(out);
    ASSERT_TRUE(img) << c.source << ": " << img.error();
    EXPECT_EQ(img->width, c.want.width) << c.source;
    EXPECT_EQ(img->height, c.want.height) << c.source;
    auto rgb = imaging::to_rgb8(std::move(*img));
    auto px = ts::pixel(rgb, 2, 2);
    EXPECT_NEAR(px.r, c.top_left.r, 12) << c.source;
    EXPECT_NEAR(px.g, c.top_left.g, 12) << c.source;
    EXPECT_NEAR(px.b, c.top_left.b, 12) << c.source;
    // No orientation tag or profile left behind to turn it twice.
    std::string bytes = ts::bytes_of(out);
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << c.source;
    EXPECT_EQ(bytes.find("ICC_PROFILE"), std::string::npos) << c.source;
  }
}

TEST(Glimmet, RefusesCameraRawAndBrokenFiles) {
  ts::TempDir dir;
  ts::write_tiff(dir / "tiff.tif", ts::solid(64, 48, {1, 2, 3}));
  std::string tiff = ts::bytes_of(dir / "tiff.tif");
  ts::write(dir / "photo.dng", tiff);
  ts::write(dir / "photo.NEF", tiff);
  ts::write(dir / "photo.dat", tiff);  // TIFF structure under an unknown name
  ts::write(dir / "fuji.jpg", "FUJIFILMCCD-RAW 0201FF383501" + std::string(200, '\0'));
  ts::write(dir / "canon.heic", std::string("\0\0\0\x18" "ftypcrx \0\0\0\x01", 16) + std::string(200, '\0'));
  ts::write_jpeg(dir / "whole.jpg", ts::corner_blocks(640, 480));
  ts::truncate_copy(dir / "whole.jpg", dir / "cut.jpg", std::filesystem::file_size(dir / "whole.jpg") / 2);
  ts::write(dir / "text.png", "not a picture");
  // A FIFO named like a photo: refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  std::vector<std::filesystem::path> sources = {dir / "photo.dng", dir / "photo.NEF", dir / "photo.dat",
                                                dir / "fuji.jpg",  dir / "canon.heic", dir / "cut.jpg",
                                                dir / "text.png",  dir / "missing.jpg", dir / "pipe.jpg"};
  expect_refused(sources, dir.path());
  auto bad_size = glimmet(dir / "whole.jpg", dir / "out.jpg", "large");
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error(), "glimmet: invalid size: large\n");
}

TEST(Glimmet, RefusesRealCameraRaw) {
  RAW_FOLDER_OR_SKIP(raw);
  ts::TempDir dir;
  const std::vector<std::filesystem::path> sources = {raw / "nikon_d1.nef", raw / "canon_eos_6d_acr_reduced.dng",
                                                      raw / "canon_eos_r6_pruned.cr3"};
  for (const auto& s : sources) ASSERT_TRUE(std::filesystem::exists(s)) << s;  // refused for being there
  expect_refused(sources, dir.path());
}

TEST(Glimmet, PrintsTheMetadataRecord) {
  ts::TempDir dir;
  ts::Exif exif;
  exif.make = "NIKON CORPORATION";
  exif.model = "NIKON Z 6";
  exif.lens = "NIKKOR Z 24-70mm f/4 S";
  exif.exposure = {{1, 250}};
  exif.f_number = {{28, 10}};
  exif.iso = 100;
  exif.date_time_original = "2024:05:06 14:03:22";
  ts::write_jpeg(dir / "a.jpg", ts::solid(320, 240, {50, 60, 70}), {.exif = exif});
  ts::write_png(dir / "plain.png", ts::solid(30, 20, {1, 2, 3}));
  struct Case {
    const char* source;
    const char* line;
  } cases[] = {
      {"a.jpg",
       "{\"camera\":\"NIKON CORPORATION NIKON Z 6\",\"lens\":\"NIKKOR Z 24-70mm f/4 S\",\"iso\":100.0,"
       "\"aperture\":2.8,\"exposure\":0.004,\"capturedAt\":\"2024-05-06T14:03:22\",\"width\":320,\"height\":240,"
       "\"source\":\"libvips\"}\n"},
      {"plain.png",
       "{\"camera\":\"\",\"lens\":\"\",\"iso\":null,\"aperture\":null,\"exposure\":null,\"capturedAt\":\"\","
       "\"width\":30,\"height\":20,\"source\":\"libvips\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = glimmet(dir / c.source, "unused", "metadata");
    ASSERT_TRUE(r) << c.source << ": " << r.error();
    EXPECT_EQ(*r, c.line);
  }
}

// Confined: a forbidden call (test builds make one on request) ends the run
// as a failure and leaves no output; the same run without it succeeds.
TEST(Glimmet, ForbiddenCallEndsTheRun) {
  ts::TempDir dir;
  ts::write_jpeg(dir / "a.jpg", ts::corner_blocks(300, 200));
  ::setenv("KAVRO_TEST_FORBIDDEN_CALL", "socket", 1);
  auto killed = glimmet(dir / "a.jpg", dir / "killed.jpg", "400");
  ::unsetenv("KAVRO_TEST_FORBIDDEN_CALL");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Bad system call\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "killed.jpg"));
  EXPECT_TRUE(glimmet(dir / "a.jpg", dir / "fine.jpg", "400")) << "the same run unconfined by nothing else";
}

// A JPEG cut short a little before its end (a card pulled too early) is
// refused every time, by the built-in decoder and by the tool after it: the
// outcome depends on the bytes alone, not on which thread gets there first.
TEST(Glimmet, TruncatedJpegHasOneOutcome) {
  ts::TempDir dir;
  imaging::Image noisy;
  noisy.width = 3840;
  noisy.height = 2160;
  noisy.pixels.resize(noisy.row_bytes() * noisy.height);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < noisy.pixels.size(); ++i) {  // a gradient with grain, as a photo compresses
    x = x * 1664525u + 1013904223u;
    noisy.pixels[i] = static_cast<std::uint8_t>((i / 3 % noisy.width) / 16 + (x >> 27));
  }
  ts::write_jpeg(dir / "whole.jpg", noisy);
  const auto whole = std::filesystem::file_size(dir / "whole.jpg");
  ts::truncate_copy(dir / "whole.jpg", dir / "cut.jpg", whole - whole / 1000);
  std::filesystem::create_directories(dir / "cache");
  for (int i = 0; i < 20; ++i) {
    auto r = preview::generate(dir / "cut.jpg", dir / "cache", 400, kGlimmet, preview::Timeouts{});
    ASSERT_FALSE(r) << "run " << i << " made " << *r;
    EXPECT_NE(base::ascii_lower(r.error().details).find("premature end"), std::string::npos) << r.error().details;
  }
}

namespace {

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>(v >> (8 * k) & 0xFF);
  return out;
}
std::string box(const std::string& type, const std::string& body) { return be(body.size() + 8, 4) + type + body; }
std::string full(const std::string& type, int version, const std::string& body) {
  return box(type, be(version, 1) + be(0, 3) + body);
}

// An AVIF file whose primary item is a grid of `rows` x `columns` over the
// tiles named in `refs` (item ids from 2), each tile `tile` pixels a side,
// the picture `width` x `height`; the grid's description in `idat`. No
// picture data at all: the bounds hold before any is read.
struct Grid {
  unsigned rows = 2, columns = 2;
  std::vector<unsigned> refs = {2, 3, 4, 5};
  unsigned tile = 512, width = 1000, height = 1000;
  bool layout = true;
  std::string tile_type = "av01";
};
std::string avif(const Grid& g) {
  std::set<unsigned> tiles(g.refs.begin(), g.refs.end());
  std::string infe = full("infe", 2, be(1, 2) + be(0, 2) + "grid" + std::string(1, '\0'));
  for (unsigned id : tiles) infe += full("infe", 2, be(id, 2) + be(0, 2) + g.tile_type + std::string(1, '\0'));
  std::string dimg = be(1, 2) + be(g.refs.size(), 2);
  for (unsigned id : g.refs) dimg += be(id, 2);
  const bool wide = g.width > 0xFFFF || g.height > 0xFFFF;
  const std::string layout = be(0, 1) + be(wide ? 1 : 0, 1) + be(g.rows - 1, 1) + be(g.columns - 1, 1) +
                             be(g.width, wide ? 4 : 2) + be(g.height, wide ? 4 : 2);
  // ipco: 1 the tiles' size, 2 the picture's.
  std::string ipco = box("ipco", full("ispe", 0, be(g.tile, 4) + be(g.tile, 4)) +
                                     full("ispe", 0, be(g.width, 4) + be(g.height, 4)));
  std::string ipma = be(1 + tiles.size(), 4) + be(1, 2) + be(1, 1) + be(2, 1);
  for (unsigned id : tiles) ipma += be(id, 2) + be(1, 1) + be(1, 1);
  // iloc version 1: the grid's description at offset 0 of idat.
  std::string iloc = be(0x44, 1) + be(0x00, 1) + be(1, 2) + be(1, 2) + be(1, 2) + be(0, 2) + be(1, 2) + be(0, 4) +
                     be(layout.size(), 4);
  std::string meta = full("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) + full("pitm", 0, be(1, 2)) +
                     full("iinf", 0, be(1 + tiles.size(), 2) + infe) + full("iref", 0, box("dimg", dimg)) +
                     (g.layout ? full("iloc", 1, iloc) + box("idat", layout) : std::string()) +
                     box("iprp", ipco + full("ipma", 0, ipma));
  return box("ftyp", "avif" + be(0, 4) + "avifmif1miaf") + full("meta", 0, meta) + box("mdat", std::string(16, 'x'));
}

}  // namespace

// A HEIF or AVIF grid is checked from its boxes before any tile is decoded:
// how many tiles, how many pixels they and the picture hold.
TEST(Glimmet, ImageGridsWithinBounds) {
  std::vector<unsigned> many(40 * 40, 2);
  std::vector<unsigned> heaps(255 * 256, 2);
  std::vector<unsigned> distinct(768);
  std::iota(distinct.begin(), distinct.end(), 2u);
  struct Case {
    const char* what;
    Grid grid;
    std::string refusal;  // empty: within the bounds
  } cases[] = {
      {"a photo's grid", {}, ""},
      {"a 200-megapixel photo in 512-pixel tiles", {24, 32, distinct, 512, 16320, 12240}, ""},
      {"one tiny tile named 65,280 times", {255, 256, heaps, 1, 256, 255}, "image grid of 65280 tiles (at most 1024)"},
      {"more tiles than a photo has", {40, 40, many, 64, 2560, 2560}, "image grid of 1600 tiles (at most 1024)"},
      {"tiles far larger than the picture", {2, 2, {2, 3, 4, 5}, 16384, 64, 64},
       "image grid tiles of more than 268435456 pixels"},
      {"a picture larger than the bound", {2, 2, {2, 3, 4, 5}, 4096, 40000, 40000},
       "image grid of 40000 x 40000 pixels is more than 268435456"},
      {"rows and columns that do not match the tiles", {3, 3, {2, 3, 4, 5}, 512, 1000, 1000},
       "image grid of 3 x 3 tiles names 4"},
      {"no description of the grid", {2, 2, {2, 3, 4, 5}, 512, 1000, 1000, false}, "image grid without its layout"},
      {"one tile named twice", {2, 2, {2, 3, 3, 4}}, "image grid naming one tile twice"},
      {"tiles that are grids", {2, 2, {2, 3, 4, 5}, 512, 1000, 1000, true, "grid"},
       "image grid tile that is itself a derived image"},
      {"tiles that are overlays", {2, 2, {2, 3, 4, 5}, 512, 1000, 1000, true, "iovl"},
       "image grid tile that is itself a derived image"},
      {"tiles that are identities", {2, 2, {2, 3, 4, 5}, 512, 1000, 1000, true, "iden"},
       "image grid tile that is itself a derived image"},
  };
  ts::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = avif(c.grid);
    auto refusal = heif::grid_refusal(bytes.size(), [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
      if (at > bytes.size() || n > bytes.size() - at) return false;
      std::memcpy(out, bytes.data() + at, n);
      return true;
    });
    EXPECT_EQ(refusal.value_or(""), c.refusal);
    if (c.refusal.empty()) continue;
    // The tool itself refuses the file at once, with that text.
    const auto source = dir / "grid.avif";
    ts::write(source, bytes);
    auto r = glimmet(source, dir / "out.jpg", "400");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("glimmet: " + c.refusal + ": " + source.string()), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg"));
  }
  // Not HEIF at all, or cut short: left to the library.
  for (const std::string& bytes : {std::string("plain text"), avif({}).substr(0, 60)}) {
    auto refusal = heif::grid_refusal(bytes.size(), [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
      if (at > bytes.size() || n > bytes.size() - at) return false;
      std::memcpy(out, bytes.data() + at, n);
      return true;
    });
    EXPECT_FALSE(refusal);
  }
}
