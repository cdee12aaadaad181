#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "fixtures/dng.hpp"
#include "previews/preview.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "support/raw_photos.hpp"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

// Stand-in for both tools. It records each run as "<tool> <third argument>
// <photo name>" in native/runs and acts out native/<step>.scenario, where the
// step is "extract" or "decode" (tessary's third argument) or "glimmet".
constexpr const char* kFakeTool = R"SH(#!/bin/sh
dir=${0%/*}
case ${0##*/} in
  tessary) step=$3 ;;
  *) step=glimmet ;;
esac
echo "${0##*/} $3 ${1##*/}" >> "$dir/runs"
what=; arg=
read -r what arg < "$dir/$step.scenario"
case $what in
  ok) cat "$dir/$step.info" 2>/dev/null; cp "$dir/$step.image" "$2" ;;
  flood) cat "$dir/$step.info" 2>/dev/null; head -c 200000 /dev/zero | tr '\0' ' '; cp "$dir/$step.image" "$2" ;;
  garbage) echo 'no json here' ;;
  silent) ;;
  badimage) cat "$dir/$step.info" 2>/dev/null; printf 'not an image' > "$2" ;;
  fail) printf '%s' "$arg" >&2; exit 1 ;;
  sleep) exec sleep 1000 ;;
  multibyte) i=0; while [ $i -lt 3000 ]; do printf '\303\251' >&2; i=$((i+1)); done; exit 1 ;;
  block) while [ ! -e "$dir/release.${1##*/}" ]; do sleep 0.01; done
         cat "$dir/$step.info" 2>/dev/null; cp "$dir/$step.image" "$2" ;;
  *) printf 'no scenario for %s' "$step" >&2; exit 1 ;;
esac
)SH";

const std::string kExtractInfo =
    R"({"engine":"LibRaw 0.0-fake","method":"embedded","make":"Kavro","model":"Fake One","decoder":"fake_load_raw",)"
    R"("rawWidth":96,"rawHeight":64,"flip":6,"bits":14})";
const std::string kDecodeInfo =
    R"({"engine":"LibRaw 0.0-fake","method":"decoded-half","make":"Kavro","model":"Fake One","decoder":"fake_load_raw",)"
    R"("rawWidth":96,"rawHeight":64,"flip":0,"bits":14})";

// Polls until `done` holds; false after 20 s (a guard against a hang, not a
// measure of speed).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const fs::path& p, std::int64_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A resources folder with the stand-in tools, a cache folder and photos.
struct Bench {
  ts::TempDir tmp;
  fs::path native = tmp / "res/native";
  fs::path tool = native / "glimmet";
  fs::path cache = tmp / "cache";
  fs::path photos = tmp / "photos";
  fs::path image = tmp / "fixture.jpg";  // 800 x 400, what the tools hand over
  preview::Timeouts timeouts{10, 10, 10};

  Bench() {
    fs::create_directories(native);
    fs::create_directories(cache);
    fs::create_directories(photos);
    for (const char* name : {"glimmet", "tessary"}) {
      ts::write(native / name, kFakeTool);
      fs::permissions(native / name, fs::perms::owner_all);
    }
    ts::write_jpeg(image, ts::solid(800, 400, {200, 120, 40}));
    for (const char* step : {"extract", "glimmet", "decode"}) fs::copy_file(image, native / (std::string(step) + ".image"));
    ts::write(native / "extract.info", kExtractInfo + "\n");
    ts::write(native / "decode.info", kDecodeInfo + "\n");
    script("fail extract failed", "fail glimmet failed", "fail decode failed");
  }

  void script(const std::string& extract, const std::string& glimmet, const std::string& decode) {
    ts::write(native / "extract.scenario", extract + "\n");
    ts::write(native / "glimmet.scenario", glimmet + "\n");
    ts::write(native / "decode.scenario", decode + "\n");
  }
  // Tool runs so far without the photo names: "tessary extract", "glimmet 400".
  std::vector<std::string> steps() const {
    auto out = lines_of(native / "runs");
    for (auto& l : out) l.erase(l.rfind(' '));
    return out;
  }
  void forget_runs() const { fs::remove(native / "runs"); }
  fs::path photo(const std::string& name, const std::string& bytes) const {
    ts::write(photos / name, bytes);
    return photos / name;
  }
  std::expected<fs::path, preview::PreviewError> generate(const fs::path& p, std::uint32_t size = 400) const {
    return preview::generate(p, cache, size, tool, timeouts);
  }
  // Files in the cache whose names begin with "tmp-".
  std::vector<std::string> working_files() const {
    std::vector<std::string> out;
    for (auto& n : names_in(cache))
      if (n.starts_with("tmp-")) out.push_back(n);
    return out;
  }
};

// Signature bytes followed by filler no decoder accepts.
const std::string kTiffBytes = std::string("II*\0", 4) + std::string(60, 'x');
const std::string kJpegBytes = "\xFF\xD8\xFF\xE0" + std::string(60, 'x');
const std::string kPngBytes = "\x89PNG\r\n\x1A\n" + std::string(60, 'x');
const std::string kWebpBytes = std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + std::string(48, 'x');
const std::string kHeicBytes = std::string("\0\0\0\x18" "ftypheic", 12) + std::string(52, 'x');
const std::string kRafBytes = "FUJIFILMCCD-RAW 0201" + std::string(44, 'x');

// JPEGs made from a whole one: with stray bytes before its scan (the
// built-in decoder refuses the damage, the native tool shows the picture)
// and cut short inside its picture data (both refuse it, as they refuse
// kJpegBytes, which ends inside its header).
std::string whole_jpeg() {
  ts::TempDir scratch;
  ts::write_jpeg(scratch / "whole.jpg", ts::corners(256, 256));
  return ts::bytes_of(scratch / "whole.jpg");
}
std::string stray_jpeg() {
  std::string j = whole_jpeg();
  return j.insert(j.find("\xFF\xDA"), "xx");
}
std::string cut_jpeg() {
  const std::string j = whole_jpeg();
  return j.substr(0, j.size() - j.size() / 4);
}

// The built-in decoder's failure for a photo, as the chain meets it.
std::string builtin_error(const fs::path& photo) {
  ts::TempDir scratch;
  preview::Info info;
  auto r = preview::save_image(photo, scratch / "out.jpg", 400, info, false);
  return r ? std::string("(decoded)") : r.error();
}

}  // namespace

// ---- which steps run

TEST(PreviewChain, StepsBySignatureAndRawFlag) {
  Bench b;
  struct Case {
    std::string name, bytes;
    bool extract, builtin, decode;
    bool glimmet = true;  // skipped only after a refusal the same JPEG library makes everywhere
  } cases[] = {
      {"a.dng", kTiffBytes, true, true, true},    // tiff container with a raw extension
      {"a.tif", kTiffBytes, true, true, true},    // tiff container whatever the extension
      {"b.nef", kJpegBytes, true, true, true},    // raw candidate with a jpeg signature
      {"c.cr2", kPngBytes, true, true, true},     // raw candidate with a png signature
      {"d.raf", "unknown bytes", true, false, true},  // raw by extension, unrecognised signature
      {"e.bin", kRafBytes, true, false, true},    // raw by signature alone
      {"f.jpg", stray_jpeg(), false, true, false},        // plain jpeg, damaged
      {"f2.jpg", kJpegBytes, false, true, false, false},  // plain jpeg ending inside its header
      {"f3.jpg", cut_jpeg(), false, true, false, false},  // plain jpeg cut inside its picture data
      {"g.png", kPngBytes, false, true, false},   // plain png
      {"h.webp", kWebpBytes, false, false, false},
      {"i.heic", kHeicBytes, false, false, false},
      {"j.dat", "anything at all", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.forget_runs();
    auto photo = b.photo(c.name, c.bytes);
    std::vector<std::string> texts, steps;
    if (c.extract) texts.push_back("extract failed"), steps.push_back("tessary extract");
    if (c.builtin) texts.push_back(builtin_error(photo));
    if (c.glimmet) texts.push_back("glimmet failed"), steps.push_back("glimmet 400");
    if (c.decode) texts.push_back("decode failed"), steps.push_back("tessary decode");
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? " | " : "") + texts[i];

    auto r = b.generate(photo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (preview::PreviewError{"UNSUPPORTED_OR_CORRUPT", joined}));
    EXPECT_EQ(b.steps(), steps);
    EXPECT_EQ(names_in(b.cache), std::vector<std::string>{});  // working JPEG and payload gone
  }
}

// ---- failure texts, codes, and the failures that end the chain at once

TEST(PreviewChain, FailureTextsAndCodes) {
  Bench b;
  auto dng = b.photo("a.dng", kTiffBytes);
  auto raf = b.photo("b.raf", "unknown bytes");
  auto webp = b.photo("c.webp", kWebpBytes);
  auto jpg = b.photo("d.jpg", stray_jpeg());
  auto header_only = b.photo("e.jpg", kJpegBytes);
  auto cut = b.photo("f.jpg", cut_jpeg());
  const std::string tiff_error = builtin_error(dng), jpeg_error = builtin_error(jpg);
  const std::string header_error = builtin_error(header_only), cut_error = builtin_error(cut);
  const std::string garbage_error = preview::parse_info("no json here\n").error();
  const std::string empty_error = preview::parse_info("").error();
  const std::string missing_image = preview::read_image(b.tmp / "absent.jpg").error();
  // The working JPEG is read as what its name says; the payload by its bytes.
  ts::write(b.tmp / "junk.jpg", "not an image");
  ts::write(b.tmp / "junk.payload", "not an image");
  const std::string junk_image = preview::read_image(b.tmp / "junk.jpg").error();
  preview::Info scratch;
  const std::string junk_save =
      preview::save_image(b.tmp / "junk.payload", b.tmp / "out.jpg", 400, scratch, true).error();
  ASSERT_EQ(tiff_error.find("timeout"), std::string::npos);

  const std::string T = "DECODER_TIMEOUT", U = "UNSUPPORTED_OR_CORRUPT";
  struct Case {
    std::string what;
    fs::path photo;
    std::string extract, glimmet, decode;
    std::string details, code;
    std::vector<std::string> steps;
  } cases[] = {
      {"four texts, the third a time-out", dng, "fail x", "sleep", "fail d",
       "x | " + tiff_error + " | decoder timeout | d", T,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"three texts without the built-in decoder", raf, "fail x", "fail g", "fail d", "x | g | d", U,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"empty texts keep their places", raf, "fail", "fail g", "fail", " | g | ", U,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"both tessary runs out of time", raf, "sleep", "fail g", "sleep", "decoder timeout | g | decoder timeout", T,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"corrupt jpeg, then glimmet's text", jpg, "", "fail cannot read", "", jpeg_error + " | cannot read", U,
       {"glimmet 400"}},
      {"jpeg ending before its picture data: no tool asked", header_only, "", "fail cannot read", "", header_error, U,
       {}},
      {"jpeg cut short: no tool asked", cut, "", "fail cannot read", "", cut_error, U, {}},
      {"a tool's own text mentioning timeout", webp, "", "fail network timeout here", "", "network timeout here", T,
       {"glimmet 400"}},
      {"the match is case-sensitive", webp, "", "fail Timeout", "", "Timeout", U, {"glimmet 400"}},
      {"multibyte error output cut at 2000 characters", webp, "", "multibyte", "", repeat("\xC3\xA9", 2000), U,
       {"glimmet 400"}},
      {"extract prints garbage: that text alone", dng, "garbage", "fail g", "fail d", garbage_error, U,
       {"tessary extract"}},
      {"extract prints nothing: that text alone", dng, "silent", "fail g", "fail d", empty_error, U,
       {"tessary extract"}},
      {"unreadable payload of extract is collected", raf, "badimage", "fail g", "fail d", junk_save + " | g | d", U,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"glimmet succeeds without an image", raf, "fail x", "silent", "fail d", missing_image, U,
       {"tessary extract", "glimmet 400"}},
      {"glimmet succeeds with an unreadable image", dng, "fail x", "badimage", "fail d", junk_image, U,
       {"tessary extract", "glimmet 400"}},
      {"decode prints garbage: that text alone", raf, "fail x", "fail g", "garbage", garbage_error, U,
       {"tessary extract", "glimmet 400", "tessary decode"}},
      {"unreadable payload of decode: that text alone", raf, "fail x", "fail g", "badimage", junk_save, U,
       {"tessary extract", "glimmet 400", "tessary decode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.forget_runs();
    b.script(c.extract, c.glimmet, c.decode);
    auto limit = [](const std::string& scenario) -> std::uint64_t { return scenario == "sleep" ? 1 : 10; };
    b.timeouts = {limit(c.extract), limit(c.glimmet), limit(c.decode)};
    auto r = b.generate(c.photo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().details, c.details);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(b.steps(), c.steps);
    EXPECT_EQ(names_in(b.cache), std::vector<std::string>{});
  }
}

TEST(PreviewChain, ErrorCodeFromText) {
  struct Case {
    std::string text, code;
  } cases[] = {{"decoder timeout", "DECODER_TIMEOUT"},
               {"xtimeouty", "DECODER_TIMEOUT"},
               {"Timeout", "UNSUPPORTED_OR_CORRUPT"},
               {"time out", "UNSUPPORTED_OR_CORRUPT"},
               {"", "UNSUPPORTED_OR_CORRUPT"}};
  for (const auto& c : cases) {
    auto e = preview::PreviewError::from_text(c.text);
    EXPECT_EQ(e, (preview::PreviewError{c.code, c.text}));
  }
  EXPECT_EQ(base::dump(preview::to_json(preview::PreviewError{"SOURCE_UNAVAILABLE", "bad \xFF"})),
            "{\"code\":\"SOURCE_UNAVAILABLE\",\"details\":\"bad \xEF\xBF\xBD\"}");
}

// ---- successful steps and what they publish

TEST(PreviewChain, SuccessfulStepsPublishTheirInfo) {
  Bench b;
  auto dng = b.photo("a.dng", kTiffBytes);
  auto raf = b.photo("b.raf", "unknown bytes");
  auto webp = b.photo("c.webp", kWebpBytes);
  auto jpg = b.photos / "d.jpg";
  ts::write_jpeg(jpg, ts::solid(800, 400, {10, 20, 30}), {.exif = ts::Exif{.orientation = 6}});

  auto from_tool = [](const std::string& line, std::uint32_t w, std::uint32_t h) {
    auto i = *preview::parse_info(line);
    i.width = w, i.height = h;
    return i;
  };
  auto made = [](const char* engine, const char* method, std::uint32_t w, std::uint32_t h) {
    preview::Info i;
    i.engine = engine, i.method = method, i.width = w, i.height = h;
    return i;
  };
  struct Case {
    std::string what;
    fs::path photo;
    std::string extract, glimmet, decode;
    preview::Info info;
    std::vector<std::string> steps;
  } cases[] = {
      // The tool's flip 6 turns the 800 x 400 payload upright.
      {"embedded preview", dng, "ok", "fail g", "fail d", from_tool(kExtractInfo, 200, 400), {"tessary extract"}},
      {"embedded preview after 200 KB of output", dng, "flood", "fail g", "fail d", from_tool(kExtractInfo, 200, 400),
       {"tessary extract"}},
      {"built-in decoder, the file's own orientation", jpg, "fail x", "fail g", "fail d",
       made(preview::kBuiltinEngine, "raster", 200, 400), {}},
      // glimmet is trusted with the size: its 800 x 400 stays.
      {"native tool", webp, "fail x", "ok", "fail d", made(preview::kNativeEngine, "system-preview", 800, 400),
       {"glimmet 400"}},
      {"native tool after 200 KB of output", webp, "fail x", "flood", "fail d",
       made(preview::kNativeEngine, "system-preview", 800, 400), {"glimmet 400"}},
      {"native tool after the raw steps failed", dng, "fail x", "ok", "fail d",
       made(preview::kNativeEngine, "system-preview", 800, 400), {"tessary extract", "glimmet 400"}},
      {"full decode", raf, "fail x", "fail g", "ok", from_tool(kDecodeInfo, 400, 200),
       {"tessary extract", "glimmet 400", "tessary decode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(b.cache);
    fs::create_directories(b.cache);
    b.forget_runs();
    b.script(c.extract, c.glimmet, c.decode);
    auto r = b.generate(c.photo);
    ASSERT_TRUE(r) << r.error().details;
    EXPECT_EQ(*r, b.cache / *preview::key(c.photo, 400));
    EXPECT_EQ(b.steps(), c.steps);
    auto stored = preview::info(c.photo, b.cache, 400);
    ASSERT_TRUE(stored) << stored.error();
    auto expected = c.info;
    expected.elapsed_ms = stored->elapsed_ms;
    EXPECT_EQ(*stored, expected);
    auto jpeg = preview::read_image(*r);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(c.info.width, c.info.height));
    EXPECT_EQ(b.working_files(), std::vector<std::string>{});  // payload and working files gone
    EXPECT_EQ(names_in(b.cache).size(), 2u);
  }
}

// Old raws carry only a thumbnail: the raw decode makes the larger preview,
// and the thumbnail stays when the decode fails or gives no more.
TEST(PreviewChain, TinyEmbeddedPreviewGoesOnToTheRawDecode) {
  Bench b;
  auto dng = b.photo("old.dng", kTiffBytes);
  auto with = [](const std::string& line, std::uint32_t w, std::uint32_t h) {
    auto i = *preview::parse_info(line);
    i.width = w, i.height = h;
    return i;
  };
  struct Case {
    std::string what;
    std::pair<int, int> embedded, decoded;  // the tools' images
    std::string decode;
    preview::Info info;
    std::vector<std::string> steps;
  } cases[] = {
      {"decode gives more", {96, 64}, {800, 400}, "ok", with(kDecodeInfo, 400, 200), {"tessary extract", "tessary decode"}},
      {"decode fails", {96, 64}, {800, 400}, "fail d", with(kExtractInfo, 64, 96), {"tessary extract", "tessary decode"}},
      {"decode gives no more", {96, 64}, {80, 40}, "ok", with(kExtractInfo, 64, 96), {"tessary extract", "tessary decode"}},
      {"half the size is enough", {200, 100}, {800, 400}, "ok", with(kExtractInfo, 100, 200), {"tessary extract"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(b.cache);
    fs::create_directories(b.cache);
    b.forget_runs();
    ts::write_jpeg(b.native / "extract.image", ts::solid(c.embedded.first, c.embedded.second, {1, 2, 3}));
    ts::write_jpeg(b.native / "decode.image", ts::solid(c.decoded.first, c.decoded.second, {1, 2, 3}));
    b.script("ok", "ok", c.decode);
    auto r = b.generate(dng);
    ASSERT_TRUE(r) << r.error().details;
    EXPECT_EQ(b.steps(), c.steps);
    auto stored = preview::info(dng, b.cache, 400);
    ASSERT_TRUE(stored) << stored.error();
    auto expected = c.info;
    expected.elapsed_ms = stored->elapsed_ms;
    EXPECT_EQ(*stored, expected);
    auto jpeg = preview::read_image(*r);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(c.info.width, c.info.height));
    EXPECT_EQ(b.working_files(), std::vector<std::string>{});
  }
}

TEST(PreviewChain, SizesReachGlimmetAndBoundThePreview) {
  Bench b;
  auto jpg = b.photos / "big.jpg";
  ts::write_jpeg(jpg, ts::solid(2400, 1200, {90, 90, 90}));
  auto webp = b.photo("c.webp", kWebpBytes);
  b.script("fail x", "ok", "fail d");
  for (std::uint32_t size : {400u, 1800u, 6000u}) {
    SCOPED_TRACE(size);
    b.forget_runs();
    auto r = b.generate(jpg, size);
    ASSERT_TRUE(r) << r.error().details;
    auto info = *preview::info(jpg, b.cache, size);
    EXPECT_EQ(std::max(info.width, info.height), std::min(size, 2400u));
    ASSERT_TRUE(b.generate(webp, size));
    EXPECT_EQ(b.steps(), std::vector<std::string>{"glimmet " + std::to_string(size)});
  }
}

// ---- the cache

TEST(PreviewChain, CacheHitsMissesAndNewKeys) {
  Bench b;
  b.script("fail x", "ok", "fail d");
  auto webp = b.photo("c.webp", kWebpBytes);
  auto first = b.generate(webp);
  ASSERT_TRUE(first) << first.error().details;
  auto description = fs::path(*first).replace_extension(".json");
  auto runs = [&] { return b.steps().size(); };
  EXPECT_EQ(runs(), 1u);

  // A hit starts no tool and returns the same path.
  ASSERT_TRUE(b.generate(webp));
  EXPECT_EQ(*b.generate(webp), *first);
  EXPECT_EQ(runs(), 1u);

  // A lone JPEG counts as absent.
  fs::remove(description);
  EXPECT_EQ(*b.generate(webp), *first);
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(fs::exists(description));

  // An empty file left by a crash counts as absent too.
  fs::resize_file(description, 0);
  EXPECT_EQ(*b.generate(webp), *first);
  EXPECT_EQ(runs(), 3u);
  fs::resize_file(*first, 0);
  EXPECT_EQ(*b.generate(webp), *first);
  EXPECT_EQ(runs(), 4u);
  EXPECT_GT(fs::file_size(*first), 0u);

  // A changed photo gets a new key; the old pair stays until trimmed.
  set_mtime(webp, 1'000'000'000);
  auto second = b.generate(webp);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(runs(), 5u);
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_EQ(names_in(b.cache).size(), 4u);
}

TEST(PreviewChain, RequestsThatFailBeforeTheChain) {
  Bench b;
  b.script("ok", "ok", "ok");
  auto webp = b.photo("c.webp", kWebpBytes);
  for (std::uint32_t size : {0u, 401u, 500u, 1799u, 6001u}) {
    SCOPED_TRACE(size);
    auto before = preview::SEQ.load();
    auto r = b.generate(webp, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (preview::PreviewError{"INVALID_SIZE", ""}));
    EXPECT_EQ(preview::SEQ.load(), before);  // no running number spent
  }

  auto before = preview::SEQ.load();
  auto missing = b.generate(b.photos / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (preview::PreviewError{"SOURCE_UNAVAILABLE", base::os_error(ENOENT)}));
  EXPECT_EQ(preview::SEQ.load(), before);

  // A folder has facts for the key but no signature: the number is spent.
  fs::create_directories(b.photos / "folder.jpg");
  auto folder = b.generate(b.photos / "folder.jpg");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (preview::PreviewError{"SOURCE_UNAVAILABLE", base::os_error(EISDIR)}));
  EXPECT_EQ(preview::SEQ.load(), before + 1);

  EXPECT_EQ(b.steps(), std::vector<std::string>{});
  EXPECT_EQ(names_in(b.cache), std::vector<std::string>{});
}

TEST(PreviewChain, PublishingFailureLeavesTheWorkingFiles) {
  Bench b;
  b.script("ok", "fail g", "fail d");
  auto dng = b.photo("a.dng", kTiffBytes);
  // A folder where the final JPEG belongs: the rename fails.
  auto final_jpeg = b.cache / *preview::key(dng, 400);
  fs::create_directories(final_jpeg / "inside");
  auto n = preview::SEQ.load();
  auto r = b.generate(dng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (preview::PreviewError{"UNSUPPORTED_OR_CORRUPT", base::os_error(EISDIR)}));
  auto stem = "tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  EXPECT_EQ(b.working_files(), (std::vector<std::string>{stem + ".jpg", stem + ".json"}));
}

TEST(PreviewChain, EveryThirtySecondSuccessfulMissTrims) {
  Bench b;
  auto webp = b.photo("c.webp", kWebpBytes);
  struct Case {
    std::uint64_t n;
    bool succeeds, trims;
  } cases[] = {{0, true, true}, {32, true, true}, {33, true, false}, {63, true, false}, {64, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    fs::remove_all(b.cache);
    fs::create_directories(b.cache);
    auto old = b.cache / "old.bin";  // 1 GiB, sparse, oldest
    ts::write(old, "");
    fs::resize_file(old, preview::kCacheLimit);
    set_mtime(old, 1000);
    b.script("fail x", c.succeeds ? "ok" : "fail g", "fail d");
    preview::SEQ.store(c.n);
    EXPECT_EQ(b.generate(webp).has_value(), c.succeeds);
    EXPECT_EQ(preview::SEQ.load(), c.n + 1);
    EXPECT_EQ(fs::exists(old), !c.trims);
  }
}

// ---- concurrency

// Four photos whose reading blocks until the test releases each, and the
// state of an application whose preview tool is the blocking script.
std::vector<fs::path> blocking_four(Bench& b, app::AppState& state) {
  b.script("fail x", "block", "fail d");
  state.cache = b.cache;
  state.preview_tool = b.tool;
  state.diagnostics_log = b.tmp / "diagnostics.log";
  std::vector<fs::path> photos;
  for (int i = 0; i < 4; ++i) photos.push_back(b.photo("p" + std::to_string(i) + ".webp", kWebpBytes));
  return photos;
}

// Lets the first of the running photos finish; returns its name.
std::string release_first(const Bench& b) {
  auto running = lines_of(b.native / "runs");
  std::string first_photo = running[0].substr(running[0].rfind(' ') + 1);
  ts::write(b.native / ("release." + first_photo), "");
  return first_photo;
}

TEST(PreviewChain, AFourthThumbnailWaitsForASlot) {
  Bench b;
  app::AppState state;
  const auto photos = blocking_four(b, state);
  std::vector<std::expected<fs::path, preview::PreviewError>> results(4);
  std::vector<std::thread> threads;
  auto start = [&](int i) { threads.emplace_back([&, i] { results[i] = preview::thumbnail(state, photos[i], 400); }); };
  for (int i = 0; i < 3; ++i) start(i);
  ASSERT_TRUE(eventually([&] { return b.steps().size() == 3; }));
  start(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.steps().size(), 3u);  // the fourth has not started a tool
  {
    std::lock_guard lk(state.preview_limiter.mutex);
    EXPECT_EQ(state.preview_limiter.count, 3u);
  }
  // Finishing one of the running three lets the fourth in.
  const std::string first_photo = release_first(b);
  ASSERT_TRUE(eventually([&] { return b.steps().size() == 4; }));
  for (int i = 0; i < 4; ++i) ts::write(b.native / ("release.p" + std::to_string(i) + ".webp"), "");
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().details;
  EXPECT_EQ(state.preview_limiter.count, 0u);
  EXPECT_FALSE(fs::exists(state.diagnostics_log));
}

// A thumbnail that finds every slot taken waits without a thread: the call
// returns at once, and the thread that frees a slot makes it.
TEST(PreviewChain, AWaitingThumbnailHoldsNoThread) {
  Bench b;
  app::AppState state;
  const auto photos = blocking_four(b, state);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ran_on(4);
  std::atomic<int> done{0};
  auto start = [&](int i) {
    preview::thumbnail_async(state, photos[i], 400, [&, i](auto r, std::exception_ptr fault) {
      EXPECT_TRUE(r && !fault);
      ran_on[i] = std::this_thread::get_id();
      ++done;
    });
  };
  for (int i = 0; i < 3; ++i) threads.emplace_back(start, i);
  ASSERT_TRUE(eventually([&] { return b.steps().size() == 3; }));
  start(3);  // returns although no slot is free
  EXPECT_EQ(b.steps().size(), 3u);
  {
    std::lock_guard lk(state.preview_limiter.mutex);
    EXPECT_EQ(state.preview_limiter.waiting.size(), 1u);
  }
  const std::string first_photo = release_first(b);
  ASSERT_TRUE(eventually([&] { return b.steps().size() == 4; }));
  for (int i = 0; i < 4; ++i) ts::write(b.native / ("release.p" + std::to_string(i) + ".webp"), "");
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 4);
  int freed = first_photo[1] - '0';
  EXPECT_EQ(ran_on[3], ran_on[freed]);  // made by the thread that freed the slot
  EXPECT_EQ(state.preview_limiter.count, 0u);
}

TEST(PreviewChain, FullDecodesRunOneAtATime) {
  Bench b;
  b.script("fail x", "fail g", "block");
  b.timeouts = {30, 30, 30};
  auto p0 = b.photo("r0.raf", "unknown bytes"), p1 = b.photo("r1.raf", "unknown bytes");
  std::expected<fs::path, preview::PreviewError> r0, r1;
  std::thread t0([&] { r0 = b.generate(p0); }), t1([&] { r1 = b.generate(p1); });
  auto decodes = [&] {
    auto s = b.steps();
    return std::count(s.begin(), s.end(), "tessary decode");
  };
  ASSERT_TRUE(eventually([&] { return decodes() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(decodes(), 1);
  auto runs = lines_of(b.native / "runs");
  auto first = std::find_if(runs.begin(), runs.end(), [](auto& l) { return l.starts_with("tessary decode"); });
  std::string name = first->substr(first->rfind(' ') + 1);
  ts::write(b.native / ("release." + name), "");
  ASSERT_TRUE(eventually([&] { return decodes() == 2; }));
  ts::write(b.native / "release.r0.raf", "");
  ts::write(b.native / "release.r1.raf", "");
  t0.join();
  t1.join();
  EXPECT_TRUE(r0) << r0.error().details;
  EXPECT_TRUE(r1) << r1.error().details;
}

// ---- trimming

TEST(PreviewTrim, OldestFirstAndWhatStays) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct File {
    std::string name;
    std::uint64_t size;
    std::int64_t mtime;
    char kind = 'f';  // f file, d folder, l symbolic link to a large old file outside
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    std::uint64_t limit;
    std::vector<std::string> survivors;
  } cases[] = {
      {"down to the limit", {{"a.jpg", 400, 100}, {"b.jpg", 300, 200}, {"c.json", 300, 300}}, 700, {"b.jpg", "c.json"}},
      {"a total equal to the limit fits", {{"a.jpg", 400, 100}, {"b.jpg", 300, 200}, {"c.json", 300, 300}}, 300,
       {"c.json"}},
      {"a limit above the total", {{"a.jpg", 400, 100}, {"b.jpg", 300, 200}}, 1000, {"a.jpg", "b.jpg"}},
      {"working files, folders and links stay",
       {{"tmp-1-2.jpg", 5000, 1}, {"tmp-1-2.payload", 5000, 1}, {"sub", 0, 1, 'd'}, {"link", 0, 1, 'l'},
        {"a.jpg", 400, 100}, {"b.jpg", 300, 200}},
       0,
       {"link", "sub", "tmp-1-2.jpg", "tmp-1-2.payload"}},
      {"a name that is not UTF-8 stays", {{"\xFF.jpg", 400, 1}, {"b.jpg", 300, 200}}, 0, {"\xFF.jpg"}},
      {"1.5 GiB down to 1 GiB",
       {{"x.jpg", 512 * MiB, 10}, {"y.jpg", 512 * MiB, 20}, {"z.jpg", 512 * MiB, 30}, {"tmp-9-9.jpg", 900 * MiB, 1}},
       preview::kCacheLimit,
       {"tmp-9-9.jpg", "y.jpg", "z.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir tmp;
    auto folder = tmp / "cache";
    fs::create_directories(folder);
    ts::write(tmp / "outside.bin", "");
    fs::resize_file(tmp / "outside.bin", 2 * preview::kCacheLimit);
    for (const auto& f : c.files) {
      auto p = folder / f.name;
      if (f.kind == 'd') {
        fs::create_directory(p);
        ts::write(p / "inner.jpg", std::string(100, 'i'));
        set_mtime(p / "inner.jpg", 1);
      } else if (f.kind == 'l') {
        fs::create_symlink(tmp / "outside.bin", p);
      } else {
        ts::write(p, "");
        fs::resize_file(p, f.size);
      }
      set_mtime(p, f.mtime);
    }
    preview::trim(folder, c.limit);
    auto survivors = names_in(folder);
    EXPECT_EQ(survivors, c.survivors);
    EXPECT_TRUE(fs::exists(tmp / "outside.bin"));
  }
}

TEST(PreviewTrim, EqualTimesGoInListingOrder) {
  ts::TempDir tmp;
  for (int i = 0; i < 6; ++i) {
    auto p = tmp / ("f" + std::to_string(i) + ".jpg");
    ts::write(p, std::string(100, 'x'));
    set_mtime(p, 5000);
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(tmp.path())) listed.push_back(e.path().filename().string());
  preview::trim(tmp.path(), 250);
  std::vector<std::string> expected(listed.begin() + 4, listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tmp.path()), expected);

  preview::trim(tmp / "missing", 0);  // nothing to list: nothing happens
}

// ---- the diagnostics log

TEST(PreviewLog, LineFormat) {
  ts::TempDir tmp;
  auto log = tmp / "diagnostics.log";
  // The log reads the system clock; std::time reads a coarser one that can
  // still show the previous second, so bracket with the log's own clock.
  const auto now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::int64_t before = now_seconds();
  preview::log(log, "decoder timeout");
  preview::log(log, "");
  preview::log(log, "two\nlines \xC3\xA9");
  std::int64_t after = now_seconds();
  std::string text = ts::bytes_of(log);
  std::regex line(R"(SystemTime \{ tv_sec: ([1-9][0-9]*), tv_nsec: (0|[1-9][0-9]{0,8}) \}: )");
  std::vector<std::string> texts;
  std::vector<std::int64_t> secs;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    secs.push_back(std::stoll((*it)[1]));
    auto from = static_cast<std::size_t>(it->position() + it->length());
    auto next = std::next(it);
    auto to = next == end ? text.size() : static_cast<std::size_t>(next->position());
    texts.push_back(text.substr(from, to - from));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"decoder timeout\n", "\n", "two\nlines \xC3\xA9\n"}));
  for (auto s : secs) EXPECT_TRUE(s >= before && s <= after) << s;
  EXPECT_TRUE(text.starts_with("SystemTime { tv_sec: "));

  preview::log(tmp / "no/such/folder/diagnostics.log", "lost");  // never fails
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

TEST(PreviewLog, RotationPastOneMillionBytes) {
  struct Case {
    std::uint64_t size;
    bool rotates;
  } cases[] = {{999'999, false}, {1'000'000, false}, {1'000'001, true}, {1'500'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ts::TempDir tmp;
    auto log = tmp / "diagnostics.log", previous = tmp / "diagnostics.previous.log";
    ts::write(previous, "older\n");
    std::string old(c.size, 'o');
    ts::write(log, old);
    preview::log(log, "next");
    std::string now = ts::bytes_of(log);
    if (c.rotates) {
      EXPECT_EQ(ts::bytes_of(previous), old);
      EXPECT_TRUE(now.starts_with("SystemTime { ")) << now.substr(0, 40);
      EXPECT_TRUE(now.ends_with(" }: next\n"));
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
    } else {
      EXPECT_EQ(ts::bytes_of(previous), "older\n");
      EXPECT_EQ(now.substr(0, c.size), old);
      EXPECT_TRUE(now.substr(c.size).starts_with("SystemTime { "));
      EXPECT_TRUE(now.ends_with(" }: next\n"));
    }
  }
}

// ---- the commands

TEST(PreviewCommands, ThumbnailAndPreviewInfo) {
  Bench b;
  b.script("fail x", "ok", "fail d");
  ts::Harness h(b.tmp / "res");
  ASSERT_EQ(h.state().preview_tool, b.tool);
  auto webp = b.photo("c.webp", kWebpBytes).string();
  auto log = h.data() / "diagnostics.log";

  // An unsupported size rejects with the error object, and logs an empty text.
  auto bad = h.call("thumbnail", {{"path", webp}, {"size", 500}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"code":"INVALID_SIZE","details":""})");
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" }: ")) << lines[0];

  // An argument of the wrong type is the host's text, not an object.
  auto text_size = h.call("thumbnail", {{"path", webp}, {"size", "400"}});
  EXPECT_FALSE(text_size.ok);
  EXPECT_TRUE(ts::Harness::value(text_size).is_string());

  auto missing = h.call("thumbnail", {{"path", (b.photos / "gone.webp").string()}, {"size", 400}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, base::dump(preview::to_json(preview::PreviewError{"SOURCE_UNAVAILABLE", base::os_error(ENOENT)})));
  lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" }: " + base::os_error(ENOENT))) << lines[1];

  auto never = h.call("preview_info", {{"path", webp}, {"size", 400}});
  EXPECT_FALSE(never.ok);
  EXPECT_EQ(ts::Harness::value(never), base::os_error(ENOENT));

  auto made = h.call("thumbnail", {{"path", webp}, {"size", 400}});
  ASSERT_TRUE(made.ok) << made.json;
  fs::path jpeg = ts::Harness::value(made).get<std::string>();
  EXPECT_EQ(jpeg, h.cache() / *preview::key(webp, 400));
  EXPECT_TRUE(fs::exists(jpeg));
  // Again: the same path, no tool run.
  EXPECT_EQ(h.call("thumbnail", {{"path", webp}, {"size", 400}}).json, made.json);
  EXPECT_EQ(b.steps().size(), 1u);

  auto described = h.call("preview_info", {{"path", webp}, {"size", 400}});
  ASSERT_TRUE(described.ok) << described.json;
  EXPECT_EQ(described.json, ts::bytes_of(fs::path(jpeg).replace_extension(".json")));
  auto v = ts::Harness::value(described);
  EXPECT_EQ(v["method"], "system-preview");
  EXPECT_EQ(v["engine"], preview::kNativeEngine);
  EXPECT_EQ(v["width"], 800);
  EXPECT_EQ(lines_of(log).size(), 2u);
}

// ---- the real tools

// The preview of `photo` made by the built tools: from LibRaw, by `method`,
// of a camera by `make`, no larger than asked.
void through_the_built_tools(const fs::path& photo, const std::string& make, const std::string& method) {
  fs::path tool = fs::path(KAVRO_BUILD_DIR) / "native/glimmet";
  if (!fs::exists(tool) || !fs::exists(tool.parent_path() / "tessary")) GTEST_SKIP() << "tools not built";
  ts::TempDir tmp;
  fs::create_directories(tmp / "cache");
  auto r = preview::generate(photo, tmp / "cache", 400, tool);
  ASSERT_TRUE(r) << r.error().details;
  auto info = preview::info(photo, tmp / "cache", 400);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->engine.starts_with("LibRaw ")) << info->engine;
  EXPECT_EQ(info->method, method);
  EXPECT_TRUE(info->make.starts_with(make)) << info->make;
  auto jpeg = preview::read_image(*r);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(info->width, info->height));
  EXPECT_GT(info->width, 0u);
  EXPECT_LE(std::max(info->width, info->height), 400u);
}

TEST(PreviewChainReal, DngThroughTheBuiltTools) {
  ts::TempDir tmp;
  auto dng = tmp / "fixture.dng";
  fixtures::write_dng(*fixtures::dng_variant("jpeg"), dng);
  through_the_built_tools(dng, "Kavro", "embedded");
}

TEST(PreviewChainReal, NefThroughTheBuiltTools) {
  RAW_FOLDER_OR_SKIP(raw);
  // The D1 embeds a thumbnail only: the raw decode makes the preview.
  through_the_built_tools(raw / "nikon_d1.nef", "Nikon", "decoded-half");
}

// The real raw tool is confined: a run that makes a forbidden call is killed
// by the filter, and the chain goes on to its next step.
TEST(PreviewChainReal, ToolKilledByTheFilterFallsBack) {
  fs::path real = fs::path(KAVRO_BUILD_DIR) / "tessary";
  if (!fs::exists(real)) GTEST_SKIP() << "tools not built";
  Bench b;
  fs::remove(b.native / "tessary");
  fs::create_symlink(real, b.native / "tessary");
  b.script("", "ok", "fail decode failed");
  auto dng = b.photos / "fixture.dng";
  fixtures::write_dng(*fixtures::dng_variant("jpeg"), dng);
  auto method = [&](std::uint32_t size) -> std::string {
    auto made = b.generate(dng, size);
    if (!made) return "failed: " + made.error().details;
    auto info = preview::info(dng, b.cache, size);
    return info ? info->method : "no info";
  };
  ::setenv("KAVRO_TEST_FORBIDDEN_CALL", "socket", 1);
  std::string killed = method(400);
  ::unsetenv("KAVRO_TEST_FORBIDDEN_CALL");
  EXPECT_NE(killed, "embedded");
  EXPECT_FALSE(killed.starts_with("failed")) << killed;
  EXPECT_EQ(method(1800), "embedded");
}

// A photo whose full decode ran out of time goes after the requests for
// other photos: its next request waits until the one decoding has left, and
// a decode that finishes in time clears the mark.
TEST(PreviewChain, APhotoThatTimedOutLetsOthersDecodeFirst) {
  preview::DecodeTurns turns;
  EXPECT_FALSE(turns.enter("/slow.dng"));
  turns.leave("/slow.dng", false, true);  // ran out of time

  EXPECT_FALSE(turns.enter("/other.nef"));  // decoding now
  std::mutex m;
  std::vector<std::string> order;
  std::thread slow([&] {
    const bool late = turns.enter("/slow.dng");
    {
      std::lock_guard lk(m);
      order.push_back(late ? "slow (late)" : "slow");
    }
    turns.leave("/slow.dng", late, false);  // in time now
  });
  {
    std::lock_guard lk(m);
    order.push_back("other leaves");
  }
  turns.leave("/other.nef", false, false);
  slow.join();
  EXPECT_EQ(order, (std::vector<std::string>{"other leaves", "slow (late)"}));
  EXPECT_FALSE(turns.enter("/slow.dng"));  // the mark is gone
  turns.leave("/slow.dng", false, false);

  // A late photo that finds nobody in line decodes, but is told to stop as
  // soon as a request for another photo arrives: it never holds the decode
  // while others wait.
  EXPECT_FALSE(turns.enter("/slow.dng"));
  turns.leave("/slow.dng", false, true);  // ran out of time again
  ASSERT_TRUE(turns.enter("/slow.dng"));
  EXPECT_FALSE(turns.stop_late().load());
  EXPECT_FALSE(turns.enter("/other.nef"));
  EXPECT_TRUE(turns.stop_late().load());
  turns.leave("/slow.dng", true, true);
  turns.leave("/other.nef", false, false);
}

// Photos are told apart by the file, however the path is spelt.
TEST(PreviewChain, DecodeTurnsKnowAFileByItsIdentity) {
  ts::TempDir dir;
  ts::write(dir / "x.dng", "raw");
  std::filesystem::create_symlink(dir / "x.dng", dir / "link.dng");
  const auto id = preview::DecodeTurns::identity(dir / "x.dng");
  EXPECT_EQ(preview::DecodeTurns::identity(dir.path().native() + "//x.dng"), id);
  EXPECT_EQ(preview::DecodeTurns::identity(dir / "." / "x.dng"), id);
  EXPECT_EQ(preview::DecodeTurns::identity(dir / "link.dng"), id);
  EXPECT_NE(preview::DecodeTurns::identity(dir / "missing.dng"), id);
}

// A camera JPEG whose picture data is whole but that ends without its end
// marker is answered by the built-in decoder at once, the native tool never
// started; one cut short inside its picture data is refused as before.
TEST(PreviewChain, JpegWithoutItsEndMarkerIsShownInProcess) {
  Bench b;
  const auto picture = ts::corner_blocks(1920, 1080);
  ts::write_jpeg(b.tmp / "plain.jpg", picture);
  ts::write_jpeg(b.tmp / "restarts.jpg", picture, {.restart_rows = 1});
  ts::write_jpeg(b.tmp / "full-chroma.jpg", picture, {.luma_h = 1, .luma_v = 1});
  auto without_end = [&](const char* name, std::uintmax_t cut) {
    const auto whole = b.tmp / name;
    const auto size = fs::file_size(whole);
    ts::truncate_copy(whole, b.photos / name, cut ? size * cut / 100 : size - 2);
    return b.photos / name;
  };
  struct Case {
    const char* name;
    std::uintmax_t cut;  // percent of the file kept; 0: all but the end marker
    bool shown;
  } cases[] = {
      {"plain.jpg", 0, true},
      {"restarts.jpg", 0, true},
      {"full-chroma.jpg", 0, true},
      {"plain.jpg", 60, false},
      {"restarts.jpg", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cut));
    b.forget_runs();
    fs::remove_all(b.cache);
    fs::create_directories(b.cache);
    auto photo = without_end(c.name, c.cut);
    auto r = b.generate(photo, 1800);
    if (!c.shown) {
      // Cut inside its picture data: refused at once, as the image tool
      // would refuse it too.
      ASSERT_FALSE(r);
      EXPECT_TRUE(b.steps().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().details;
    EXPECT_TRUE(b.steps().empty());
    auto info = preview::info(photo, b.cache, 1800);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->engine, preview::kBuiltinEngine);
    EXPECT_EQ(info->width, 1800u);
    // The same picture as from the whole file.
    auto shown = imaging::read_image(*r);
    ASSERT_TRUE(shown);
    imaging::Turn turn;
    auto from_whole = imaging::decode_preview(b.tmp / c.name, 1800, turn);
    ASSERT_TRUE(from_whole);
    auto px = ts::pixel(imaging::to_rgb8(std::move(*shown)), 1790, 1000);
    auto want = ts::pixel(*from_whole, 1790, 1000);
    EXPECT_NEAR(px.r, want.r, 12);
    EXPECT_NEAR(px.g, want.g, 12);
    EXPECT_NEAR(px.b, want.b, 12);
  }
}

// Work for an answer nobody waits for any more stops: before it starts,
// inside a tool (killed), and inside the built-in decoder; none is cached.
TEST(PreviewChain, WorkNobodyWaitsForStops) {
  Bench b;
  auto webp = b.photo("a.webp", kWebpBytes);
  auto jpg = b.photos / "b.jpg";
  ts::write_jpeg(jpg, ts::corner_blocks(640, 480));
  const std::string stopped = imaging::kStoppedText;

  std::atomic<bool> gone{true};
  for (const auto& photo : {webp, jpg}) {
    b.forget_runs();
    auto r = preview::generate(photo, b.cache, 400, b.tool, b.timeouts, &gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().details, stopped);
    EXPECT_TRUE(b.steps().empty());
  }
  // The in-process decoder looks at the flag itself.
  imaging::Turn turn;
  turn.stop = &gone;
  auto decoded = imaging::decode_preview(jpg, 400, turn);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), stopped);

  // A tool that would wait for ever is ended once the answer is not wanted.
  gone = false;
  b.script("fail x", "block", "fail d");
  std::expected<fs::path, preview::PreviewError> r;
  std::thread request([&] { r = preview::generate(webp, b.cache, 400, b.tool, b.timeouts, &gone); });
  EXPECT_TRUE(eventually([&] { return b.steps() == std::vector<std::string>{"glimmet 400"}; }));
  gone = true;
  request.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().details, stopped);
  EXPECT_EQ(names_in(b.cache), std::vector<std::string>{});
}
