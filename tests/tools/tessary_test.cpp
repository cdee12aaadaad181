// tessary, the raw preview tool: the program run as a child process on
// generated DNG files and on real camera files, plus its pure helpers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "../tessary/embedded.hpp"
#include "../tessary/lines.hpp"
#include "../tessary/previews.hpp"
#include "base/json.hpp"
#include "fixtures/dng.hpp"
#include "support/harness.hpp"
#include "support/raw_photos.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const fs::path kTool = fs::path(KAVRO_BUILD_DIR) / "tessary";

using testing_support::slurp;

struct Run {
  int status = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out, err;
};

// Runs the tool with `args` (argv, no shell), the time zone `tz` and `extra`
// environment entries.
Run run_tool(const std::vector<std::string>& args, const fs::path& dir, const std::string& tz = "UTC0",
             std::vector<std::string> extra = {}) {
  fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{kTool.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string tz_env = "TZ=" + tz;
  std::vector<char*> envp{tz_env.data()};
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Run r;
  int rc = posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Generated fixtures, made once per process on first use.
class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  const fs::path& dng(const std::string& variant) {
    auto it = paths_.find(variant);
    if (it != paths_.end()) return it->second;
    auto o = fixtures::dng_variant(variant);
    if (!o) throw std::invalid_argument("no fixture " + variant);
    fs::path p = dir_ / (variant + ".dng");
    previews_[variant] = fixtures::write_dng(*o, p);
    return paths_[variant] = p;
  }
  const std::string& preview(const std::string& variant) {
    dng(variant);
    return previews_[variant];
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::map<std::string, fs::path> paths_;
  std::map<std::string, std::string> previews_;
};

// The engine text of the linked LibRaw, as the tool reports it.
const std::string& engine() {
  static std::string e = [] {
    TempDir t;
    Run r = run_tool({Fixtures::get().dng("jpeg").string(), "unused", "identify"}, t.path());
    auto j = base::Json::parse(r.out);
    return j.at("engine").get<std::string>();
  }();
  return e;
}

std::string result(const std::string& method, const std::string& make, const std::string& model,
                   const std::string& decoder, int w, int h, int flip, int bits) {
  return "{\"engine\":\"" + engine() + "\",\"method\":\"" + method + "\",\"make\":\"" + make + "\",\"model\":\"" +
         model + "\",\"decoder\":\"" + decoder + "\",\"rawWidth\":" + std::to_string(w) +
         ",\"rawHeight\":" + std::to_string(h) + ",\"flip\":" + std::to_string(flip) +
         ",\"bits\":" + std::to_string(bits) + "}\n";
}
std::string fixture_result(const std::string& method, int w = 96, int h = 64, int flip = 0) {
  return result(method, "Kavro", "Fixture One", "packed_dng_load_raw()", w, h, flip, 16);
}

std::string metadata(const std::string& camera, const std::string& lens, const std::string& iso,
                     const std::string& aperture, const std::string& exposure, const std::string& at, int w,
                     int h) {
  return "{\"camera\":\"" + camera + "\",\"lens\":\"" + lens + "\",\"iso\":" + iso + ",\"aperture\":" + aperture +
         ",\"exposure\":" + exposure + ",\"capturedAt\":\"" + at + "\",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + ",\"source\":\"LibRaw\"}\n";
}
std::string fixture_metadata(const std::string& at = "2024-05-17T14:03:09") {
  return metadata("Kavro Fixture One", "Kavro 35mm F2", "200.000000", "2.800000", "0.004000", at, 96, 64);
}

// What the output path holds after the run.
struct Output {
  enum Kind { Absent, Empty, Preview, Ppm, Jpeg } kind = Absent;
  int width = 0, height = 0;  // Ppm, Jpeg
  uint64_t size = 0;          // Jpeg: file size (0 = any)
  static Output absent() { return {}; }
  static Output empty() { return {Empty}; }
  static Output preview() { return {Preview}; }  // exactly the embedded preview (PPM-wrapped for bitmaps)
  static Output ppm(int w, int h) { return {Ppm, w, h}; }
  static Output jpeg(int w, int h, uint64_t size) { return {Jpeg, w, h, size}; }
};

struct Case {
  std::string name;
  std::vector<std::string> args;  // "{dng:variant}", "{raw:file}", "{out}", "{nodir}", "{missing}", "{text}", "{tiny}"
  int status;
  std::string err;   // exact standard error; a leading '~' means "ends with"
  std::string line;  // exact standard output (function: filled lazily)
  Output output;
  std::string tz = "UTC0";
};

void check_jpeg(const std::string& data, int w, int h) {
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<unsigned long>(data.size()), &width, &height, &sub, &cs);
  tjDestroy(tj);
  ASSERT_EQ(rc, 0) << "not a JPEG";
  EXPECT_EQ(width, w);
  EXPECT_EQ(height, h);
}

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir t;
  fs::path out = t / "out.bin";
  std::string preview_variant;
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    if (a.starts_with("{dng:")) {
      preview_variant = a.substr(5, a.size() - 6);
      args.push_back(Fixtures::get().dng(preview_variant).string());
    } else if (a.starts_with("{raw:")) {
      args.push_back((testing_support::raw_folder() / a.substr(5, a.size() - 6)).string());
    } else if (a == "{out}") {
      args.push_back(out.string());
    } else if (a == "{nodir}") {
      out = t / "no-such-folder" / "out.bin";
      args.push_back(out.string());
    } else if (a == "{missing}") {
      args.push_back((t / "missing.dng").string());
    } else if (a == "{text}") {
      std::string text;
      for (int i = 0; i < 100; ++i) text += "just some text, not a raw photo\n";
      testing_support::write(t / "notes.txt", text);
      args.push_back((t / "notes.txt").string());
    } else if (a == "{tiny}") {
      testing_support::write(t / "tiny.txt", "shorter than a raw header\n");
      args.push_back((t / "tiny.txt").string());
    } else {
      args.push_back(a);
    }
  }
  Run r = run_tool(args, t.path(), c.tz);
  EXPECT_EQ(r.status, c.status);
  if (c.err.starts_with("~")) {
    EXPECT_TRUE(r.err.ends_with(c.err.substr(1))) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.out, c.line);
  if (!r.out.empty()) {
    // One line, valid JSON.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_NO_THROW({
      auto j = base::Json::parse(r.out);
      (void)j;
    });
  }

  std::error_code ec;
  bool exists = fs::exists(out, ec);
  switch (c.output.kind) {
    case Output::Absent: EXPECT_FALSE(exists); break;
    case Output::Empty:
      ASSERT_TRUE(exists);
      EXPECT_EQ(fs::file_size(out), 0u);
      break;
    case Output::Preview: {
      ASSERT_TRUE(exists);
      auto o = fixtures::dng_variant(preview_variant);
      std::string want = Fixtures::get().preview(preview_variant);
      if (o->preview != fixtures::Preview::Jpeg) {
        uint32_t w = o->preview_width ? o->preview_width : o->width / 2;
        uint32_t h = o->preview_height ? o->preview_height : o->height / 2;
        want = tessary::ppm_header(w, h) + want;
      }
      EXPECT_TRUE(slurp(out) == want) << "output differs from the embedded preview";
      break;
    }
    case Output::Ppm: {
      ASSERT_TRUE(exists);
      std::string data = slurp(out);
      std::string header = tessary::ppm_header(c.output.width, c.output.height);
      EXPECT_TRUE(data.starts_with(header)) << data.substr(0, 20);
      EXPECT_EQ(data.size(), header.size() + tessary::ppm_data_size(c.output.width, c.output.height));
      break;
    }
    case Output::Jpeg: {
      ASSERT_TRUE(exists);
      std::string data = slurp(out);
      if (c.output.size) {
        EXPECT_EQ(data.size(), c.output.size);
      }
      check_jpeg(data, c.output.width, c.output.height);
      break;
    }
  }
}

// ---- the program on generated fixtures ----

TEST(Tessary, ProgramAndNativeCopyAreBuilt) {
  ASSERT_TRUE(fs::exists(kTool));
  fs::path native = fs::path(KAVRO_BUILD_DIR) / "native" / "tessary";
  ASSERT_TRUE(fs::exists(native));
  EXPECT_EQ(fs::file_size(native), fs::file_size(kTool));
  EXPECT_TRUE(std::regex_match(engine(), std::regex(R"(LibRaw \d+\.\d+\.\d+.*)"))) << engine();
}

TEST(Tessary, CommandLineTable) {
  const std::string ioerr = "OPEN:Input/output error\n";
  const std::vector<Case> cases = {
      // argument count and mode
      {"no arguments", {}, 2, "", "", Output::absent()},
      {"two arguments", {"{dng:jpeg}", "{out}"}, 2, "", "", Output::absent()},
      {"four arguments", {"{dng:jpeg}", "{out}", "extract", "more"}, 2, "", "", Output::absent()},
      {"capitalised mode", {"{dng:jpeg}", "{out}", "Extract"}, 2, "", "", Output::absent()},
      {"mode with trailing space", {"{dng:jpeg}", "{out}", "extract "}, 2, "", "", Output::absent()},
      {"empty mode", {"{dng:jpeg}", "{out}", ""}, 2, "", "", Output::absent()},
      {"mode prefix", {"{dng:jpeg}", "{out}", "ext"}, 2, "", "", Output::absent()},
      // the open comes before the mode
      {"unknown mode, missing source", {"{missing}", "{out}", "Extract"}, 3, ioerr, "", Output::absent()},
      {"empty mode, missing source", {"{missing}", "{out}", ""}, 3, ioerr, "", Output::absent()},
      {"missing source", {"{missing}", "{out}", "extract"}, 3, ioerr, "", Output::absent()},
      {"text file", {"{text}", "{out}", "metadata"}, 3, "OPEN:Unsupported file format or not RAW file\n", "",
       Output::absent()},
      // LibRaw reads past the end of a file shorter than its header.
      {"file shorter than a header", {"{tiny}", "{out}", "identify"}, 3, ioerr, "", Output::absent()},
      // identify and metadata never touch the output path
      {"identify", {"{dng:jpeg}", "{nodir}", "identify"}, 0, "", fixture_result("identify", 96, 64, 6),
       Output::absent()},
      {"metadata", {"{dng:jpeg}", "{out}", "metadata"}, 0, "", fixture_metadata(), Output::absent()},
      // extract
      {"extract JPEG, orientation reported", {"{dng:jpeg}", "{out}", "extract"}, 0, "",
       fixture_result("embedded", 96, 64, 6), Output::preview()},
      {"extract 8-bit RGB bitmap", {"{dng:bitmap}", "{out}", "extract"}, 0, "", fixture_result("embedded"),
       Output::preview()},
      // LibRaw reports a one-channel bitmap as three colours: refused before it is unpacked.
      {"extract one-channel bitmap", {"{dng:gray-preview}", "{out}", "extract"}, 4, "THUMBNAIL:Input/output error\n",
       "", Output::absent()},
      // This LibRaw turns a 16-bit bitmap preview into an 8-bit RGB one.
      {"extract 16-bit bitmap", {"{dng:preview16}", "{out}", "extract"}, 0, "", fixture_result("embedded"),
       Output::ppm(48, 32)},
      {"extract without preview", {"{dng:no-preview}", "{out}", "extract"}, 4, "THUMBNAIL:No thumbnail in file\n",
       "", Output::absent()},
      {"extract into a missing folder", {"{dng:jpeg}", "{nodir}", "extract"}, 6, "", "", Output::absent()},
      {"extract ignores the raw memory limit", {"{dng:over-memory-limit}", "{out}", "extract"}, 0, "",
       fixture_result("embedded", 12000, 12000), Output::preview()},
      // decode and layout-srgb: upright output, flip 0
      {"decode half size, turned upright", {"{dng:jpeg}", "{out}", "decode"}, 0, "",
       fixture_result("decoded-half", 48, 32), Output::ppm(32, 48)},
      {"layout-srgb full size, turned upright", {"{dng:jpeg}", "{out}", "layout-srgb"}, 0, "",
       fixture_result("decoded-full-srgb"), Output::ppm(64, 96)},
      {"decode without preview", {"{dng:no-preview}", "{out}", "decode"}, 0, "",
       fixture_result("decoded-half", 48, 32), Output::ppm(48, 32)},
      {"decode into a missing folder", {"{dng:jpeg}", "{nodir}", "decode"}, 6, "", "", Output::absent()},
      {"decode over the raw memory limit", {"{dng:over-memory-limit}", "{out}", "decode"}, 7,
       "DECODE:Image too big for processing\n", "", Output::absent()},
      // LibRaw's own end-of-file line comes first.
      {"decode truncated raw data", {"{dng:truncated}", "{out}", "decode"}, 7,
       "~: Unexpected end of file\nDECODE:Input/output error\n", "", Output::absent()},
      {"identify over the raw memory limit", {"{dng:over-memory-limit}", "unused", "identify"}, 0, "",
       fixture_result("identify", 12000, 12000), Output::absent()},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(Tessary, MetadataTable) {
  const std::string at = "2024-05-17T14:03:09";
  const std::vector<Case> cases = {
      {"quotes, backslashes and control bytes", {"{dng:quoted-names}", "unused", "metadata"}, 0, "",
       metadata(R"(Ka\"vro\\ Tabhere \"Q\" \\ end)", R"(Lens \"50\"\\mm)", "200.000000", "2.800000", "0.004000",
                at, 96, 64),
       Output::absent()},
      {"quoted names in the result line", {"{dng:quoted-names}", "unused", "identify"}, 0, "",
       result("identify", R"(Ka\"vro\\)", R"(Tabhere \"Q\" \\ end)", "packed_dng_load_raw()", 96, 64, 0, 16),
       Output::absent()},
      // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid subpart.
      {"invalid UTF-8", {"{dng:invalid-utf8}", "unused", "metadata"}, 0, "",
       metadata("Kavro Caf\uFFFD \uFFFD\uFFFD Model \u00E9", "Lens \uFFFD", "200.000000", "2.800000", "0.004000",
                at, 96, 64),
       Output::absent()},
      {"invalid UTF-8 in the result line", {"{dng:invalid-utf8}", "unused", "identify"}, 0, "",
       result("identify", "Kavro", "Caf\uFFFD \uFFFD\uFFFD Model \u00E9", "packed_dng_load_raw()", 96, 64, 0, 16),
       Output::absent()},
      {"no capture time", {"{dng:no-capture-time}", "unused", "metadata"}, 0, "", fixture_metadata(""),
       Output::absent()},
      {"capture time is local wall-clock time in any zone", {"{dng:jpeg}", "unused", "metadata"}, 0, "",
       fixture_metadata(), Output::absent(), "KVR-9"},
      {"lens only in the maker note", {"{dng:makernote-lens}", "unused", "metadata"}, 0, "",
       metadata("Canon Kavro Fixture", "Note Lens 24-70mm", "200.000000", "2.800000", "0.004000", at, 96, 64),
       Output::absent()},
      {"zero and negative numbers", {"{dng:odd-numbers}", "unused", "metadata"}, 0, "",
       metadata("Kavro Fixture One", "Kavro 35mm F2", "null", "null", "null", at, 96, 64), Output::absent()},
      {"six decimals", {"{dng:fast-shutter}", "unused", "metadata"}, 0, "",
       metadata("Kavro Fixture One", "Kavro 35mm F2", "12800.000000", "1.400000", "0.000125", at, 96, 64),
       Output::absent()},
  };
  for (const auto& c : cases) run_case(c);
}

// ---- real camera files (what LibRaw 0.20 does with them) ----

TEST(Tessary, RealCameraFiles) {
  RAW_FOLDER_OR_SKIP(raw);
  const std::string unsupported = "OPEN:Unsupported file format or not RAW file\n";
  const std::vector<Case> cases = {
      {"DNG: JPEG preview", {"{raw:canon_eos_6d_acr_reduced.dng}", "{out}", "extract"}, 0, "",
       result("embedded", "Canon", "EOS 6D", "lossy_dng_load_raw()", 1224, 816, 0, 8),
       Output::jpeg(1024, 683, 57901)},  // the JPEG exactly as stored
      {"DNG: metadata", {"{raw:canon_eos_6d_acr_reduced.dng}", "unused", "metadata"}, 0, "",
       metadata("Canon EOS 6D", "EF24-105mm f/4L IS USM", "1000.000000", "5.600000", "0.016667",
                "2019-06-06T07:29:51", 1224, 816),
       Output::absent()},
      {"CRW: JPEG preview", {"{raw:canon_eos_d30.crw}", "{out}", "extract"}, 0, "",
       result("embedded", "Canon", "EOS D30", "canon_load_raw()", 2176, 1448, 0, 12),
       Output::jpeg(1440, 960, 282996)},
      // The CRW holds a plain timestamp: local time follows the zone.
      {"CRW: capture time in UTC", {"{raw:canon_eos_d30.crw}", "unused", "metadata"}, 0, "",
       metadata("Canon EOS D30", "", "100.000000", "5.595919", "4.967431", "2018-01-01T13:03:32", 2176, 1448),
       Output::absent()},
      {"CRW: capture time two hours east", {"{raw:canon_eos_d30.crw}", "unused", "metadata"}, 0, "",
       metadata("Canon EOS D30", "", "100.000000", "5.595919", "4.967431", "2018-01-01T15:03:32", 2176, 1448),
       Output::absent(), "KVR-2"},
      {"NEF: bitmap preview", {"{raw:nikon_d1.nef}", "{out}", "extract"}, 0, "",
       result("embedded", "Nikon", "D1", "packed_load_raw()", 2012, 1324, 0, 12), Output::ppm(160, 120)},
      {"NEF: decode", {"{raw:nikon_d1.nef}", "{out}", "decode"}, 0, "",
       result("decoded-half", "Nikon", "D1", "packed_load_raw()", 1006, 662, 0, 12), Output::ppm(1006, 662)},
      {"KDC: bitmap preview", {"{raw:kodak_dc50.kdc}", "{out}", "extract"}, 0, "",
       result("embedded", "Kodak", "DC50", "kodak_radc_load_raw()", 768, 512, 0, 8), Output::ppm(96, 64)},
      {"Kodak RAW: no preview", {"{raw:kodak_c330.raw}", "{out}", "extract"}, 4, "THUMBNAIL:No thumbnail in file\n",
       "", Output::absent()},
      {"Kodak RAW: decode gives pixels", {"{raw:kodak_c330.raw}", "{out}", "decode"}, 0, "",
       result("decoded-half", "Kodak", "C330", "kodak_yrgb_load_raw()", 1216, 912, 0, 8), Output::ppm(1216, 912)},
      {"Kodak RAW: metadata without shooting data", {"{raw:kodak_c330.raw}", "unused", "metadata"}, 0, "",
       metadata("Kodak C330", "", "null", "null", "null", "", 1216, 912), Output::absent()},
      // This LibRaw cannot open CR3 at all.
      {"CR3: identify", {"{raw:canon_eos_r6_pruned.cr3}", "unused", "identify"}, 3, unsupported, "",
       Output::absent()},
      {"CR3: extract", {"{raw:canon_eos_r6_pruned.cr3}", "{out}", "extract"}, 3, unsupported, "", Output::absent()},
  };
  for (const auto& c : cases) run_case(c);
}

// ---- pure helpers ----

TEST(Tessary, JsonQuoting) {
  using tessary::json;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Canon", "\"Canon\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there", "\"tabhere\""},
      {"line\nfeed\rreturn", "\"linefeedreturn\""},
      {"\x01\x02\x1f", "\"\""},
      {"del\x7f", "\"del\x7f\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {std::string("cut\0after", 9), "\"cut\""},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
      {"short \xe2\x82", "\"short \uFFFD\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // an encoded surrogate
      {"\xc3\x01\xa9", "\"\uFFFD\uFFFD\""},        // the control byte breaks the sequence, then is dropped
  };
  for (auto& [in, want] : cases) EXPECT_EQ(json(in), want) << in;
}

TEST(Tessary, Numbers) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {100.0f, "100.000000"},    {2.8f, "2.800000"},  {1.0f / 250, "0.004000"}, {1.0f / 8000, "0.000125"},
      {30.0f, "30.000000"},      {1e-7f, "0.000000"}, {0.0f, "null"},           {-0.0f, "null"},
      {-2.8f, "null"},           {inf, "null"},       {-inf, "null"},           {std::nanf(""), "null"},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(tessary::number(v), want) << v;
  // Huge values stay in fixed notation, never an exponent.
  std::string huge = tessary::number(3e38f);
  EXPECT_EQ(huge.find('e'), std::string::npos) << huge;
  EXPECT_EQ(huge.size(), 39u + 7u) << huge;
}

TEST(Tessary, CaptureTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(tessary::local_time_text(0), "");
  EXPECT_EQ(tessary::local_time_text(1700000000), "2023-11-14T22:13:20");
  EXPECT_EQ(tessary::local_time_text(-1), "1969-12-31T23:59:59");
  setenv("TZ", "KVR-2", 1);
  tzset();
  EXPECT_EQ(tessary::local_time_text(1700000000), "2023-11-15T00:13:20");
}

TEST(Tessary, PreviewOrder) {
  using P = tessary::PreviewSize;
  struct Row {
    std::vector<P> list;
    std::vector<int32_t> order;
  };
  const std::vector<Row> rows = {
      {{}, {}},
      {{{160, 120}}, {0}},
      {{{160, 120}, {1024, 683}, {6000, 4000}}, {2, 1, 0}},
      // equal areas keep list order
      {{{100, 50}, {200, 50}, {100, 100}, {50, 200}}, {1, 2, 3, 0}},
      {{{0, 0}, {0, 5}, {1, 1}}, {2, 0, 1}},
      // the product is unsigned 32-bit: the largest sizes do not overflow
      {{{65535, 65535}, {65535, 65534}, {1, 1}}, {0, 1, 2}},
  };
  for (auto& r : rows) EXPECT_EQ(tessary::preview_order(r.list), r.order);
}

TEST(Tessary, OutputKind) {
  using tessary::Output;
  using tessary::output_kind;
  struct Row {
    int type;
    unsigned bits, colors, w, h;
    uint64_t size;
    Output want;
  };
  const std::vector<Row> rows = {
      {1, 0, 0, 0, 0, 5000, Output::Jpeg},
      {2, 8, 3, 160, 120, 57600, Output::Ppm},
      {2, 8, 3, 160, 120, 57601, Output::Ppm},
      {2, 8, 3, 160, 120, 19200, Output::Unusable},  // one channel reported as three
      {2, 8, 3, 160, 120, 57599, Output::Unusable},
      {2, 16, 3, 160, 120, 115200, Output::Unusable},
      {2, 8, 1, 160, 120, 19200, Output::Unusable},
      {3, 8, 3, 160, 120, 57600, Output::Unusable},
      {2, 8, 3, 65535, 65535, 3ull * 65535 * 65535, Output::Ppm},
  };
  for (auto& r : rows) EXPECT_EQ(output_kind(r.type, r.bits, r.colors, r.w, r.h, r.size), r.want);
  EXPECT_EQ(tessary::ppm_header(160, 120), "P6\n160 120\n255\n");
}

// ---- previews found by walking the file, and the confined run ----

// A little-endian TIFF made entry by entry: IFDs of SHORT/LONG values and
// data blobs, each placed at the end of the file as it is added.
struct TiffBuilder {
  std::string bytes = std::string("II*\0\0\0\0\0", 8);
  struct Tag {
    uint16_t tag, type;
    std::vector<uint32_t> values;
  };
  void put(uint64_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  uint32_t blob(const std::string& data) {
    auto at = static_cast<uint32_t>(bytes.size());
    bytes += data;
    if (bytes.size() & 1) bytes.push_back('\0');
    return at;
  }
  uint32_t ifd(std::vector<Tag> tags, uint32_t next = 0) {
    std::vector<uint32_t> spill(tags.size(), 0);
    for (size_t i = 0; i < tags.size(); ++i) {
      const int n = tags[i].type == 3 ? 2 : 4;
      if (tags[i].values.size() * n > 4) {
        std::string d(tags[i].values.size() * n, '\0');
        for (size_t k = 0; k < tags[i].values.size(); ++k)
          for (int j = 0; j < n; ++j) d[k * n + j] = static_cast<char>((tags[i].values[k] >> (8 * j)) & 0xFF);
        spill[i] = blob(d);
      }
    }
    auto at = static_cast<uint32_t>(bytes.size());
    bytes.resize(at + 2 + 12 * tags.size() + 4, '\0');
    put(at, static_cast<uint32_t>(tags.size()), 2);
    for (size_t i = 0; i < tags.size(); ++i) {
      const uint64_t e = at + 2 + 12 * i;
      const int n = tags[i].type == 3 ? 2 : 4;
      put(e, tags[i].tag, 2);
      put(e + 2, tags[i].type, 2);
      put(e + 4, static_cast<uint32_t>(tags[i].values.size()), 4);
      if (spill[i]) put(e + 8, spill[i], 4);
      else
        for (size_t k = 0; k < tags[i].values.size(); ++k) put(e + 8 + k * n, tags[i].values[k], n);
    }
    put(at + 2 + 12 * tags.size(), next, 4);
    return at;
  }
  void first(uint32_t at) { put(4, at, 4); }
};

std::string found(const std::string& file) {
  auto list = tessary::tiff_previews(file.size(), [&](uint64_t o, uint8_t* p, size_t n) {
    if (!tessary::inside(file.size(), o, n)) return false;
    std::memcpy(p, file.data() + o, n);
    return true;
  });
  std::string out;
  for (auto& e : list)
    out += std::string(e.kind == tessary::Embedded::Jpeg ? "jpeg " : "rgb ") + std::to_string(e.width) + "x" +
           std::to_string(e.height) + ";";
  return out;
}

TEST(Tessary, EmbeddedPreviewTable) {
  using T = TiffBuilder::Tag;
  const std::string big = fixtures::make_jpeg(64, 48), small = fixtures::make_jpeg(32, 24);
  std::string lossless = small;  // the same segments, announced as a lossless frame
  lossless[lossless.find("\xFF\xC0")+1] = '\xC3';
  const std::string rgb(16 * 8 * 3, '\x7F');
  auto rgb_ifd = [](uint32_t at, uint32_t bytes, uint32_t w = 16, uint32_t h = 8) {
    return std::vector<T>{{0x100, 4, {w}}, {0x101, 4, {h}}, {0x102, 3, {8, 8, 8}}, {0x103, 3, {1}},
                          {0x106, 3, {2}}, {0x111, 4, {at}}, {0x115, 3, {3}}, {0x117, 4, {bytes}}};
  };
  struct Row {
    std::string name;
    std::function<std::string()> make;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"bitmap in IFD0, JPEG in a SubIFD (NEF)", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb), jp = b.blob(big);
         uint32_t sub = b.ifd({{0xFE, 4, {1}}, {0x201, 4, {jp}}, {0x202, 4, {uint32_t(big.size())}}});
         auto tags = rgb_ifd(px, uint32_t(rgb.size()));
         tags.push_back({0x14A, 4, {sub}});
         b.first(b.ifd(tags));
         return b.bytes;
       }, "rgb 16x8;jpeg 64x48;"},
      {"JPEG strips in IFD0 and a SubIFD, sensor data skipped (DNG)", [&] {
         TiffBuilder b;
         uint32_t a = b.blob(small), c = b.blob(big), raw = b.blob(big);
         uint32_t s1 = b.ifd({{0xFE, 4, {0}}, {0x103, 3, {7}}, {0x106, 3, {34892}}, {0x111, 4, {raw}},
                              {0x117, 4, {uint32_t(big.size())}}});
         uint32_t s2 = b.ifd({{0xFE, 4, {1}}, {0x103, 3, {7}}, {0x106, 3, {6}}, {0x111, 4, {c}},
                              {0x117, 4, {uint32_t(big.size())}}});
         b.first(b.ifd({{0x103, 3, {7}}, {0x106, 3, {6}}, {0x111, 4, {a}}, {0x117, 4, {uint32_t(small.size())}},
                        {0x14A, 4, {s1, s2}}}));
         return b.bytes;
       }, "jpeg 32x24;jpeg 64x48;"},
      {"thumbnail of IFD1 and the EXIF IFD's JPEG", [&] {
         TiffBuilder b;
         uint32_t a = b.blob(small), c = b.blob(big);
         uint32_t exif = b.ifd({{0x201, 4, {c}}, {0x202, 4, {uint32_t(big.size())}}});
         uint32_t ifd1 = b.ifd({{0x201, 4, {a}}, {0x202, 4, {uint32_t(small.size())}}});
         b.first(b.ifd({{0x8769, 4, {exif}}}, ifd1));
         return b.bytes;
       }, "jpeg 64x48;jpeg 32x24;"},
      {"JPEG running past the end of the file", [&] {
         TiffBuilder b;
         uint32_t a = b.blob(small);
         b.first(b.ifd({{0x201, 4, {a}}, {0x202, 4, {uint32_t(small.size()) + 64}}}));
         return b.bytes;
       }, ""},
      {"offset far past the end", [&] {
         TiffBuilder b;
         b.first(b.ifd({{0x201, 4, {0xFFFFFF00u}}, {0x202, 4, {0x1000}}}));
         return b.bytes;
       }, ""},
      {"bitmap strip shorter than width x height x 3", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb);
         b.first(b.ifd(rgb_ifd(px, uint32_t(rgb.size()), 32, 8)));
         return b.bytes;
       }, ""},
      {"bitmap strip past the end", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb);
         b.first(b.ifd(rgb_ifd(px + uint32_t(rgb.size()), uint32_t(rgb.size()))));
         return b.bytes;
       }, ""},
      {"bitmap strips sharing bytes", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb);
         const uint32_t half = uint32_t(rgb.size()) / 2;
         auto tags = rgb_ifd(0, 0);
         tags[5] = {0x111, 4, {px, px + half - 3}};
         tags[7] = {0x117, 4, {half, half + 3}};
         b.first(b.ifd(tags));
         return b.bytes;
       }, ""},
      {"a large bitmap of many strips over the same bytes", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb);
         auto tags = rgb_ifd(0, 0, 65535, 1365);
         tags[5] = {0x111, 4, std::vector<uint32_t>(4096, px)};
         tags[7] = {0x117, 4, std::vector<uint32_t>(4096, 65535u * 1365 * 3 / 4096 + 1)};
         b.first(b.ifd(tags));
         return b.bytes;
       }, ""},
      {"bitmap in two strips that meet", [&] {
         TiffBuilder b;
         uint32_t px = b.blob(rgb);
         const uint32_t half = uint32_t(rgb.size()) / 2;
         auto tags = rgb_ifd(0, 0);
         tags[5] = {0x111, 4, {px + half, px}};
         tags[7] = {0x117, 4, {half, half}};
         b.first(b.ifd(tags));
         return b.bytes;
       }, "rgb 16x8;"},
      {"bytes that are not a JPEG, and a lossless frame", [&] {
         TiffBuilder b;
         uint32_t a = b.blob(std::string(200, 'x')), c = b.blob(lossless);
         uint32_t ifd1 = b.ifd({{0x201, 4, {c}}, {0x202, 4, {uint32_t(lossless.size())}}});
         b.first(b.ifd({{0x201, 4, {a}}, {0x202, 4, {200}}}, ifd1));
         return b.bytes;
       }, ""},
      {"an IFD chain that loops, a SubIFD pointing at itself", [&] {
         TiffBuilder b;
         uint32_t a = b.blob(small);
         uint32_t at = static_cast<uint32_t>(b.bytes.size());
         b.ifd({{0x201, 4, {a}}, {0x202, 4, {uint32_t(small.size())}}, {0x14A, 4, {at}}}, at);
         b.first(at);
         return b.bytes;
       }, "jpeg 32x24;"},
      {"IFD entry count past the end", [&] {
         TiffBuilder b;
         b.bytes += std::string("\xFF\xFF\0\0", 4);
         b.first(8);
         return b.bytes;
       }, ""},
      {"not a TIFF", [&] { return std::string("\xFF\xD8\xFF\xE0 just a JPEG-like start"); }, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(found(r.make()), r.want) << r.name;
}

// A DC50 file whose four-byte preview offset is moved so the preview runs
// past the end of the file: refused, never read from beyond the end.
TEST(Tessary, PreviewPastTheEndIsRefused) {
  RAW_FOLDER_OR_SKIP(raw);
  fs::path src = raw / "kodak_dc50.kdc";
  std::string d = slurp(src);
  // IFD0 at 8, big-endian: find StripOffsets (0x111) and point it 2,563 bytes before the end.
  const auto u16 = [&](size_t at) { return (uint8_t(d[at]) << 8) | uint8_t(d[at + 1]); };
  size_t entry = 0;
  for (int i = 0; i < u16(8); ++i)
    if (u16(10 + 12 * i) == 0x111) entry = 10 + 12 * i;
  ASSERT_NE(entry, 0u);
  const uint32_t at = static_cast<uint32_t>(d.size() - 2563);
  for (int k = 0; k < 4; ++k) d[entry + 8 + k] = static_cast<char>((at >> (24 - 8 * k)) & 0xFF);
  TempDir t;
  testing_support::write(t / "moved.kdc", d);
  ::Run r = run_tool({(t / "moved.kdc").string(), (t / "out.bin").string(), "extract"}, t.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "THUMBNAIL:Input/output error\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(t / "out.bin"));
}

// Confined: a forbidden call (test builds make one on request) kills the run
// by the filter's signal; nothing is written.
TEST(Tessary, ForbiddenCallIsKilled) {
  TempDir t;
  ::Run r = run_tool({Fixtures::get().dng("jpeg").string(), (t / "out.bin").string(), "extract"}, t.path(), "UTC0",
                   {"KAVRO_TEST_FORBIDDEN_CALL=socket"});
  EXPECT_EQ(r.signal, SIGSYS);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(t / "out.bin"));
}

}  // namespace

namespace {

// A copy of `file` with `value` written at `at`, `bytes` long, in the given order.
std::string with_field(std::string file, size_t at, uint32_t value, int bytes, bool big_endian) {
  for (int k = 0; k < bytes; ++k)
    file[at + k] = static_cast<char>((value >> (8 * (big_endian ? bytes - 1 - k : k))) & 0xFF);
  return file;
}

// The offset of the IFD0 entry of `tag` in a big-endian TIFF whose IFD0 is at 8.
size_t ifd0_entry(const std::string& d, uint16_t tag) {
  const auto u16 = [&](size_t at) { return (uint8_t(d[at]) << 8) | uint8_t(d[at + 1]); };
  for (int i = 0; i < u16(8); ++i)
    if (u16(10 + 12 * i) == tag) return 10 + 12 * i;
  return 0;
}

}  // namespace

// Damaged descriptions of the preview LibRaw itself would unpack: each byte
// of the D1's Compression entry, and each two-aligned four-byte field of the
// DC50's, set to a few values (both byte orders for the DC50). A changed
// compression makes this LibRaw read the bitmap with another loader that
// writes far past its block (the child aborted); every such preview is
// refused before LibRaw unpacks it, and no run ends by a signal.
TEST(Tessary, DamagedPreviewDescriptionsNeverReachLibRawsUnpacking) {
  RAW_FOLDER_OR_SKIP(raw);
  struct Mutant {
    std::string name, bytes, extension;
  };
  std::vector<Mutant> table;
  const std::string d1 = slurp(raw / "nikon_d1.nef"), dc50 = slurp(raw / "kodak_dc50.kdc");
  const size_t d1_at = ifd0_entry(d1, 0x103), dc50_at = ifd0_entry(dc50, 0x103);
  ASSERT_NE(d1_at, 0u);
  ASSERT_NE(dc50_at, 0u);
  for (size_t at = d1_at; at < d1_at + 12; ++at)
    for (uint32_t v : {0x00u, 0x7Fu, 0x80u, 0xFFu})
      if (uint8_t(d1[at]) != v)
        table.push_back({"D1 byte " + std::to_string(at) + "=" + std::to_string(v), with_field(d1, at, v, 1, true), ".nef"});
  for (size_t at = dc50_at; at + 4 <= dc50_at + 12; at += 2)
    for (uint32_t v : {0u, 0xFFFFu, 0x10000u, 0xFFFFFFFFu})
      for (bool big : {true, false})
        table.push_back({"DC50 field " + std::to_string(at) + "=" + std::to_string(v) + (big ? " BE" : " LE"),
                         with_field(dc50, at, v, 4, big), ".kdc"});
  TempDir t;
  int refused = 0;
  for (const auto& m : table) {
    const fs::path src = t / ("m" + m.extension), out = t / "out.bin";
    testing_support::write(src, m.bytes);
    fs::remove(out);
    ::Run r = run_tool({src.string(), out.string(), "extract"}, t.path());
    EXPECT_EQ(r.signal, 0) << m.name << ": " << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 4 || r.status == 5) << m.name << ": " << r.status << " " << r.err;
    if (r.status == 4) {
      ++refused;
      EXPECT_EQ(r.err.rfind("THUMBNAIL:", 0), 0u) << m.name;
      EXPECT_FALSE(fs::exists(out)) << m.name;
    }
  }
  // The D1's compression read from elsewhere (its count changed) is among the refused.
  EXPECT_GT(refused, 0);
}

// Three small changes of a NEF or KDC that made this LibRaw write past its
// preview block: the bitmap beginning "FF D8", no Compression entry, and a
// TIFF magic other than 42. LibRaw is never asked to unpack a preview whose
// layout our own reader cannot prove: each run ends without a signal, the
// preview refused or one of ours written.
TEST(Tessary, PreviewsWhoseLayoutIsNotProvenAreNeverUnpacked) {
  RAW_FOLDER_OR_SKIP(raw);
  struct Mutant {
    std::string name, bytes, extension;
  };
  std::vector<Mutant> table;
  for (auto [file, extension] : {std::pair{"nikon_d1.nef", ".nef"}, std::pair{"kodak_dc50.kdc", ".kdc"}}) {
    const std::string d = slurp(raw / file);
    const auto u16 = [&](size_t at) { return uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]); };
    const auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    const size_t strips = ifd0_entry(d, 0x111), compression = ifd0_entry(d, 0x103);
    ASSERT_NE(strips, 0u) << file;
    ASSERT_NE(compression, 0u) << file;
    // The first strip: in the entry itself, or where it points.
    const bool shorts = u16(strips + 2) == 3;
    const size_t first = u32(strips + 4) == 1 ? (shorts ? u16(strips + 8) : u32(strips + 8))
                                              : (shorts ? u16(u32(strips + 8)) : u32(u32(strips + 8)));
    ASSERT_LT(first + 2, d.size()) << file;
    table.push_back({std::string(file) + ": bitmap beginning FF D8", with_field(d, first, 0xFFD8, 2, true), extension});
    table.push_back({std::string(file) + ": no Compression entry", with_field(d, compression, 0x7FFF, 2, true), extension});
    table.push_back({std::string(file) + ": magic 43", with_field(d, 2, 43, 2, true), extension});
  }
  TempDir t;
  for (const auto& m : table) {
    const fs::path src = t / ("m" + m.extension), out = t / "out.bin";
    testing_support::write(src, m.bytes);
    fs::remove(out);
    ::Run r = run_tool({src.string(), out.string(), "extract"}, t.path());
    EXPECT_EQ(r.signal, 0) << m.name << ": " << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 4 || r.status == 5)
        << m.name << ": " << r.status << " " << r.err;
    if (r.status == 3 || r.status == 4) {
      EXPECT_FALSE(fs::exists(out)) << m.name;
    }
  }
}

// A DNG whose opcode list declares 0xFFFFFFFF opcodes: this LibRaw would walk
// it until stopped. The decode is refused at once; a list that holds what it
// declares decodes as before.
TEST(Tessary, OpcodeListCountsAreBoundByTheirBytes) {
  auto opcodes = [](uint32_t count) {
    std::string list;
    for (int k = 3; k >= 0; --k) list.push_back(static_cast<char>((count >> (8 * k)) & 0xFF));
    // One opcode header (id 11, version, flags, no parameters) when any is declared.
    if (count) list += std::string("\0\0\0\x0B\x01\x03\0\0\0\0\0\0\0\0\0\0", 16);
    return list;
  };
  TempDir t;
  for (auto [count, want] : std::vector<std::pair<uint32_t, int>>{{0xFFFFFFFFu, 7}, {2, 7}, {0, 0}}) {
    auto o = *fixtures::dng_variant("jpeg");
    o.more_ifd0 = {{0xC741, opcodes(count)}};
    const fs::path src = t / ("op" + std::to_string(count) + ".dng");
    fixtures::write_dng(o, src);
    ::Run r = run_tool({src.string(), (t / "out.ppm").string(), "decode"}, t.path());
    EXPECT_EQ(r.status, want) << count << ": " << r.err;
    if (want == 7) {
      EXPECT_EQ(r.err, "DECODE:an opcode list declares more opcodes than it holds\n");
    }
  }
}

// Opcode lists where a walk of IFD0's own entries would not see them, but
// LibRaw reads them: a list shorter than four bytes (LibRaw takes its count
// from the entry's own value bytes), a list in a SubIFD whose SubIFDs entry
// is typed SHORT, and a list two SubIFDs deep. Each declares far more
// opcodes than it holds and is refused at once; so is a list that holds
// them but declares more than any camera writes.
TEST(Tessary, OpcodeListsAreCheckedWhereverLibRawReadsThem) {
  auto le32 = [](uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
  };
  const std::string list = std::string("\xFF\xFF\xFF\xFF\0\0\0\x0B\x01\x03\0\0\0\0\0\0\0\0\0\0", 20);
  const std::string marker = "NESTED-IFDS", pointer = "\xA1\xA2\xA3\xA4";
  // After the marker: IFD A (one SubIFD: B), IFD B (the list), the list;
  // their offsets are written in once the file is built.
  const std::string nested = marker + std::string(18 + 18 + 20, '\0');
  auto build = [&](uint16_t type, uint32_t count, bool two_deep) {
    auto o = *fixtures::dng_variant("jpeg");
    o.more_ifd0 = {{0xC7F0, nested}, {0x14A, pointer}};
    std::string d = fixtures::build_dng(o).bytes;
    const size_t at = d.find(marker) + marker.size(), a = at, b = at + 18, l = at + 36;
    d.replace(a, 18, std::string("\x01\0\x4A\x01\x04\0\x01\0\0\0", 10) + le32(uint32_t(b)) + le32(0));
    d.replace(b, 18, std::string("\x01\0\x41\xC7\x07\0", 6) + le32(20) + le32(uint32_t(l)) + le32(0));
    d.replace(l, 20, list);
    // The SubIFDs entry of IFD0: its type, count and the IFD it names.
    const size_t entry = d.find(std::string("\x4A\x01\x07\0\x04\0\0\0", 8) + pointer);
    d.replace(entry + 2, 10, std::string{char(type), 0} + le32(count) + le32(uint32_t(two_deep ? a : b)));
    return d;
  };
  struct Shape {
    std::string name, bytes;
  };
  auto short_list = *fixtures::dng_variant("jpeg");
  short_list.more_ifd0 = {{0xC741, "\xFF\xFF\xFF"}};
  // The lossy DNG loader reads the list a maker note's entry names when the
  // raw IFD has none.
  auto lossy = *fixtures::dng_variant("jpeg");
  lossy.compression = 34892;
  lossy.maker_note_lens = "Note Lens";
  lossy.more_note = {{0x8C, list}};
  std::vector<Shape> shapes = {
      {"a list of three bytes", fixtures::build_dng(short_list).bytes},
      {"a list a maker note names for the lossy loader", fixtures::build_dng(lossy).bytes},
      {"a SubIFDs entry typed SHORT", build(3, 2, false)},
      {"a list two SubIFDs deep", build(7, 4, true)},
  };
  std::string many = std::string("\0\0\x03\xE9", 4);  // 1,001 opcodes, each a header without parameters
  for (int k = 0; k < 1001; ++k) many += std::string("\0\0\0\x0B\x01\x03\0\0\0\0\0\0\0\0\0\0", 16);
  auto crowded = *fixtures::dng_variant("jpeg");
  crowded.more_ifd0 = {{0xC741, many}};
  shapes.push_back({"a list of 1,001 opcodes", fixtures::build_dng(crowded).bytes});
  TempDir t;
  for (const auto& s : shapes) {
    testing_support::write(t / "shape.dng", s.bytes);
    ::Run r = run_tool({(t / "shape.dng").string(), (t / "out.ppm").string(), "decode"}, t.path());
    EXPECT_EQ(r.status, 7) << s.name << ": " << r.err;
    EXPECT_EQ(r.err, "DECODE:an opcode list declares more opcodes than it holds\n") << s.name;
  }
}

// A FIFO (or a device) named like a raw file is refused at once, in every
// mode, before anything waits on it.
TEST(Tessary, OnlyRegularFilesAreRead) {
  TempDir t;
  const fs::path fifo = t / "pipe.nef";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& src : {fifo, fs::path("/dev/zero")})
    for (const char* mode : {"identify", "metadata", "extract", "decode"}) {
      ::Run r = run_tool({src.string(), (t / "out.bin").string(), mode}, t.path());
      EXPECT_EQ(r.status, 3) << src << " " << mode;
      EXPECT_EQ(r.err, "OPEN:Input/output error\n") << src << " " << mode;
      EXPECT_FALSE(fs::exists(t / "out.bin"));
    }
}
