/*
 * Checks how photo files are recognised, from their first bytes and from their names. The detect
 * tests write small byte strings to a temporary folder and compare the reported extension,
 * signature and flags, while the name tests pass bare paths and need no file. The candidate test
 * joins the two: some names settle the answer alone, others leave it to the contents. Most tests
 * walk a table of cases, and SCOPED_TRACE names the row that failed. The byte constants at the top
 * are shared, and several are cut short or extended by one byte to probe the length a signature
 * needs.
 */
#include "library/formats.hpp"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/harness.hpp"
#include "support/raw_photos.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

// Takes ints because values above 0x7F would be narrowing errors in a braced list of signed chars.
// Appending one at a time keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
// Fills with NULs up to n bytes. A string longer than n would be cut instead.
std::string pad(std::string s, size_t n) {
  s.resize(n, '\0');
  return s;
}

const std::string kJpeg = bytes({0xFF, 0xD8, 0xFF});
const std::string kPng = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
const std::string kTiffLE = bytes({0x49, 0x49, 0x2A, 0x00});
// The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
// of the escape. The length 12 keeps the leading NULs, and the X makes 13 bytes: the cr3short case
// cuts it off again and is no longer recognised.
const std::string kFtypCrx = std::string("\0\0\0\x18" "ftypcrx ", 12) + "X";
const std::string kFtypHeic = std::string("\0\0\0\x18" "ftypheic", 12) + "X";
// Exactly 14 bytes, one too few: the crw14 case expects unknown, and crw15 adds any one byte to be
// recognised.
const std::string kCrw = std::string("II\x1A\0\0\0HEAPCCDR", 14);

// One file to write and what detect must say about it. The extension is expected in lower case
// without its dot, so big.JPG gives jpg, and empty when the name has none.
struct DetectCase {
  const char* name;
  std::string data;
  const char* extension;
  const char* signature;
  // True through the signature or through the extension. A TIFF container is raw as upper.DNG but
  // not as plain.tif, and one.nef is raw on its name alone, while cr3.heic is raw because its
  // contents outweigh its name.
  bool raw_candidate;
};

TEST(Formats, DetectBySignatureAndExtension) {
  const DetectCase cases[] = {
      {"empty.bin", "", "bin", "unknown", false},
      {"one.nef", "\xFF", "nef", "unknown", true},
      {"two.jpg", "\xFF\xD8", "jpg", "unknown", false},
      {"three.bin", kJpeg, "bin", "jpeg", false},
      {"big.JPG", pad(kJpeg, 200), "jpg", "jpeg", false},
      {"png7.png", kPng.substr(0, 7), "png", "unknown", false},
      {"png8", kPng, "", "png", false},
      {"fuji.bin", pad("FUJIFILMCCD-RAW", 15), "bin", "fujifilm-raf", true},
      {"fuji14.raf", "FUJIFILMCCD-RA", "raf", "unknown", true},
      {"x3f.bin", "FOVb", "bin", "sigma-x3f", true},
      {"mrw.bin", std::string("\0MRM", 4), "bin", "minolta-mrw", true},
      {"crw14.bin", kCrw, "bin", "unknown", false},
      {"crw15.bin", kCrw + "x", "bin", "canon-crw", true},
      {"cr3.heic", kFtypCrx, "heic", "canon-cr3", true},
      {"cr3short.cr3", kFtypCrx.substr(0, 12), "cr3", "unknown", true},
      {"photo.heic", kFtypHeic, "heic", "iso-bmff", false},
      {"clip.mp4", pad(std::string("\0\0\0\x20" "ftypisom", 12), 32), "mp4", "iso-bmff", false},
      {"upper.DNG", kTiffLE, "dng", "tiff-container", true},
      {"plain.tif", kTiffLE, "tif", "tiff-container", false},
      {"be.tiff", bytes({0x4D, 0x4D, 0x00, 0x2A}), "tiff", "tiff-container", false},
      {"big.tif", bytes({0x49, 0x49, 0x2B, 0x00}), "tif", "tiff-container", false},
      {"bigbe.tif", bytes({0x4D, 0x4D, 0x00, 0x2B}), "tif", "tiff-container", false},
      {"pana.bin", bytes({0x49, 0x49, 0x55, 0x00}), "bin", "panasonic-rw2", true},
      {"oly1.bin", "IIRO", "bin", "olympus-orf", true},
      {"oly2.bin", "IIRS", "bin", "olympus-orf", true},
      {"oly3.bin", "MMOR", "bin", "olympus-orf", true},
      {"text.txt", "hello world", "txt", "unknown", false},
      {".nef", kTiffLE, "", "tiff-container", false},
      {"dot.", kJpeg, "", "jpeg", false},
      {"mixed.NeF", "", "nef", "unknown", true},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(t / c.name, c.data);
    auto d = formats::detect(t / c.name);
    // The fatal form is needed because the lines below dereference d. It ends the whole test, so
    // later rows are not tried after such a failure.
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->extension, c.extension);
    EXPECT_EQ(d->signature, c.signature);
    EXPECT_EQ(d->raw_candidate, c.raw_candidate);
    // No column is needed for this flag: it must be set exactly when no signature matched, even
    // for empty.bin, whose extension says nothing either.
    EXPECT_EQ(d->extension_only, std::string(c.signature) == "unknown");
  }
}

TEST(Formats, DetectionWireForm) {
  formats::Detection d{"dng", "tiff-container", true, false};
  // The whole text is compared, so key order and the absence of spaces count too. The two flags
  // differ in value, which would expose a swap between them.
  EXPECT_EQ(base::dump(formats::to_json(d)),
            R"({"extension":"dng","signature":"tiff-container","raw_candidate":true,"extension_only":false})");
}

// Failures come back as the system's message with its error number, and the tests hold that text
// exactly.
TEST(Formats, DetectFailures) {
  TempDir t;
  auto missing = formats::detect(t / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto dir = formats::detect(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");

  // A named pipe without a writer is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((t / "x.bin").c_str(), 0644), 0);
  auto fifo = formats::detect(t / "x.bin");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Invalid argument (os error 22)");
  // The name x.bin does not settle the question, so the refused pipe has to end as a plain false
  // here, not as an error or a wait.
  EXPECT_FALSE(formats::candidate(t / "x.bin"));

  // A socket is refused the same way, without an attempt to open it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (t / "s.bin").string();
  // sun_path is a fixed array, so a long temporary folder could overflow it. Strictly less leaves
  // room for the closing NUL, which the copy below includes with its + 1.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket file on disk. It stays there after the descriptor is
  // closed, until the folder is removed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto socket_file = formats::detect(t / "s.bin");
  ::close(sock);
  ASSERT_FALSE(socket_file);
  EXPECT_EQ(socket_file.error(), "Invalid argument (os error 22)");

  // The length 7 keeps the NUL inside the string. System calls would stop reading at it and see
  // only "a", so such a path has to fail.
  EXPECT_FALSE(formats::detect(std::string("a\0b.jpg", 7)));
}

TEST(Formats, NameParts) {
  struct Case {
    const char* path;
    // An absent part differs from an empty one: "end." has an empty extension, "noext" has none. A
    // leading dot starts no extension, so .nef is all stem, yet ..nef splits into "." and nef. An
    // extension that is not valid UTF-8 counts as absent while the stem survives.
    std::optional<std::string> name, ext, stem;
  };
  const Case cases[] = {
      {"/a/b/IMG_1.CR3", "IMG_1.CR3", "CR3", "IMG_1"},
      {"IMG_1.tar.gz", "IMG_1.tar.gz", "gz", "IMG_1.tar"},
      {"/a/b/", "b", std::nullopt, "b"},
      {"/a/b.nef/.", "b.nef", "nef", "b"},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, std::nullopt, std::nullopt},
      {"/a/.nef", ".nef", std::nullopt, ".nef"},
      {"/a/..nef", "..nef", "nef", "."},
      {"/a/end.", "end.", "", "end"},
      {"noext", "noext", std::nullopt, "noext"},
      {"bad.\xFF", "bad.\xFF", std::nullopt, "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Unlike the extension detect reports, these parts keep their case, as CR3 in the first row
    // shows.
    EXPECT_EQ(formats::file_name(c.path), c.name);
    EXPECT_EQ(formats::extension(c.path), c.ext);
    EXPECT_EQ(formats::stem(c.path), c.stem);
  }
}

TEST(Formats, ExtensionTests) {
  struct Case {
    const char* path;
    // Both tests ignore case and look at the last extension only, so a.nef.xmp is neither. Both
    // are also false for a.jpe, although kind_by_name calls it a JPEG.
    bool raw, jpeg;
  };
  const Case cases[] = {
      {"a.nef", true, false},   {"a.NEF", true, false},    {"a.Dng", true, false},  {"a.3FR", true, false},
      {"a.mef", true, false},   {"a.jpg", false, true},    {"a.JPEG", false, true}, {"a.jpe", false, false},
      {".nef", false, false},   {"nef", false, false},     {"a.", false, false},    {"a.nef.xmp", false, false},
      {"a.tif", false, false},  {"a.n\xC3\x89" "f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(formats::is_raw(c.path), c.raw);
    EXPECT_EQ(formats::is_jpeg(c.path), c.jpeg);
  }
  // Ties the published list to the test function: an extension listed there but not accepted by
  // is_raw fails here.
  for (auto e : formats::kRawExtensions) EXPECT_TRUE(formats::is_raw("x." + std::string(e))) << e;
}

TEST(Formats, KindByName) {
  using formats::Kind;
  using formats::Spelling;
  struct Case {
    const char* path;
    Kind kind;
    // Tells apart extensions of one kind: jpg is Usual, jfif Variant and jpe Rare. Names of kind
    // Unknown or NotPhoto carry Usual as well, so the spelling means something only together with
    // a photo kind.
    Spelling spelling;
  };
  const Case cases[] = {
      {"a.jpg", Kind::Jpeg, Spelling::Usual},      {"a.JPEG", Kind::Jpeg, Spelling::Usual},
      {"a.jfif", Kind::Jpeg, Spelling::Variant},   {"a.jpe", Kind::Jpeg, Spelling::Rare},
      {"a.JIF", Kind::Jpeg, Spelling::Rare},       {"a.png", Kind::Png, Spelling::Usual},
      {"a.apng", Kind::Png, Spelling::Variant},    {"a.Tif", Kind::Tiff, Spelling::Usual},
      {"a.tiff", Kind::Tiff, Spelling::Usual},     {"a.pam", Kind::Pnm, Spelling::Usual},
      {"a.webp", Kind::Webp, Spelling::Usual},     {"a.avif", Kind::Avif, Spelling::Usual},
      {"a.HEIC", Kind::Heif, Spelling::Usual},     {"a.heif", Kind::Heif, Spelling::Usual},
      {"a.nef", Kind::Raw, Spelling::Usual},       {"a.DNG", Kind::Raw, Spelling::Usual},
      {"a.nef.xmp", Kind::NotPhoto, Spelling::Usual}, {"a.sqlite", Kind::NotPhoto, Spelling::Usual},
      {"a.gif", Kind::Unknown, Spelling::Usual},   {"jpg", Kind::Unknown, Spelling::Usual},
      {".jpg", Kind::Unknown, Spelling::Usual},    {"a.", Kind::Unknown, Spelling::Usual},
      {"a.jp\xC3\x89g", Kind::Unknown, Spelling::Usual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto n = formats::kind_by_name(c.path);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.spelling, c.spelling);
  }
}

TEST(Formats, Candidate) {
  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: the file does not exist
    // A familiar photo name is enough, whatever the file holds: a.JPG with plain text passes, and
    // so does gone.cr2, which does not exist. Names such as a.TXT or clip.json are turned down
    // even with photo bytes inside. For noext or clip.mp4 the contents decide, so gone.bin is
    // false.
    bool candidate;
  };
  const Case cases[] = {
      {"a.JPG", "not a jpeg", true},
      {"a.heif", "", true},
      {"a.TXT", kJpeg, false},
      {"a.xmp", kJpeg, false},
      {"a.sqlite", kTiffLE, false},
      {"noext", kJpeg, true},
      {"noext2", "hello", false},
      {"a.jpe", kJpeg, true},
      {"a.bin", "GIF89a", false},
      {"clip.mp4", kFtypHeic, true},
      {"clip.json", kFtypHeic, false},
      {"gone.bin", std::nullopt, false},
      {"gone.cr2", std::nullopt, true},
      {"empty", "", false},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string still creates a file; only a missing value leaves the path without one.
    if (c.data) write(t / c.name, *c.data);
    EXPECT_EQ(formats::candidate(t / c.name), c.candidate);
  }
}

TEST(Formats, RealRawFiles) {
  RAW_FOLDER_OR_SKIP(dir);
  struct Case {
    const char* file;
    const char* signature;
  };
  const Case cases[] = {
      {"canon_eos_d30.crw", "canon-crw"},        {"nikon_d1.nef", "tiff-container"},
      {"canon_eos_6d_acr_reduced.dng", "tiff-container"}, {"canon_eos_r6_pruned.cr3", "canon-cr3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = formats::detect(dir / c.file);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->signature, c.signature);
    // The NEF and DNG files carry just the general TIFF signature, so here their extension makes
    // them raw. The CRW and CR3 files are recognised by signatures of their own.
    EXPECT_TRUE(d->raw_candidate);
  }
}

}  // namespace
