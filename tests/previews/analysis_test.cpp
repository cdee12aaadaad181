// Exposure analysis: counts and overlay, sample sizes, the files in the
// cache folder, the lock and the command.
#include <gtest/gtest.h>

#include <numeric>
#include <sys/stat.h>

#include "previews/analysis.hpp"
#include "base/fs.hpp"
#include "previews/imaging.hpp"
#include "previews/preview.hpp"
#include "support/harness.hpp"

using analysis::Analysis;
using imaging::Image;
using testing_support::Harness;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

Image picture(std::uint32_t w, std::uint32_t h, std::uint32_t channels = 3) {
  Image im;
  im.width = w;
  im.height = h;
  im.channels = channels;
  im.depth = 8;
  im.pixels.resize(static_cast<size_t>(w) * h * channels);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < channels; ++c)
        im.pixels[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
  return im;
}

Image pixels(std::initializer_list<std::array<std::uint8_t, 3>> list) {
  Image im;
  im.width = static_cast<std::uint32_t>(list.size());
  im.height = 1;
  for (auto& p : list) im.pixels.insert(im.pixels.end(), p.begin(), p.end());
  return im;
}

std::array<std::uint8_t, 4> at(const Image& overlay, size_t i) {
  return {overlay.pixels[i * 4], overlay.pixels[i * 4 + 1], overlay.pixels[i * 4 + 2], overlay.pixels[i * 4 + 3]};
}

std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::uint64_t sum(const std::array<std::uint32_t, 256>& h) { return std::accumulate(h.begin(), h.end(), std::uint64_t{0}); }

// A photo (any bytes) and the cache folder its previews would live in.
struct Photo {
  TempDir dir;
  fs::path path = dir / "photo.nef";
  fs::path cache = dir / "cache";
  Photo() {
    testing_support::write(path, "raw");
    fs::create_directories(cache);
  }
  std::string key(std::uint32_t size) const { return *preview::key(path, size); }
  // Places a preview JPEG of `size` as preview generation would.
  void preview(std::uint32_t size, const Image& im) const { ASSERT_TRUE(imaging::write_jpeg(cache / key(size), im)); }
};

}  // namespace

TEST(AnalysisCalculate, ClassesAndCounts) {
  const std::array<std::uint8_t, 4> none{0, 0, 0, 0};
  struct Case {
    std::uint8_t high, low;
    Image image;
    std::vector<std::array<std::uint8_t, 4>> overlay;
    std::uint32_t highlights, shadows;
  };
  const auto H = analysis::kHighlight, S = analysis::kShadow;
  const Case cases[] = {
      {1, 0, pixels({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {255, 255, 255}}), {S, H, H, H}, 3, 1},
      {255, 254, pixels({{255, 0, 0}, {254, 254, 254}, {0, 0, 0}, {0, 255, 0}}), {H, S, S, H}, 2, 2},
      {250, 5, pixels({{255, 0, 0}, {10, 10, 200}, {5, 5, 5}, {6, 0, 0}, {249, 249, 249}, {250, 0, 0}}), {H, none, S, none, none, H}, 2, 1},
      {200, 20, pixels({{10, 10, 200}, {20, 20, 20}, {21, 0, 0}}), {H, S, none}, 1, 1},
  };
  for (const auto& c : cases) {
    Image overlay;
    Analysis a = analysis::calculate(c.image, c.high, c.low, overlay);
    EXPECT_EQ(a.highlights, c.highlights) << int(c.high) << "/" << int(c.low);
    EXPECT_EQ(a.shadows, c.shadows);
    EXPECT_EQ(a.pixels, c.image.width);
    ASSERT_EQ(overlay.channels, 4u);
    ASSERT_EQ(overlay.width, c.image.width);
    for (size_t i = 0; i < c.overlay.size(); ++i) EXPECT_EQ(at(overlay, i), c.overlay[i]) << "pixel " << i;
    EXPECT_TRUE(a.overlay.empty());
  }
}

TEST(AnalysisCalculate, HistogramsSumToPixels) {
  const Image im = picture(37, 11);
  Image overlay;
  Analysis a = analysis::calculate(im, 200, 30, overlay);
  EXPECT_EQ(a.width, 37u);
  EXPECT_EQ(a.height, 11u);
  EXPECT_EQ(a.pixels, 407u);
  for (auto* h : {&a.red, &a.green, &a.blue}) EXPECT_EQ(sum(*h), 407u);
  EXPECT_LE(a.highlights + a.shadows, a.pixels);
  // Grey pixels: three equal histograms.
  Image grey = pixels({{0, 0, 0}, {17, 17, 17}, {17, 17, 17}, {255, 255, 255}});
  a = analysis::calculate(grey, 250, 5, overlay);
  EXPECT_EQ(a.red, a.green);
  EXPECT_EQ(a.green, a.blue);
  EXPECT_EQ(a.red[17], 2u);
}

TEST(AnalysisSample, Sizes) {
  struct Case {
    std::uint32_t w, h, sw, sh;
  };
  const Case cases[] = {{6000, 4000, 384, 256}, {1800, 1200, 384, 256}, {300, 200, 300, 200}, {4000, 3, 384, 1},
                        {3, 4000, 1, 384},      {384, 384, 384, 384},   {385, 1, 384, 1},     {1, 1, 1, 1}};
  for (const auto& c : cases) {
    auto s = analysis::sample_size({c.w, c.h});
    EXPECT_EQ(s, (imaging::Size{c.sw, c.sh})) << c.w << "x" << c.h;
  }
  const std::string key = std::string(64, 'a') + ".jpg";
  EXPECT_EQ(analysis::sample_name(key), std::string(64, 'a') + ".sample.png");
  EXPECT_EQ(analysis::overlay_name(key, 250, 5), std::string(64, 'a') + ".clipping-250-5.png");
  EXPECT_EQ(analysis::overlay_name(key, 1, 0), std::string(64, 'a') + ".clipping-1-0.png");
}

TEST(AnalysisAnalyze, FilesInTheCache) {
  struct Case {
    std::uint32_t w, h, sw, sh;
    std::uint32_t channels;
  };
  const Case cases[] = {{600, 400, 384, 256, 3}, {300, 200, 300, 200, 3}, {4000, 3, 384, 1, 3}, {40, 30, 40, 30, 1}};
  for (const auto& c : cases) {
    Photo ph;
    ph.preview(1800, picture(c.w, c.h, c.channels));
    auto a = analysis::analyze(ph.path, ph.cache, 1800, 250, 5);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->width, c.sw);
    EXPECT_EQ(a->height, c.sh);
    EXPECT_EQ(a->pixels, c.sw * c.sh);
    for (auto* h : {&a->red, &a->green, &a->blue}) EXPECT_EQ(sum(*h), a->pixels);
    if (c.channels == 1) {
      EXPECT_EQ(a->red, a->green);
      EXPECT_EQ(a->green, a->blue);
    }
    const std::string k = ph.key(1800);
    const fs::path sample = ph.cache / analysis::sample_name(k);
    const fs::path overlay = ph.cache / analysis::overlay_name(k, 250, 5);
    EXPECT_EQ(a->overlay, overlay.native());
    auto s = imaging::read_image(sample);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->channels, 3u);
    EXPECT_EQ((imaging::Size{s->width, s->height}), (imaging::Size{c.sw, c.sh}));
    // The overlay: PNG, 8-bit RGBA, the sample's size.
    auto o = base::read_file(overlay);
    ASSERT_TRUE(o.has_value());
    ASSERT_GT(o->size(), 26u);
    EXPECT_EQ(o->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(o->data() + 16), c.sw);
    EXPECT_EQ(be32(o->data() + 20), c.sh);
    EXPECT_EQ((*o)[24], 8);  // bits per sample
    EXPECT_EQ((*o)[25], 6);  // RGBA
    // No working file stays behind.
    for (auto& e : fs::directory_iterator(ph.cache)) {
      const auto ext = e.path().extension();
      EXPECT_TRUE(ext == ".jpg" || ext == ".png") << e.path();
    }
  }
}

TEST(AnalysisAnalyze, OverlaysAndSampleReuse) {
  Photo ph;
  ph.preview(400, picture(400, 300));
  const std::string k = ph.key(400);
  const fs::path sample = ph.cache / analysis::sample_name(k);
  auto first = analysis::analyze(ph.path, ph.cache, 400, 250, 5);
  ASSERT_TRUE(first.has_value()) << first.error();
  struct stat before {};
  ASSERT_EQ(::stat(sample.c_str(), &before), 0);

  // Other thresholds: a second overlay beside the first, the same sample.
  auto second = analysis::analyze(ph.path, ph.cache, 400, 240, 5);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->overlay, first->overlay);
  EXPECT_TRUE(fs::exists(first->overlay));
  EXPECT_TRUE(fs::exists(second->overlay));
  EXPECT_GE(second->highlights, first->highlights);
  struct stat after {};
  ASSERT_EQ(::stat(sample.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The same thresholds rewrite the first overlay.
  fs::remove(first->overlay);
  auto third = analysis::analyze(ph.path, ph.cache, 400, 250, 5);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->overlay, first->overlay);
  EXPECT_TRUE(fs::exists(third->overlay));
  EXPECT_EQ(third->red, first->red);

  // The preview trimmed away: the sample still serves.
  fs::remove(ph.cache / k);
  auto fourth = analysis::analyze(ph.path, ph.cache, 400, 250, 5);
  ASSERT_TRUE(fourth.has_value()) << fourth.error();
  EXPECT_EQ(fourth->blue, first->blue);

  // A sample that does not decode is made again from the preview.
  ph.preview(400, picture(400, 300));
  testing_support::write(sample, "\x89PNG\r\n\x1a\n broken");
  auto fifth = analysis::analyze(ph.path, ph.cache, 400, 250, 5);
  ASSERT_TRUE(fifth.has_value()) << fifth.error();
  EXPECT_EQ(fifth->green, first->green);
  EXPECT_TRUE(imaging::read_image(sample).has_value());
}

TEST(AnalysisAnalyze, Failures) {
  Photo ph;
  struct Case {
    std::uint8_t high, low;
    const char* error;
  };
  // Threshold faults come first, even without any preview.
  const Case cases[] = {{10, 10, "INVALID_THRESHOLDS"}, {0, 0, "INVALID_THRESHOLDS"}, {10, 20, "INVALID_THRESHOLDS"},
                        {250, 5, "No such file or directory (os error 2)"}};
  for (const auto& c : cases) {
    auto a = analysis::analyze(ph.path, ph.cache, 1800, c.high, c.low);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), c.error);
  }
  // Once the preview is made, the same request succeeds.
  ph.preview(1800, picture(20, 10));
  EXPECT_TRUE(analysis::analyze(ph.path, ph.cache, 1800, 250, 5).has_value());
  // A size without a preview, and a photo that is gone.
  EXPECT_EQ(analysis::analyze(ph.path, ph.cache, 6000, 250, 5).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(analysis::analyze(ph.dir / "gone.nef", ph.cache, 1800, 250, 5).error(), "No such file or directory (os error 2)");
  // A preview that is not an image: the decoder's text, no sample left.
  Photo bad;
  testing_support::write(bad.cache / bad.key(400), "not a jpeg");
  auto r = analysis::analyze(bad.path, bad.cache, 400, 250, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(bad.cache / analysis::sample_name(bad.key(400))));
}

TEST(AnalysisAnalyze, PoisonedLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: a holder that fails inside poisons the lock for good.
  EXPECT_EXIT(
      {
        try {
          auto guard = analysis::LOCK.lock();
          throw std::runtime_error("failed inside");
        } catch (const std::runtime_error&) {
        }
        Photo ph;
        ph.preview(400, picture(8, 8));
        auto a = analysis::analyze(ph.path, ph.cache, 400, 250, 5);
        auto b = analysis::analyze(ph.path, ph.cache, 400, 200, 5);
        std::exit(!a && a.error() == "poisoned lock: another task failed inside" && !b && b.error() == a.error() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AnalysisCommand, PreviewAnalysis) {
  Harness h;
  TempDir dir;
  const fs::path photo = dir / "a.jpg";
  testing_support::write(photo, "x");
  ASSERT_TRUE(imaging::write_jpeg(h.state().cache / *preview::key(photo, 1800), picture(60, 40)));
  struct Case {
    base::Json args;
    bool ok;
    const char* error;  // a prefix of the rejection
  };
  const std::string p = photo.native();
  const Case cases[] = {
      {{{"path", p}, {"size", 1800}, {"high", 250}, {"low", 5}}, true, ""},
      {{{"path", p}, {"size", 1800}, {"high", 256}, {"low", 5}}, false, "invalid args `high` for command `preview_analysis`"},
      {{{"path", p}, {"size", 1800}, {"high", 250}, {"low", -1}}, false, "invalid args `low` for command `preview_analysis`"},
      {{{"path", p}}, false, "invalid args `size` for command `preview_analysis`"},
      {{{"path", p}, {"size", 1800}, {"high", 10}, {"low", 20}}, false, "INVALID_THRESHOLDS"},
      {{{"path", p}, {"size", 400}, {"high", 250}, {"low", 5}}, false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = h.call("preview_analysis", c.args);
    ASSERT_EQ(r.ok, c.ok) << c.args.dump() << " -> " << r.json;
    auto v = Harness::value(r);
    if (!c.ok) {
      EXPECT_EQ(v.get<std::string>().rfind(c.error, 0), 0u) << v;
      continue;
    }
    std::vector<std::string> keys;
    auto o = base::OJson::parse(r.json);
    for (auto& [k, _] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"red", "green", "blue", "pixels", "highlights", "shadows", "width", "height", "overlay"}));
    EXPECT_EQ(o["red"].size(), 256u);
    EXPECT_EQ(o["pixels"], 2400);
    EXPECT_TRUE(fs::exists(o["overlay"].get<std::string>()));
    EXPECT_EQ(fs::path(o["overlay"].get<std::string>()).parent_path(), h.state().cache);
  }
}

TEST(AnalysisCommand, ThroughTheHeadlessDriver) {
  TempDir t;
  const fs::path photo = t / "a.jpg";
  testing_support::write(photo, "x");
  // The driver's cache folder, with a preview placed as preview generation would.
  const fs::path cache = t / ".cache/com.kavro.sorvin";
  fs::create_directories(cache);
  ASSERT_TRUE(imaging::write_jpeg(cache / *preview::key(photo, 400), picture(90, 60)));
  testing_support::write(t / "in.txt", base::dump(base::Json{{"id", 1}, {"cmd", "preview_analysis"},
                                                             {"args", {{"path", photo.native()}, {"size", 400}, {"high", 250}, {"low", 5}}}}) + "\n");
  const std::string cmd = "cd '" + t.path().native() + "' && HOME='" + t.path().native() + "' XDG_DATA_HOME= XDG_CACHE_HOME= '" +
                          KAVRO_BUILD_DIR + "/kavro-sorvin' --headless < in.txt > out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = base::read_file(t / "out.txt");
  ASSERT_TRUE(out.has_value());
  auto reply = base::Json::parse(out->substr(0, out->find('\n')));
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"]["pixels"], 5400);
  EXPECT_EQ(reply["value"]["red"].size(), 256u);
  const std::string overlay = reply["value"]["overlay"];
  EXPECT_EQ(fs::path(overlay).filename().native(), preview::key(photo, 400)->substr(0, 64) + ".clipping-250-5.png");
  EXPECT_TRUE(fs::exists(overlay));
}
