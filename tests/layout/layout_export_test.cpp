#include "layout/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "dng.hpp"
#include "previews/imaging.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "support/raw_photos.hpp"

namespace {

namespace fs = std::filesystem;
namespace le = layout_export;
using testing_support::TempDir;
using testing_support::write;

const fs::path kTessary = fs::path(KAVRO_BUILD_DIR) / "tessary";
const std::string kNotFound = "No such file or directory (os error 2)";

le::Options options(const fs::path& dest, double w = 10, double h = 10, std::uint32_t dpi = 300) {
  return le::Options{dest.native(), w, h, dpi};
}

// A Pagora plan of the files as they are now.
workflow::Plan plan_of(const std::vector<fs::path>& paths) {
  workflow::Plan p;
  p.id = base::uuid_v4();
  p.target = workflow::Target::Pagora;
  p.scope = "selected";
  p.createdAt = workflow::now_seconds();
  p.expiresAt = p.createdAt + workflow::kPlanLifetime;
  for (const auto& path : paths) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    workflow::Photo ph;
    ph.index = p.photos.size();
    ph.path = path.native();
    ph.catalogPath = path.native();
    ph.bytes = static_cast<std::uint64_t>(st.st_size);
    ph.modified = *workflow::modified(st);
    p.photos.push_back(ph);
  }
  p.count = p.photos.size();
  return p;
}

// A stand-in raw tool that prints `json` (and copies nothing).
fs::path fake_tool(const TempDir& dir, const std::string& json) {
  fs::path tool = dir / "fake-tessary";
  write(tool, "#!/bin/sh\nprintf '%s\\n' '" + json + "'\n");
  ::chmod(tool.c_str(), 0755);
  return tool;
}

std::string profile_bytes() { return *le::profile(); }

TEST(LayoutExport, Resolution) {
  struct Case {
    std::uint32_t w, h;
    double wcm, hcm;
    std::uint32_t dpi;
    std::optional<le::Resolution> want;  // nullopt: LAYOUT_INVALID_PRINT_SIZE
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {3000, 3000, 25.4, 25.4, 300, le::Resolution{300.0, 3000, 3000, true}},
      {300, 300, 2.54, 2.54, 300, le::Resolution{300.0, 300, 300, true}},
      {6000, 4000, 60, 30, 300, le::Resolution{254.0, 7087, 3544, false}},
      {2363, 35434, 20, 300, 300, le::Resolution{std::min((2363 / 20.0) * 2.54, (35434 / 300.0) * 2.54), 2363, 35434, true}},
      {100, 100, 1, 1, 300, le::Resolution{254.0, 119, 119, false}},
      {20000, 10000, 10, 10, 300, le::Resolution{2540.0, 1182, 1182, true}},
      {20000, 10001, 10, 10, 300, std::nullopt},  // 200,020,000 pixels
      {100, 100, 10, 10, 299, std::nullopt},
      {100, 100, 10, 10, 301, std::nullopt},
      {100, 100, 0.99, 10, 300, std::nullopt},
      {100, 100, 10, 300.01, 300, std::nullopt},
      {100, 100, inf, 10, 300, std::nullopt},
      {100, 100, 10, std::nan(""), 300, std::nullopt},
      {0, 100, 10, 10, 300, std::nullopt},
      {100, 0, 10, 10, 300, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = le::resolution(c.w, c.h, le::Options{"/", c.wcm, c.hcm, c.dpi});
    if (!c.want) {
      EXPECT_EQ(r.error(), "LAYOUT_INVALID_PRINT_SIZE") << c.w << "x" << c.h << " " << c.wcm;
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->requiredWidth, c.want->requiredWidth) << c.wcm;
    EXPECT_EQ(r->requiredHeight, c.want->requiredHeight) << c.hcm;
    EXPECT_DOUBLE_EQ(r->effectiveDpi, c.want->effectiveDpi);
    EXPECT_EQ(r->enough, c.want->enough);
  }
  EXPECT_TRUE(le::resolution(20000, 10000, le::Options{"/", 1, 300, 300}));
}

TEST(LayoutExport, OptionsReader) {
  auto ok = le::read_options(base::Json::parse(R"({"destination":"/x","widthCm":20,"heightCm":1.5,"dpi":300})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (le::Options{"/x", 20.0, 1.5, 300}));
  EXPECT_EQ(base::dump(le::to_json(*ok)), R"({"destination":"/x","widthCm":20.0,"heightCm":1.5,"dpi":300})");
  const std::pair<const char*, const char*> bad[] = {
      {R"({"widthCm":20,"heightCm":1,"dpi":300})", "missing field `destination`"},
      {R"({"destination":"/x","widthCm":"20","heightCm":1,"dpi":300})", "invalid type: string \"20\", expected f64"},
      {R"({"destination":"/x","widthCm":20,"heightCm":1,"dpi":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"destination":"/x","widthCm":20,"heightCm":1,"dpi":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"destination":"/x","widthCm":20,"heightCm":1,"dpi":300.5})",
       "invalid type: floating point `300.5`, expected u32"},
  };
  for (auto [text, want] : bad) EXPECT_EQ(le::read_options(base::Json::parse(text)).error(), want) << text;
}

TEST(LayoutExport, SourceRecordText) {
  le::Copy c{"/p/a.CR3", std::string(64, 'a'), "/d/a-0123.jpg", std::string(64, 'b'), 6000, 4000,
             le::kProfileName, le::kRecipe, false};
  const std::string text = le::record_text(c);
  EXPECT_TRUE(text.starts_with("{\n  \"source\": \"/p/a.CR3\",\n  \"sourceSha256\": "));
  EXPECT_TRUE(text.ends_with("\n  \"reused\": false\n}"));
  EXPECT_EQ(le::read_record(text), c);

  base::OJson extra = le::to_json(c);
  extra["note"] = 1;
  EXPECT_EQ(le::read_record(extra.dump()), c);
  base::OJson missing = le::to_json(c);
  missing.erase("reused");
  EXPECT_EQ(le::read_record(missing.dump()).error(), "missing field `reused`");
  std::string twice = text;
  twice.insert(1, "\"width\": 1,");
  EXPECT_FALSE(le::read_record(twice));
  EXPECT_FALSE(le::read_record("[1]"));
}

TEST(LayoutExport, Names) {
  const std::string sha(64, 'c');
  struct Case {
    std::string source, stem;
  };
  const Case cases[] = {
      {"/p/a:b.CR3", "ab"},
      {"/p/" + std::string(100, 'x') + ".NEF", std::string(70, 'x')},
      {"/p/::\x01\x7f.dng", ""},
      {"/p/\xc3\xa9t\xc3\xa9.tar.CR2", "\xc3\xa9t\xc3\xa9.tar"},
      {"/p/bad\xff.NEF", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le::clean_stem(c.source), c.stem) << c.source;
    auto n = le::names("/out", c.source, sha);
    std::string key16 = base::sha256_hex(base::lossy_utf8(c.source) + std::string(1, '\0') + sha + std::string(1, '\0') + le::kRecipe)
                            .substr(0, 16);
    EXPECT_EQ(le::cache_key(base::lossy_utf8(c.source), sha, le::kRecipe).substr(0, 16), key16);
    EXPECT_EQ(n.jpeg, fs::path("/out") / (c.stem + "-" + key16 + ".jpg"));
    EXPECT_EQ(n.record, fs::path("/out") / (c.stem + "-" + key16 + ".kavro-source.json"));
  }
}

TEST(LayoutExport, Profile) {
  TempDir dir;
  auto real = le::profile();
  ASSERT_TRUE(real) << real.error();
  std::string good = *real;
  std::string wrong_space = good;
  wrong_space.replace(16, 4, "GRAY");
  std::string no_signature = good;
  no_signature.replace(36, 4, "xxxx");
  std::string small = good.substr(0, 127);
  small.replace(16, 4, "RGB ");
  for (const auto& [bytes, ok] : std::vector<std::pair<std::string, bool>>{
           {good, true}, {wrong_space, false}, {no_signature, false}, {small, false}}) {
    write(dir / "p.icc", bytes);
    auto p = le::profile(dir / "p.icc");
    if (ok)
      EXPECT_EQ(p, bytes);
    else
      EXPECT_EQ(p.error(), "LAYOUT_SRGB_PROFILE_UNAVAILABLE");
  }
  EXPECT_EQ(le::profile(dir / "missing.icc").error(), kNotFound);
}

TEST(LayoutExport, DestinationAndRegular) {
  TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "link");
  write(dir / "f", "x");
  EXPECT_EQ(le::destination(dir / "d" / ".." / "d"), dir / "d");
  EXPECT_EQ(le::destination(dir / "link").error(), "LAYOUT_DESTINATION_REQUIRED");
  EXPECT_EQ(le::destination("relative").error(), "LAYOUT_DESTINATION_REQUIRED");
  EXPECT_EQ(le::destination(dir / "f").error(), "LAYOUT_DESTINATION_REQUIRED");
  EXPECT_EQ(le::destination(dir / "none").error(), kNotFound);
  EXPECT_TRUE(le::free_bytes(dir.path()).value() > 0);
  EXPECT_EQ(le::free_bytes(dir / "none").error(), kNotFound);
  EXPECT_FALSE(le::free_bytes(std::string("/tmp\0x", 6)));

  fs::create_symlink(dir / "f", dir / "flink");
  EXPECT_TRUE(le::regular(dir / "f"));
  EXPECT_EQ(le::regular(dir / "flink").error(), "LAYOUT_REGULAR_SOURCE_REQUIRED");
  EXPECT_EQ(le::regular(dir / "d").error(), "LAYOUT_REGULAR_SOURCE_REQUIRED");
  EXPECT_EQ(le::regular(dir / "none").error(), kNotFound);
  EXPECT_EQ(le::digest(dir / "f"), base::sha256_hex("x"));
  EXPECT_EQ(le::digest(dir / "none").error(), kNotFound);
}

TEST(LayoutExport, HeaderSizes) {
  TempDir dir;
  write(dir / "a.jpg", fixtures::make_jpeg(40, 30));
  write(dir / "jpeg-named.png", fixtures::make_jpeg(8, 6));
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string("\0\0\x01\x2c\0\0\0\xc8", 8);
  write(dir / "a.png", png);
  const std::string canvas("\x1f\x03\x00\xc7\x01\x00", 6);  // 800 x 456, each less one
  write(dir / "a.webp", "RIFF" + std::string("\x16\0\0\0", 4) + "WEBPVP8X" + std::string("\x0a\0\0\0", 4) +
                            std::string(4, '\0') + canvas);
  auto box = [](std::string type, std::string body) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size() + 8);
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + type + body;
  };
  std::string ispe = box("ispe", std::string("\0\0\0\0\0\0\x0f\xa0\0\0\x0b\xb8", 12));
  write(dir / "a.avif", box("ftyp", "avif" + std::string(4, '\0')) +
                            box("meta", std::string(4, '\0') + box("hdlr", std::string(8, 'h')) +
                                            box("iprp", box("ipco", ispe))));
  write(dir / "garbage.jpg", "not an image at all");
  using D = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(le::image_size(dir / "a.jpg"), D(40, 30));
  EXPECT_EQ(le::image_size(dir / "jpeg-named.png"), D(8, 6));
  EXPECT_EQ(le::image_size(dir / "a.png"), D(300, 200));
  EXPECT_EQ(le::image_size(dir / "a.webp"), D(800, 456));
  EXPECT_EQ(le::image_size(dir / "a.avif"), D(4000, 3000));
  EXPECT_FALSE(le::image_size(dir / "garbage.jpg"));
  // A JPEG is measured as displayed: its EXIF orientation applied.
  for (auto [tag, want] : {std::pair<int, D>{1, D(40, 30)}, {3, D(40, 30)}, {6, D(30, 40)}, {8, D(30, 40)}, {5, D(30, 40)}}) {
    fs::path p = dir / ("turned-" + std::to_string(tag) + ".jpg");
    testing_support::write_jpeg(p, testing_support::solid(40, 30, {90, 90, 90}),
                                {.exif = testing_support::Exif{.orientation = static_cast<std::uint16_t>(tag)}});
    EXPECT_EQ(le::image_size(p), want) << tag;
  }
  EXPECT_EQ(le::verify_jpeg(dir / "a.png", "x").error(), "LAYOUT_NOT_JPEG");
  EXPECT_EQ(le::verify_jpeg(dir / "a.jpg", "x").error(), "LAYOUT_ICC_VERIFICATION_FAILED");

  // Headers measured once and refused now, as every header reader refuses
  // them: a wrong IHDR length, zero or oversize sides, lengths of zero.
  const std::string ihdr = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const std::pair<const char*, std::string> refused[] = {
      {"zero.png", ihdr + std::string("\0\0\0\0\0\0\0\xc8", 8)},
      {"huge.png", ihdr + std::string("\x80\0\0\0\0\0\0\xc8", 8)},
      {"ihdr-12.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0cIHDR", 16) + std::string("\0\0\x01\x2c\0\0\0\xc8", 8)},
      {"no-lengths.webp", "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0') + canvas},
      {"zero.avif", box("ftyp", "avif" + std::string(4, '\0')) +
                        box("meta", std::string(4, '\0') + box("iprp", box("ipco", box("ispe", std::string(12, '\0')))))},
  };
  for (const auto& [name, bytes] : refused) {
    write(dir / name, bytes);
    EXPECT_FALSE(le::image_size(dir / name)) << name;
  }
  EXPECT_EQ(le::image_size(dir / "zero.png").error(), "invalid PNG header");
  EXPECT_EQ(le::image_size(dir / "no-lengths.webp").error(), "invalid WebP header");
  EXPECT_EQ(le::image_size(dir / "zero.avif").error(), "invalid AVIF header: no image size");
}

// Reading only a header, libjpeg's warnings do not refuse a photo; a preview
// decode of the same file fails on them.
TEST(LayoutExport, HeaderWarningsDoNotRefuseAJpeg) {
  TempDir dir;
  std::string jpeg = fixtures::make_jpeg(40, 30);
  const std::size_t first = 4 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
  jpeg.insert(first, "\x01\x02\x03");  // stray bytes before the second marker
  write(dir / "stray.jpg", jpeg);
  EXPECT_EQ(le::image_size(dir / "stray.jpg"), (std::pair<std::uint32_t, std::uint32_t>(40, 30)));
  auto decoded = imaging::read_image(dir / "stray.jpg");
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("extraneous bytes"), std::string::npos) << decoded.error();
}

// A folder of photos, a destination and a plan over them.
struct Shoot {
  TempDir dir;
  fs::path dest = dir / "dest";
  std::vector<fs::path> photos;
  Shoot() { fs::create_directory(dest); }
  fs::path jpeg(const std::string& name, std::uint32_t w = 160, std::uint32_t h = 128) {
    fs::path p = dir / name;
    write(p, fixtures::make_jpeg(w, h));
    photos.push_back(p);
    return p;
  }
  fs::path dng(const std::string& name) {
    fs::path p = dir / name;
    auto o = *fixtures::dng_variant("jpeg");
    o.width = 160;  // enough for 1 x 1 cm (119 px)
    o.height = 128;
    fixtures::write_dng(o, p);
    photos.push_back(p);
    return p;
  }
};

TEST(LayoutExport, ReviewMeasuresPhotos) {
  Shoot s;
  s.jpeg("a.jpg", 3000, 20);
  s.dng("b.dng");
  auto plan = plan_of(s.photos);
  fs::create_directory_symlink(s.dest, s.dir / "destlink");

  auto r = le::review(plan, options(s.dest / "." , 25.4, 1), kTessary);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(base::is_uuid(r->id));
  EXPECT_EQ(r->workflowId, plan.id);
  EXPECT_EQ(r->options.destination, s.dest.native());
  ASSERT_EQ(r->count, 2u);
  EXPECT_EQ(r->rows[0], (le::Row{s.photos[0].native(), 3000, 20, 3000, 119, 50.8, false, false}));
  // The fixture's sensor is stored turned: identify reports it so.
  EXPECT_EQ(std::pair(r->rows[1].width, r->rows[1].height), std::pair(128u, 160u));
  EXPECT_TRUE(r->rows[1].raw);
  EXPECT_EQ(r->requiredBytes, 160u * 128 * 3 + 1048576 + 2u * 160 * 128 * 3 + 67108864);
  EXPECT_GE(r->freeBytes, r->requiredBytes);
  auto j = le::to_json(*r);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["quality"], 98);
  EXPECT_EQ(j["profile"], "sRGB IEC61966-2.1");

  struct Case {
    std::string name;
    std::function<void(workflow::Plan&, le::Options&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dest link", [&](auto&, auto& o) { o.destination = (s.dir / "destlink").native(); },
       "LAYOUT_DESTINATION_REQUIRED"},
      {"dest missing", [&](auto&, auto& o) { o.destination = (s.dir / "none").native(); }, kNotFound},
      {"dpi", [](auto&, auto& o) { o.dpi = 301; }, "LAYOUT_INVALID_PRINT_SIZE"},
      {"expired", [](auto& p, auto&) { p.expiresAt = 1; }, "WORKFLOW_PLAN_EXPIRED"},
      {"tiff", [&](auto& p, auto&) {
         write(s.dir / "c.tif", "II*\0");
         p = plan_of({s.dir / "c.tif"});
       }, "c.tif: LAYOUT_UNSUPPORTED_SOURCE"},  // the photo is named
      {"link", [&](auto& p, auto&) {
         fs::create_symlink(s.photos[0], s.dir / "l.jpg");
         p = plan_of({s.dir / "l.jpg"});
       }, "WORKFLOW_REGULAR_FILE_REQUIRED"},  // the plan's own check comes first
  };
  for (const auto& c : cases) {
    auto p = plan;
    auto o = options(s.dest, 25.4, 1);
    c.change(p, o);
    EXPECT_EQ(le::review(p, o, kTessary).error(), c.error) << c.name;
  }
}

TEST(LayoutExport, ReviewTurnsQuarterTurnedRaw) {
  Shoot s;
  s.dng("b.dng");
  auto plan = plan_of(s.photos);
  for (auto [flip, w, h] : {std::tuple{6, 4000u, 6000u}, {5, 4000u, 6000u}, {3, 6000u, 4000u}}) {
    auto tool = fake_tool(s.dir, R"({"method":"identify","rawWidth":6000,"rawHeight":4000,"flip":)" +
                                     std::to_string(flip) + "}");
    auto r = le::review(plan, options(s.dest, 10, 10), tool);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows[0].width, w) << flip;
    EXPECT_EQ(r->rows[0].height, h) << flip;
  }
  // Only JPEG photos: exactly 64 MiB.
  Shoot j;
  j.jpeg("a.jpg");
  EXPECT_EQ(le::review(plan_of(j.photos), options(j.dest), kTessary)->requiredBytes, 67108864u);
  // A tool answering garbage: the photo is named.
  auto garbage = le::review(plan, options(s.dest), fake_tool(s.dir, "not json"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("b.dng: ")) << garbage.error();
}

TEST(LayoutExport, ReviewOfRealRaw) {
  RAW_FOLDER_OR_SKIP(raw);
  const fs::path nef = raw / "nikon_d1.nef";
  TempDir dest;
  auto r = le::review(plan_of({nef}), options(dest.path(), 10, 5), kTessary);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows[0].width, 2012u);
  EXPECT_EQ(r->rows[0].height, 1324u);
  EXPECT_TRUE(r->rows[0].enough);
}

struct Export {
  Shoot shoot;
  workflow::Plan plan;
  le::Review review;
  std::vector<le::Progress> events;
  void prepare(double w = 1, double h = 1) {
    plan = plan_of(shoot.photos);
    auto r = le::review(plan, options(shoot.dest, w, h), kTessary);
    ASSERT_TRUE(r) << r.error();
    review = *r;
  }
  std::expected<le::Report, std::string> run(bool allow_low = false, const fs::path& tool = kTessary,
                                             std::function<void(const le::Progress&)> extra = {}) {
    events.clear();
    return le::execute(plan, review, tool, true, allow_low, [&, extra](const le::Progress& p) {
      events.push_back(p);
      if (extra) extra(p);
    });
  }
  fs::path output() const { return shoot.dest / le::kOutputFolder; }
};

TEST(LayoutExport, ExportRendersThenReuses) {
  Export e;
  e.shoot.jpeg("a.jpg");
  e.shoot.dng("b.dng");
  e.prepare();
  const mode_t saved_mask = ::umask(027);
  auto r = e.run();
  ::umask(saved_mask);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, e.review.id);
  EXPECT_FALSE(r->cancelled);
  EXPECT_TRUE(r->errors.empty()) << r->errors[0];
  EXPECT_EQ(r->warnings, std::vector<std::string>{"LAYOUT_CAMERA_RENDER_NOT_LIGHTROOM_EDITS"});
  ASSERT_EQ(r->copies.size(), 1u);
  const le::Copy c = r->copies[0];
  auto sha = le::digest(e.shoot.photos[1]);
  auto n = le::names(e.output(), e.shoot.photos[1], *sha);
  EXPECT_EQ(r->references, (std::vector<std::string>{e.shoot.photos[0].native(), n.jpeg.native()}));
  EXPECT_EQ(c, (le::Copy{e.shoot.photos[1].native(), *sha, n.jpeg.native(), *le::digest(n.jpeg), c.width, c.height,
                         le::kProfileName, le::kRecipe, false}));
  EXPECT_EQ(le::verify_jpeg(n.jpeg, profile_bytes()), std::pair(c.width, c.height));
  EXPECT_EQ(base::read_file(n.record), le::record_text(c));
  // The copy and its record are meant for others: a new file's usual mode.
  for (const fs::path& p : {n.jpeg, n.record}) {
    struct ::stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << p;
  }
  // JFIF density: 300 x 300 dots per inch.
  std::string bytes = *base::read_file(n.jpeg);
  EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(bytes.substr(13, 5), std::string("\x01\x01\x2c\x01\x2c", 5));
  // Nothing temporary is left behind.
  std::size_t entries = std::distance(fs::directory_iterator(e.output()), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);
  ASSERT_EQ(e.events.size(), 3u);
  EXPECT_EQ(e.events[0], (le::Progress{0, 2, "a.jpg", "render"}));
  EXPECT_EQ(e.events[1], (le::Progress{1, 2, "b.dng", "render"}));
  EXPECT_EQ(e.events[2], (le::Progress{2, 2, "", "complete"}));
  EXPECT_EQ(base::dump(le::to_json(e.events[2])), R"({"done":2,"total":2,"file":"","phase":"complete"})");

  // Another print size: the same working copy is reused.
  e.prepare(2, 2);
  auto again = e.run(true);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->copies.size(), 1u);
  le::Copy reused = c;
  reused.reused = true;
  EXPECT_EQ(again->copies[0], reused);
  EXPECT_TRUE(base::dump(le::to_json(*again)).starts_with("{\"id\":\"" + e.review.id + "\",\"count\":2,\"cancelled\":false,\"copies\":[{\"source\""));
}

TEST(LayoutExport, ReuseRefusesDoubtfulCopies) {
  struct Case {
    std::string name;
    std::function<void(const le::Names&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no record", [](const le::Names& n) { fs::remove(n.record); }, kNotFound},
      {"no copy", [](const le::Names& n) { fs::remove(n.jpeg); }, kNotFound},
      {"record without reused", [](const le::Names& n) {
         auto j = base::OJson::parse(*base::read_file(n.record));
         j.erase("reused");
         fs::remove(n.record);
         write(n.record, j.dump(2));
       }, "LAYOUT_INCOMPLETE_CACHE_REQUIRES_REVIEW"},
      {"other recipe", [](const le::Names& n) {
         auto j = base::OJson::parse(*base::read_file(n.record));
         j["recipe"] = "v0";
         fs::remove(n.record);
         write(n.record, j.dump(2));
       }, "LAYOUT_CACHE_CHANGED_REQUIRES_REVIEW"},
      {"copy changed", [](const le::Names& n) {
         std::string b = *base::read_file(n.jpeg);
         b.back() = 'x';
         fs::remove(n.jpeg);
         write(n.jpeg, b);
       }, "LAYOUT_CACHE_CHANGED_REQUIRES_REVIEW"},
      {"copy is a link", [](const le::Names& n) {
         fs::rename(n.jpeg, n.jpeg.native() + ".moved");
         fs::create_symlink(n.jpeg.native() + ".moved", n.jpeg);
       }, "LAYOUT_REGULAR_SOURCE_REQUIRED"},
  };
  for (const auto& c : cases) {
    Export e;
    e.shoot.dng("b.dng");
    e.prepare();
    ASSERT_TRUE(e.run());
    auto n = le::names(e.output(), e.shoot.photos[0], *le::digest(e.shoot.photos[0]));
    c.change(n);
    auto r = e.run();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->errors.size(), 1u) << c.name;
    EXPECT_EQ(r->errors[0], "b.dng: " + c.error) << c.name;
  }
  // A system profile that changed since the copy was made.
  Export e;
  e.shoot.dng("b.dng");
  e.prepare();
  ASSERT_TRUE(e.run());
  le::Report report;
  std::string other = profile_bytes();
  other[200] ^= 1;
  auto st = le::working_copy(e.review.rows[0], e.plan, 0, e.output(), other, kTessary, e.review, false, report);
  EXPECT_EQ(st.error(), "LAYOUT_ICC_VERIFICATION_FAILED");
}

TEST(LayoutExport, StepChecksAndRenderFailures) {
  Export e;
  e.shoot.jpeg("a.jpg");
  e.shoot.dng("b.dng");
  e.prepare();
  fs::create_directory(e.output());
  const std::string icc = profile_bytes();
  auto step = [&](std::size_t i, const fs::path& tool = kTessary, bool allow_low = false) {
    le::Report r;
    auto st = le::working_copy(e.review.rows[i], e.plan, i, e.output(), icc, tool, e.review, allow_low, r);
    return st ? std::string("ok") : st.error();
  };
  EXPECT_EQ(step(1, fake_tool(e.shoot.dir, R"({"method":"decoded-half"})")), "LAYOUT_FULL_DECODE_REQUIRED");
  // The full decode is smaller than the print needs although the review said enough.
  e.review.options.widthCm = 300;
  EXPECT_EQ(step(1), "LAYOUT_RESOLUTION_REQUIRES_CONFIRMATION");
  le::CANCEL = true;
  EXPECT_EQ(step(1, kTessary, true), "LAYOUT_CANCEL_AFTER_CURRENT");
  le::CANCEL = false;
  EXPECT_EQ(std::distance(fs::directory_iterator(e.output()), fs::directory_iterator()), 0);
  // Out of place or changed photos.
  auto swapped = e.plan;
  std::swap(swapped.photos[0], swapped.photos[1]);
  le::Report r;
  EXPECT_EQ(le::working_copy(e.review.rows[0], swapped, 0, e.output(), icc, kTessary, e.review, false, r).error(),
            "LAYOUT_REVIEW_MISMATCH");
  EXPECT_EQ(le::working_copy(e.review.rows[0], e.plan, 7, e.output(), icc, kTessary, e.review, false, r).error(),
            "LAYOUT_REVIEW_MISMATCH");
  write(e.shoot.photos[0], fixtures::make_jpeg(161, 128));
  EXPECT_EQ(step(0), "LAYOUT_SOURCE_CHANGED");
}

TEST(LayoutExport, ExportEarlyFailures) {
  Export e;
  e.shoot.jpeg("a.jpg");
  e.prepare(30, 30);  // 160 x 128 pixels are not enough
  EXPECT_EQ(le::execute(e.plan, e.review, kTessary, false, true, {}).error(), "LAYOUT_CONFIRMATION_REQUIRED");
  EXPECT_EQ(e.run(false).error(), "LAYOUT_RESOLUTION_REQUIRES_CONFIRMATION");
  EXPECT_FALSE(fs::exists(e.output()));
  auto other = e.plan;
  other.id = base::uuid_v4();
  EXPECT_EQ(le::execute(other, e.review, kTessary, true, true, {}).error(), "LAYOUT_REVIEW_MISMATCH");
  {
    auto held = le::LOCK.lock_anyway();
    EXPECT_EQ(e.run(true).error(), "LAYOUT_BUSY");
  }
  auto huge = e.review;
  huge.requiredBytes = UINT64_MAX;
  EXPECT_EQ(le::execute(e.plan, huge, kTessary, true, true, {}).error(), "LAYOUT_INSUFFICIENT_SPACE");
  fs::create_directory(e.shoot.dir / "elsewhere");
  fs::create_directory_symlink(e.shoot.dir / "elsewhere", e.output());
  EXPECT_EQ(e.run(true).error(), "LAYOUT_OUTPUT_NOT_DIRECTORY");
  fs::remove(e.output());
  write(e.output(), "");
  EXPECT_EQ(e.run(true).error(), "LAYOUT_OUTPUT_NOT_DIRECTORY");
  fs::remove(e.output());
  auto r = e.run(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->references.size(), 1u);
}

TEST(LayoutExport, CancelAndWaitIdle) {
  // wait_idle without an export: returns at once, flag set; the next export
  // clears it and runs normally.
  le::wait_idle();
  EXPECT_TRUE(le::CANCEL.load());
  Export e;
  e.shoot.jpeg("a.jpg");
  e.shoot.jpeg("b.jpg");
  e.shoot.jpeg("c.jpg");
  e.prepare();
  auto r = e.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->references.size(), 3u);

  // Cancelled while the first photo is handled: stops before the second.
  r = e.run(false, kTessary, [](const le::Progress& p) {
    if (p.phase == "render") le::CANCEL = true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->references.size(), 1u);
  EXPECT_EQ(e.events.back(), (le::Progress{1, 3, "", "complete"}));

  // A failing second photo: one error, the third never processed.
  write(e.shoot.dir / "x.jpg", "other");
  e.review.rows[1].source = (e.shoot.dir / "x.jpg").native();
  r = e.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->errors, std::vector<std::string>{"x.jpg: LAYOUT_REVIEW_MISMATCH"});
  EXPECT_EQ(r->references, std::vector<std::string>{e.shoot.photos[0].native()});
  EXPECT_EQ(e.events.size(), 3u);
  EXPECT_EQ(e.events.back(), (le::Progress{1, 3, "", "complete"}));
}

TEST(LayoutExport, WaitIdleWaitsForARunningExport) {
  Export e;
  e.shoot.dng("b.dng");
  e.prepare();
  std::atomic<bool> started{false};
  std::thread waiter;
  auto r = e.run(false, kTessary, [&](const le::Progress& p) {
    if (p.phase != "render") return;
    started = true;
    waiter = std::thread([] { le::wait_idle(); });
    while (!le::CANCEL.load()) std::this_thread::yield();
  });
  waiter.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->errors, std::vector<std::string>{"b.dng: LAYOUT_CANCEL_AFTER_CURRENT"});
  EXPECT_FALSE(fs::exists(le::names(e.output(), e.shoot.photos[0], *le::digest(e.shoot.photos[0])).jpeg));
}

// The user's stop while a raw photo renders: that photo is finished and
// counts as a copy; the next one is not started.
TEST(LayoutExport, StopFinishesThePhotoInProgress) {
  Export e;
  e.shoot.dng("b.dng");
  e.shoot.jpeg("c.jpg");
  e.prepare();
  auto r = e.run(false, kTessary, [](const le::Progress& p) {
    if (p.phase == "render") le::STOP = true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->errors, std::vector<std::string>{});
  ASSERT_EQ(r->copies.size(), 1u);
  EXPECT_EQ(r->copies[0].source, e.shoot.photos[0].native());
  EXPECT_TRUE(fs::exists(r->copies[0].jpeg));
  EXPECT_EQ(r->references, std::vector<std::string>{r->copies[0].jpeg});
}

TEST(LayoutExport, RealRawRenders) {
  RAW_FOLDER_OR_SKIP(raw);
  const fs::path nef = raw / "nikon_d1.nef";
  Export e;
  e.shoot.photos.push_back(nef);
  e.prepare(10, 5);
  auto r = e.run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->errors.empty()) << r->errors[0];
  ASSERT_EQ(r->copies.size(), 1u);
  EXPECT_GT(r->copies[0].width, 1000u);
  EXPECT_EQ(le::verify_jpeg(r->copies[0].jpeg, profile_bytes()),
            std::pair(r->copies[0].width, r->copies[0].height));
}

}  // namespace
