// The one reader of image headers and of the TIFF structure: sound headers
// of each format, then a table of damaged ones (cut short, lengths too small
// or past the end, zero and oversize sides), each refused with its text.
#include "previews/headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "previews/ifd.hpp"

namespace {

using headers::Bytes;
using headers::Dimensions;

// The builders below assemble each image header as a byte string from the inside out, so every
// length field is computed from the real body unless a caller overrides it to forge damage. The
// integer helpers rest on the cast to char keeping only the low eight bits: be16(640) gives 02 80,
// le16(640) gives 80 02, and bits above the stated width are dropped silently.
std::string be16(std::uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le24(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Takes the count explicitly because these literals contain NUL bytes, at which the plain
// conversion from a C string would stop. The count must match the literal when it is edited.
std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }

// ---- JPEG

const std::string kSoi = "\xFF\xD8";
// The JPEG length field counts its own two bytes but not the marker, hence the + 2: a 14-byte body
// is declared as 16 and the whole segment takes 18 bytes.
std::string segment(unsigned char marker, const std::string& body) {
  return std::string{'\xFF', char(marker)} + be16(static_cast<std::uint32_t>(body.size() + 2)) + body;
}
const std::string kApp0 = segment(0xE0, bytes("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
// Height is written before width, as the JPEG frame header has it. The last ten bytes are a
// component count of 3 and three bytes for each component, so the body is 15 bytes and the
// declared length 17, or 8 + 3 * 3.
std::string frame(std::uint32_t w, std::uint32_t h) {
  return segment(0xC0, "\x08" + be16(h) + be16(w) + bytes("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10));
}
// A scan header with no picture data after it: the size has to come from the frame header alone.
const std::string kScan = segment(0xDA, bytes("\x01\x01\x00\x00\x3F\x00", 6));

// ---- PNG

const std::string kSignature = "\x89PNG\r\n\x1a\n";
// `length` changes only the declared number; 13 data bytes follow regardless, so a bad length can
// be tested with everything else in place. The width lies at bytes 16 to 19 and the height at 20
// to 23, which is what the cuts at 20 and 24 in the table rely on. The checksum is written as
// zero, so the sound rows also require that the reader does not insist on it.
std::string ihdr(std::uint32_t w, std::uint32_t h, std::uint32_t length = 13) {
  return kSignature + be32(length) + "IHDR" + be32(w) + be32(h) + bytes("\x08\x02\0\0\0", 5) + be32(0);
}

// ---- WebP

std::string riff(const std::string& chunks, std::optional<std::uint32_t> size = std::nullopt) {
  // The RIFF size covers the "WEBP" tag as well as the chunks, hence the + 4: one 18-byte VP8X
  // chunk gives 22. A given `size` replaces only the declared number, so 0 claims an empty body
  // while the 22 bytes are still there.
  return "RIFF" + le32(size.value_or(static_cast<std::uint32_t>(chunks.size() + 4))) + "WEBP" + chunks;
}
// No pad byte is added after data of odd length. The five-byte VP8L data can go without one as the
// last chunk, but a row that puts another chunk after odd data has to add it.
std::string chunk(const std::string& id, const std::string& data, std::optional<std::uint32_t> length = std::nullopt) {
  return id + le32(length.value_or(static_cast<std::uint32_t>(data.size()))) + data;
}
// VP8X stores each side less one in 24 bits, so 800 is written as 799, or 1F 03 00. A zero side
// cannot be expressed: 0 - 1 wraps and would read as 16777216, which is why the zero-side rows use
// VP8.
std::string vp8x(std::uint32_t w, std::uint32_t h) { return chunk("VP8X", bytes("\0\0\0\0", 4) + le24(w - 1) + le24(h - 1)); }
// Three bytes of frame tag, the start code 9D 01 2A, then the sides as they are in 16 bits each:
// ten bytes of data. A `length` of 100 makes the chunk claim more than the RIFF body holds.
std::string vp8(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> length = std::nullopt) {
  return chunk("VP8 ", bytes("\0\0\0\x9D\x01\x2A", 6) + le16(w) + le16(h), length);
}

// ---- HEIF

std::string box(const std::string& type, const std::string& body) {
  // The box size includes its own eight bytes of size and type, so an empty box would declare 8,
  // the smallest size this form can hold.
  return be32(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
}
const std::string kFtyp = box("ftyp", "avif" + be32(0) + "mif1avif");
// The leading zero word is the version and flags of the box, so the sides start four bytes into
// the body.
std::string ispe(std::uint32_t w, std::uint32_t h) { return box("ispe", be32(0) + be32(w) + be32(h)); }
// Nests the properties where the size is looked up: meta, iprp, ipco. `kFtyp` takes 24 bytes, so
// meta starts there and hdlr spans bytes 36 to 63; the cut at 60 therefore leaves meta declaring
// more than the file has.
std::string heif(const std::string& properties) {
  return kFtyp + box("meta", be32(0) + box("hdlr", std::string(20, '\0')) + box("iprp", box("ipco", properties)));
}

// ---- TIFF: little-endian IFD0 at `at` with entries (tag, type, count, value)

using Field = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>;
// `at` must be at least 8, the size of the TIFF header, or the padding length `at - 8` wraps to a
// huge number. Fields are written in the order given, without sorting by tag.
std::string tiff(const std::vector<Field>& fields, std::uint32_t at = 8) {
  std::string s = "II*" + std::string(1, '\0') + le32(at) + std::string(at - 8, '\0') +
                  le16(static_cast<std::uint32_t>(fields.size()));
  // Each entry takes 12 bytes. Writing the value as 32 bits also suits a SHORT here, since in
  // little-endian order its two bytes come first in the value field; big-endian data needs other
  // padding.
  for (auto [tag, type, count, value] : fields) s += le16(tag) + le16(type) + le32(count) + le32(value);
  // The zero offset says that no further IFD follows. The orientation rows cut exactly these four
  // bytes, or eight to lose a value too.
  return s + le32(0);
}

struct Case {
  const char* what;
  // A plain function pointer lets one loop drive the readers of every format, so each must keep
  // this signature.
  std::expected<Dimensions, std::string> (*read)(const Bytes&);
  std::string data;
  std::string error;  // empty: `size` expected
  // Left at its default in the rows that expect an error, where it is not compared.
  Dimensions size{};
};

}  // namespace

TEST(PreviewHeaders, SizesAndDamage) {
  const std::string jpeg = kSoi + kApp0 + frame(640, 480) + kScan;
  const std::string png = ihdr(300, 200);
  // Width is a SHORT (type 3) and height a LONG (type 4), so one sound file covers both types a
  // side may have.
  const std::string tiff_ok = tiff({{0x100, 3, 1, 640}, {0x101, 4, 1, 480}});
  // The cuts are placed by offset. JPEG at 30 ends just after the component count, as SOI and APP0
  // take 20 bytes and the frame would end at 39. WebP at 26 falls inside the width at bytes 24 to
  // 26, and TIFF at 20 inside the first entry, bytes 10 to 21. The VP8L row packs both sides less
  // one into 14 bits each: 639 | 479 << 14 is 640 x 480.
  const Case cases[] = {
      // Sound headers.
      {"jpeg", headers::jpeg_size, jpeg, "", {640, 480}},
      {"jpeg with fill bytes", headers::jpeg_size, kSoi + "\xFF\xFF" + frame(64, 48), "", {64, 48}},
      {"png", headers::png_size, png, "", {300, 200}},
      {"png whose IHDR ends after the sides", headers::png_size, png.substr(0, 24), "", {300, 200}},
      {"webp VP8X", headers::webp_size, riff(vp8x(800, 456)), "", {800, 456}},
      {"webp VP8", headers::webp_size, riff(vp8(640, 480)), "", {640, 480}},
      {"webp VP8L", headers::webp_size, riff(chunk("VP8L", "\x2F" + le32(639 | 479u << 14))), "", {640, 480}},
      {"heif", headers::heif_size, heif(ispe(4000, 3000)), "", {4000, 3000}},
      {"tiff", headers::tiff_size, tiff_ok, "", {640, 480}},
      {"pnm", headers::pnm_size, "P6\n# comment\n300 200\n255\n", "", {300, 200}},

      // JPEG.
      {"jpeg without SOI", headers::jpeg_size, kApp0 + frame(640, 480), "invalid JPEG: no start of image"},
      {"jpeg cut in its frame header", headers::jpeg_size, (kSoi + kApp0 + frame(640, 480)).substr(0, 30),
       "invalid JPEG: truncated segment"},
      {"jpeg segment past the end", headers::jpeg_size, kSoi + "\xFF\xE0" + be16(100) + "JFIF",
       "invalid JPEG: truncated segment"},
      {"jpeg segment length below 2", headers::jpeg_size, kSoi + "\xFF\xE0" + be16(1) + frame(640, 480),
       "invalid JPEG: bad segment length"},
      {"jpeg frame header too short for its components", headers::jpeg_size,
       kSoi + segment(0xC0, "\x08" + be16(480) + be16(640) + "\x03"), "invalid JPEG: bad frame header"},
      {"jpeg scan before any frame", headers::jpeg_size, kSoi + kScan + frame(640, 480),
       "invalid JPEG: no frame header"},
      {"jpeg zero width", headers::jpeg_size, kSoi + frame(0, 480), "invalid JPEG: bad image size"},
      {"jpeg zero height", headers::jpeg_size, kSoi + frame(640, 0), "invalid JPEG: bad image size"},

      // PNG.
      {"png without signature", headers::png_size, png.substr(8), "invalid PNG: no signature"},
      {"png cut before the sides", headers::png_size, png.substr(0, 20), "invalid PNG: no IHDR chunk"},
      {"png first chunk not IHDR", headers::png_size, kSignature + be32(13) + "tEXt" + png.substr(16),
       "invalid PNG: no IHDR chunk"},
      {"png IHDR length 12", headers::png_size, ihdr(300, 200, 12), "invalid PNG: bad IHDR length"},
      {"png IHDR length 0", headers::png_size, ihdr(300, 200, 0), "invalid PNG: bad IHDR length"},
      {"png zero width", headers::png_size, ihdr(0, 200), "invalid PNG: bad image size"},
      {"png zero height", headers::png_size, ihdr(300, 0), "invalid PNG: bad image size"},
      {"png oversize width", headers::png_size, ihdr(0x80000000, 200), "invalid PNG: bad image size"},
      {"png oversize height", headers::png_size, ihdr(300, 0xFFFFFFFF), "invalid PNG: bad image size"},

      // WebP.
      {"webp not RIFF", headers::webp_size, "RIFX" + riff(vp8x(8, 8)).substr(4), "invalid WebP: no RIFF header"},
      {"webp RIFF size 0", headers::webp_size, riff(vp8x(800, 456), 0), "invalid WebP: truncated chunk"},
      {"webp chunk past the RIFF body", headers::webp_size, riff(vp8(640, 480, 100)),
       "invalid WebP: truncated chunk"},
      {"webp cut in the canvas size", headers::webp_size, riff(vp8x(800, 456)).substr(0, 26),
       "invalid WebP: truncated chunk"},
      {"webp VP8X length 0", headers::webp_size,
       riff(chunk("VP8X", bytes("\0\0\0\0", 4) + le24(799) + le24(455), 0), 22), "invalid WebP: bad VP8X chunk"},
      {"webp VP8 without start code", headers::webp_size, riff(chunk("VP8 ", std::string(10, '\0'))),
       "invalid WebP: bad VP8 chunk"},
      {"webp VP8L without signature", headers::webp_size, riff(chunk("VP8L", "\x2E" + le32(0))),
       "invalid WebP: bad VP8L chunk"},
      {"webp no image chunk", headers::webp_size, riff(chunk("ALPH", std::string(10, '\0'))),
       "invalid WebP: no image chunk"},
      {"webp VP8 zero width", headers::webp_size, riff(vp8(0, 480)), "invalid WebP: bad image size"},
      {"webp VP8 zero height", headers::webp_size, riff(vp8(640, 0)), "invalid WebP: bad image size"},

      // HEIF.
      {"heif without ftyp", headers::heif_size, heif(ispe(4000, 3000)).substr(kFtyp.size()),
       "invalid HEIF: no file type box"},
      {"heif cut in meta", headers::heif_size, heif(ispe(4000, 3000)).substr(0, 60), "invalid HEIF: truncated box"},
      {"heif box size 4", headers::heif_size, kFtyp + be32(4) + "meta" + be32(0), "invalid HEIF: bad box size"},
      {"heif no ispe", headers::heif_size, heif(box("pixi", be32(0))), "invalid HEIF: no image size"},
      {"heif ispe too short", headers::heif_size, heif(box("ispe", be32(0) + be32(4000))), "invalid HEIF: bad ispe box"},
      {"heif zero width", headers::heif_size, heif(ispe(0, 3000)), "invalid HEIF: bad image size"},
      {"heif oversize height", headers::heif_size, heif(ispe(4000, 0x80000000)), "invalid HEIF: bad image size"},

      // TIFF.
      {"tiff IFD0 past the end", headers::tiff_size, tiff_ok.substr(0, 4) + le32(4096) + tiff_ok.substr(8),
       "invalid EXIF data: truncated IFD count"},
      {"tiff cut in IFD0", headers::tiff_size, tiff_ok.substr(0, 20), "invalid EXIF data: truncated IFD"},
      {"tiff value past the end", headers::tiff_size, tiff({{0x100, 3, 1, 640}, {0x101, 3, 1, 480}, {0x11A, 5, 1, 4096}}),
       "invalid EXIF data: truncated field value"},
      {"tiff no width", headers::tiff_size, tiff({{0x101, 3, 1, 480}}), "invalid TIFF: no image size"},
      {"tiff zero width", headers::tiff_size, tiff({{0x100, 3, 1, 0}, {0x101, 3, 1, 480}}),
       "invalid TIFF: bad image size"},
      {"tiff oversize width", headers::tiff_size, tiff({{0x100, 4, 1, 0x80000000}, {0x101, 3, 1, 480}}),
       "invalid TIFF: bad image size"},

      // PNM.
      {"pnm cut before the height", headers::pnm_size, "P6\n300", "invalid PNM: bad header"},
      {"pnm without maximum value", headers::pnm_size, "P6\n300 200\n", "invalid PNM: bad header"},
      {"pnm zero width", headers::pnm_size, "P6\n0 200\n255\n", "invalid PNM: bad image size"},
      {"pnm oversize height", headers::pnm_size, "P5 7 4294967295 255 ", "invalid PNM: bad image size"},
  };
  for (const auto& c : cases) {
    auto got = c.read(Bytes::view(c.data));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so `error()` is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.size) << c.what;
    } else {
      // Has to be an ASSERT: the next line calls `error()`, which is undefined on a result that
      // holds a value. The price is that the first unexpected success ends the test and leaves the
      // later rows unrun.
      ASSERT_FALSE(got.has_value()) << c.what;
      // Compares the whole text, so rewording a message in a reader means changing its rows here.
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

// The orientation of previews and layout sizes needs only the entries up to
// its own to be whole: damage elsewhere in IFD0 does not lose it.
TEST(PreviewHeaders, ExifOrientation) {
  // The first entry holds its four characters inside the value field, and the orientation comes
  // second, so the reader has to step over an entry to find it. The block is 38 bytes: the
  // orientation entry spans 22 to 33 with its value at 30, exactly where the cut by eight bytes
  // falls.
  const std::string le = tiff({{0x010F, 2, 4, 0x0061626B}, {0x0112, 3, 1, 6}});
  // Spelled out by hand because `tiff` writes only little-endian. A big-endian SHORT fills the
  // first two bytes of the value field, hence 6 and then 0; a 32-bit 6 would put zero there.
  const std::string be = "MM" + bytes("\0*", 2) + be32(8) + be16(1) + be16(0x0112) + be16(3) + be32(1) + be16(6) +
                         be16(0) + be32(0);
  struct {
    const char* what;
    std::string block;
    // Damage and a plain absence both come out as nullopt; no error text is expected here. The row
    // with a value past the block still wants 6, whereas `tiff_size` refuses such a field.
    std::optional<std::uint16_t> want;
  } const cases[] = {
      {"little-endian", le, 6},
      {"big-endian", be, 6},
      {"after the Exif prefix", bytes("Exif\0\0", 6) + le, 6},
      {"no orientation", tiff({{0x010F, 2, 4, 0x0061626B}}), std::nullopt},
      {"orientation not a SHORT", tiff({{0x0112, 4, 1, 6}}), std::nullopt},
      {"another value past the block", tiff({{0x010F, 2, 64, 4096}, {0x0112, 3, 1, 6}}), 6},
      {"IFD0 without its next-IFD offset", le.substr(0, le.size() - 4), 6},
      {"cut inside the orientation entry", le.substr(0, le.size() - 8), std::nullopt},
      {"IFD0 past the block", le.substr(0, 4) + le32(4096) + le.substr(8), std::nullopt},
      {"no TIFF header", "XX" + le.substr(2), std::nullopt},
  };
  for (const auto& c : cases) {
    // The span does not own the bytes; they belong to `cases`, which outlives the call.
    auto span = std::span(reinterpret_cast<const unsigned char*>(c.block.data()), c.block.size());
    EXPECT_EQ(ifd::orientation(span), c.want) << c.what;
  }
}
