// Damaged input through every in-process reader: a few hundred mutations of
// each generated fixture, made from a fixed seed so a failure repeats. Each
// reader may refuse what it is given but must neither crash nor stall; the
// mutations run in a child process, so a crash or a stall is reported with
// the reader and the number of the mutation instead of ending the suite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "dng.hpp"
#include "previews/imaging.hpp"
#include "previews/metadata.hpp"
#include "previews/preview.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "sync/xmp.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace {

constexpr std::uint32_t kSeed = 19;
constexpr int kMutations = 300;
constexpr auto kLimit = std::chrono::seconds(60);  // for all mutations of one reader

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string box(const std::string& type, const std::string& content) {
  return be32(static_cast<std::uint32_t>(content.size() + 8)) + type + content;
}

// A WebP file with an EXIF chunk.
std::string webp(const std::string& exif) {
  auto chunk = [](const std::string& id, const std::string& data) {
    return id + le32(static_cast<std::uint32_t>(data.size())) + data + (data.size() & 1 ? std::string(1, '\0') : "");
  };
  const std::string body = "WEBP" + chunk("VP8X", std::string("\x08\0\0\0\x3F\0\0\x3F\0\0", 10)) + chunk("EXIF", exif);
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// A HEIF file whose Exif item (id 2) lies in "mdat", in two extents.
std::string heif(const std::string& exif) {
  const std::string item = be32(6) + std::string("Exif\0\0", 6) + exif;
  const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  const std::string infe = box("infe", std::string("\x02\0\0\0", 4) + be16(2) + be16(0) + "Exif" + std::string(1, '\0'));
  const std::string iinf = box("iinf", be32(0) + be16(1) + infe);
  auto iloc = [&](std::uint32_t at) {
    const auto half = static_cast<std::uint32_t>(item.size() / 2);
    std::string c = std::string("\x01\0\0\0", 4) + std::string("\x44\x00", 2) + be16(1);
    c += be16(2) + be16(0) + be16(0) + be16(2) + be32(at) + be32(half) + be32(at + half) +
         be32(static_cast<std::uint32_t>(item.size() - half));
    return box("iloc", c);
  };
  const auto at = static_cast<std::uint32_t>(ftyp.size() + 12 + iinf.size() + iloc(0).size() + 8);
  return ftyp + box("meta", be32(0) + iinf + iloc(at)) + box("mdat", item);
}

const ts::Exif kExif{6, "Kavro", "Fixture One", "Lens 24mm", "2024:05:06 14:03:22", {{1, 250}}, {{28, 10}}, 400};

// One damaged copy of `input`, by one of a few kinds of change.
std::string mutate(const std::string& input, std::mt19937& rng) {
  std::string s = input;
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t(0) : static_cast<std::size_t>(rng() % n); };
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < changes; ++k) {
    const std::size_t at = pick(s.size());
    switch (rng() % 7) {
      case 0:  // one byte anywhere
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:  // one bit
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 2: {  // a 32-bit field set to an extreme
        static const std::uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000};
        const std::string v = be32(extremes[rng() % std::size(extremes)]);
        for (std::size_t i = 0; i < 4 && at + i < s.size(); ++i) s[at + i] = v[i];
        break;
      }
      case 3:  // cut short
        s.resize(at);
        break;
      case 4:  // a run of bytes removed
        s.erase(at, pick(64) + 1);
        break;
      case 5:  // a run of bytes repeated (deep nesting in text, loops in structures)
        if (!s.empty()) s.insert(at, std::string(1 + pick(2000), s[at]));
        break;
      default:  // a part copied over another
        if (!s.empty()) {
          const std::size_t from = pick(s.size()), n = std::min(pick(32) + 1, s.size() - from);
          s.replace(at, std::min(n, s.size() - at), s.substr(from, n));
        }
        break;
    }
  }
  return s;
}

// Runs the mutations of `fixtures` through `reader` in a child process.
void survive(const char* name, const std::vector<std::string>& fixtures,
             const std::function<void(const std::string&)>& reader) {
  ASSERT_FALSE(fixtures.empty());
  auto* at = static_cast<volatile int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(at, MAP_FAILED);
  *at = -1;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::mt19937 rng(kSeed);
    for (int i = 0; i < kMutations; ++i) {
      const std::string input = mutate(fixtures[static_cast<std::size_t>(i) % fixtures.size()], rng);
      *at = i;
      reader(input);
    }
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << name << ": stalled at mutation " << *at;
      ::munmap(const_cast<int*>(at), sizeof(int));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status))
    ADD_FAILURE() << name << ": signal " << WTERMSIG(status) << " at mutation " << *at;
  else if (WEXITSTATUS(status) != 0)
    ADD_FAILURE() << name << ": exit status " << WEXITSTATUS(status) << " at mutation " << *at;
  ::munmap(const_cast<int*>(at), sizeof(int));
}

// A reader of files: each damaged copy is written to `dir` under `name`.
std::function<void(const std::string&)> on_file(const fs::path& file,
                                                const std::function<void(const fs::path&)>& read) {
  return [file, read](const std::string& bytes) {
    ts::write(file, bytes);
    read(file);
  };
}

void read_photo(const fs::path& p) {
  (void)metadata::raster(p);
  (void)metadata::header_dimensions(p);
  (void)imaging::decode_preview(p, 400, {});
}

}  // namespace

TEST(Mutation, ImageAndExifReaders) {
  ts::TempDir dir;
  const auto picture = ts::corner_blocks(40, 24);
  ts::write_jpeg(dir / "a.jpg", picture, {.exif = kExif});
  ts::write_png(dir / "a.png", picture, {.orientation = 6});
  ts::write_tiff(dir / "a.tif", picture, {.orientation = 3});
  ts::write_tiff(dir / "b.tif", ts::solid(16, 8, {1000}, 16), {.lzw = true});
  const std::string exif = ts::exif_tiff(kExif);
  fixtures::DngOptions dng;
  dng.width = 32;
  dng.height = 16;

  struct Reader {
    const char* name;
    const char* file;
    std::vector<std::string> fixtures;
  };
  const std::vector<Reader> readers = {
      {"JPEG", "m.jpg", {ts::bytes_of(dir / "a.jpg")}},
      {"PNG", "m.png", {ts::bytes_of(dir / "a.png")}},
      {"TIFF", "m.tif", {ts::bytes_of(dir / "a.tif"), ts::bytes_of(dir / "b.tif"), fixtures::build_dng(dng).bytes}},
      {"WebP", "m.webp", {webp(exif), webp(std::string("Exif\0\0", 6) + exif)}},
      {"HEIF", "m.heic", {heif(exif)}},
  };
  for (const auto& r : readers) survive(r.name, r.fixtures, on_file(dir / r.file, read_photo));
}

// Progressive JPEGs previewed at the scales whose decode keeps only part of
// each block's coefficients (1/8, 3/8, 4/8 and 5/8 of 96 x 64).
TEST(Mutation, ProgressiveJpegAtReducedScales) {
  ts::TempDir dir;
  imaging::Image picture = ts::solid(96, 64, {0, 0, 0});
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = std::uint8_t(i * 37 + i / 288 * 11);
  std::vector<std::string> fixtures;
  for (int h : {2, 1}) {
    ts::write_jpeg(dir / "p.jpg", picture, {.quality = 95, .progressive = true, .luma_h = h, .luma_v = h});
    fixtures.push_back(ts::bytes_of(dir / "p.jpg"));
  }
  survive("progressive JPEG", fixtures, on_file(dir / "m.jpg", [](const fs::path& p) {
            for (std::uint32_t size : {12u, 36u, 48u, 60u}) (void)imaging::decode_preview(p, size, {});
          }));
}

// PNG chunks that declare more bytes than the file holds, before the pixels
// (read with the header) and after them (read at the end): libpng would
// buffer each for its declared length. Every decode is refused and the
// process decoding them all stays within the decode budget of 256 MiB.
TEST(Mutation, PngChunksLongerThanTheFile) {
  ts::TempDir dir;
  ts::write_png(dir / "a.png", ts::corner_blocks(16, 16), {.orientation = 6});
  const std::string png = ts::bytes_of(dir / "a.png");
  const std::size_t after_header = 8 + 12 + 13, end = png.size() - 12;  // IHDR; IEND
  std::vector<fs::path> files;
  for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "eXIf", "abCd"}) {
    const std::string chunk = be32(0x7FFFFFFF) + type + "abc";
    for (std::size_t at : {after_header, end}) {
      files.push_back(dir / (std::string(type) + std::to_string(files.size()) + ".png"));
      ts::write(files.back(), png.substr(0, at) + chunk);
    }
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int accepted = 0;
    for (const auto& f : files) accepted += imaging::decode_preview(f, 400, {}).has_value();
    ::_exit(accepted);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "decodes that succeeded";
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak resident KiB";
}

TEST(Mutation, TextReaders) {
  const std::string info =
      R"({"engine":"LibRaw 0.20.2","method":"embedded-jpeg","make":"Kavro","model":"One \"x\"","decoder":"","rawWidth":6000,"rawHeight":4000,"flip":6,"bits":14})";
  const std::string facts =
      R"({"camera":"Kavro One","lens":"24mm \u00e9","iso":400,"aperture":2.8,"exposure":0.004,"capturedAt":"2024-05-06T14:03:22","width":6000,"height":4000,"source":"LibRaw"})";
  const std::string document =
      R"({"a":[1,-2.5e3,true,false,null,"\ud83d\ude00 text"],"b":{"c":[[[{}]]],"d":"\u0041"},"e":18446744073709551615})";
  const std::string packet = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3" xmp:Label="Red">
<xmp:Label>Red</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)";

  survive("tessary line", {info}, [](const std::string& s) { (void)preview::parse_info(s); });
  survive("metadata line", {facts}, [](const std::string& s) { (void)metadata::parse(s); });
  survive("strict JSON", {document, info}, [](const std::string& s) { (void)base::strict::parse(s); });
  survive("request JSON", {document, R"({"id":1,"cmd":"roots","args":{"path":"/p"}})"}, [](const std::string& s) {
    try {
      auto r = base::parse_bounded(s);
      (void)base::dump(r.value);
    } catch (const base::Json::exception&) {
    }
  });
  survive("XMP", {packet, xmp::empty_packet()}, [](const std::string& s) {
    (void)xmp::doc(s);
    (void)xmp::values(s);
    (void)xmp::patch(s, 4, "Green");
  });
}
