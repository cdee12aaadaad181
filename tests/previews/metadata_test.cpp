// Camera facts: the record's two forms, the EXIF reader and its container
// locators, header dimensions, the source order and the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "dng.hpp"
#include "previews/metadata.hpp"
#include "previews/preview.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "support/raw_photos.hpp"

using metadata::Metadata;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- a tiny TIFF/IFD writer ----

struct Tag {
  // Entries go into the directory in the order the caller lists them; nothing sorts or merges
  // them, so a test can give the same tag twice.
  std::uint16_t tag;
  // TIFF's type number: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 9 SLONG, 10
  // SRATIONAL, 11 FLOAT.
  std::uint16_t type;
  // Counts values, not bytes: a RATIONAL of eight bytes has count 1. It is written as given and
  // never checked against `data`, so a case can state a count of 0 or one that differs from the
  // bytes.
  std::uint32_t count;
  std::string data;  // the value's bytes, already in the block's byte order
};

// Builds integers byte by byte with shifts, so the fixtures come out the same whatever the byte
// order of the machine running the tests.
struct Order {
  bool little = true;
  std::string u16(std::uint16_t v) const {
    std::string s(2, '\0');
    // 0x1234 gives the bytes 34 12 when little and 12 34 when big.
    s[little ? 0 : 1] = static_cast<char>(v & 0xFF);
    s[little ? 1 : 0] = static_cast<char>(v >> 8);
    return s;
  }
  std::string u32(std::uint32_t v) const {
    std::string s(4, '\0');
    // Byte k counts from the least significant end, so it lands at index k when little and at 3 -
    // k when big.
    for (int k = 0; k < 4; ++k) s[little ? k : 3 - k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
  }
};

// EXIF text counts its closing NUL: "Canon" is stored as six bytes with count 6. Adding the
// character '\0' appends one real zero byte, which a C string literal could not do.
Tag ascii(std::uint16_t tag, const std::string& text) { return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'}; }
// Takes the bytes as they are, with no NUL added, for texts with inner NULs, extra padding, no
// terminator or invalid UTF-8.
Tag ascii_raw(std::uint16_t tag, const std::string& bytes) { return {tag, 2, static_cast<std::uint32_t>(bytes.size()), bytes}; }

// A TIFF structure: IFD0 with `ifd0`, and an Exif IFD with `exif` when given.
// `damage` appends an entry whose value points far outside the block, in
// IFD0 ("ifd0") or in the Exif IFD ("exif").
std::string tiff(const std::vector<Tag>& ifd0_in, const std::vector<Tag>& exif, bool little = true, const std::string& damage = "") {
  // Layout: 8 header bytes, IFD0, IFD0's long values, then the Exif IFD and its long values. `o`
  // orders only what is written here; the bytes in Tag::data are copied as they are, so numeric
  // tags must already match `little`.
  Order o{little};
  std::vector<Tag> ifd0 = ifd0_in;
  // Damage asked for in the Exif IFD needs that directory to exist, even when `exif` is empty.
  const bool with_exif = !exif.empty() || damage == "exif";
  // The pointer is a LONG of four bytes and so sits inside its entry. Its placeholder therefore
  // adds nothing to data_size, and patching in the real offset later moves nothing.
  if (with_exif) ifd0.push_back({0x8769, 4, 1, o.u32(0)});  // patched below
  // A two-byte entry count, twelve bytes per entry and a four-byte offset of the next directory.
  auto ifd_size = [](size_t n) { return 2 + 12 * n + 4; };
  // Must agree with emit below on which values leave the entry (more than four bytes) and on
  // padding them to an even length, or the Exif pointer would miss its directory.
  auto data_size = [](const std::vector<Tag>& tags) {
    size_t s = 0;
    for (auto& t : tags)
      if (t.data.size() > 4) s += t.data.size() + (t.data.size() & 1);
    return s;
  };
  // The damaged entry is not in the vectors, so it is counted here; otherwise the offsets after it
  // would be twelve bytes short.
  const size_t n0 = ifd0.size() + (damage == "ifd0" ? 1 : 0);
  const size_t n1 = exif.size() + (damage == "exif" ? 1 : 0);
  const size_t ifd0_at = 8;
  const size_t data0_at = ifd0_at + ifd_size(n0);
  // With "Canon" and "Canon EOS R5" plus the pointer, IFD0 takes 2 + 36 + 4 = 42 bytes, its data
  // starts at 50 and holds 6 + 14 bytes, so the Exif IFD is at 70.
  const size_t exif_at = data0_at + data_size(ifd0);
  if (with_exif) ifd0.back().data = o.u32(static_cast<std::uint32_t>(exif_at));

  // Appends one directory followed by its long values. `at` has to equal the length of `out` at
  // the call, since the value offsets are computed from it and not from `out`.
  auto emit = [&](std::string& out, const std::vector<Tag>& tags, size_t at, size_t count, bool damaged) {
    std::string dir = o.u16(static_cast<std::uint16_t>(count));
    std::string data;
    size_t data_at = at + ifd_size(count);
    for (auto& t : tags) {
      dir += o.u16(t.tag) + o.u16(t.type) + o.u32(t.count);
      // A value of up to four bytes is stored in the entry's offset field itself, at the left and
      // filled with zeros, whatever the byte order.
      if (t.data.size() <= 4) {
        dir += t.data + std::string(4 - t.data.size(), '\0');
      } else {
        // Offsets count from the start of the TIFF block, not of the file around it, so the same
        // block works inside any container.
        dir += o.u32(static_cast<std::uint32_t>(data_at + data.size()));
        data += t.data;
        if (t.data.size() & 1) data += '\0';
      }
    }
    // An ASCII entry of 100 bytes at offset 0x7FFFFFF0. It comes after the sound entries, so a
    // reader that fails on it has already passed the usable ones.
    if (damaged) dir += o.u16(0x9999) + o.u16(2) + o.u32(100) + o.u32(0x7FFFFFF0);
    // A next-directory offset of zero ends the chain.
    dir += o.u32(0);
    out += dir + data;
  };
  // The two letters tell a reader the byte order of all that follows; the number 42 after them is
  // already written in that order.
  std::string out = little ? "II" : "MM";
  out += o.u16(42) + o.u32(static_cast<std::uint32_t>(ifd0_at));
  emit(out, ifd0, ifd0_at, n0, damage == "ifd0");
  if (with_exif) emit(out, exif, exif_at, n1, damage == "exif");
  return out;
}

// The helpers below fix their value bytes with this order. Use them only in a block built with
// `little` true; a big-endian block needs its values spelled out with be16 and be32.
Order LE{true};
Tag short_tag(std::uint16_t tag, std::uint16_t v) { return {tag, 3, 1, LE.u16(v)}; }
Tag long_tag(std::uint16_t tag, std::uint32_t v) { return {tag, 4, 1, LE.u32(v)}; }
Tag slong_tag(std::uint16_t tag, std::uint32_t v) { return {tag, 9, 1, LE.u32(v)}; }
// One value of eight bytes, numerator first, so it is stored outside the entry. A zero denominator
// is allowed here and used by the tests.
Tag rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) { return {tag, 5, 1, LE.u32(n) + LE.u32(d)}; }
Tag srational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) { return {tag, 10, 1, LE.u32(n) + LE.u32(d)}; }

std::string be16(std::uint16_t v) { return Order{false}.u16(v); }
std::string be32(std::uint32_t v) { return Order{false}.u32(v); }

// ---- containers ----

// A JPEG header: SOI, the EXIF segment (when given), SOF0 with the size, EOI.
std::string jpeg(const std::string& exif_block, std::uint16_t w = 64, std::uint16_t h = 48) {
  // There is no scan data after the frame header, so the result serves readers of headers and
  // segments, not a decoder.
  std::string s = "\xFF\xD8";
  // The segment length counts its own two bytes: 2 + 14 = 16. The string needs its explicit length
  // because it holds NULs.
  s += "\xFF\xE0" + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  // The length is the block plus 8: two bytes for the length itself and six for the "Exif" prefix.
  // It is a 16-bit field, so a block above 65,527 bytes would wrap.
  if (!exif_block.empty()) s += "\xFF\xE1" + be16(static_cast<std::uint16_t>(exif_block.size() + 8)) + std::string("Exif\0\0", 6) + exif_block;
  // Height comes before width in a frame header. The length 17 is 8 fixed bytes, itself included,
  // plus three components of three bytes.
  s += "\xFF\xC0" + be16(17) + std::string("\x08", 1) + be16(h) + be16(w) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += "\xFF\xD9";
  return s;
}

// The bitwise CRC-32 that PNG prescribes, starting from all ones and inverted at the end. A table
// is not worth it for blocks this small.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  // The bytes must be unsigned: a negative char would be sign-extended and flip the upper 24 bits
  // of `c` as well.
  for (unsigned char b : data) {
    c ^= b;
    // `0u - (c & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // The length field covers the data alone, while the checksum covers type and data.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

std::string png(const std::string& exif_block, std::uint32_t w = 30, std::uint32_t h = 20) {
  std::string s = "\x89PNG\r\n\x1a\n";
  // The header chunk has 13 bytes: width, height and five single-byte fields. The image data chunk
  // is left out, as only the metadata and the size are read.
  s += png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5));
  if (!exif_block.empty()) s += png_chunk("eXIf", exif_block);
  s += png_chunk("IEND", "");
  return s;
}

// `with_prefix` puts the JPEG-style "Exif" prefix before the block, so that the reader is tried
// with both forms found in WebP files.
std::string webp(const std::string& exif_block, bool with_prefix = false) {
  auto chunk = [](const std::string& id, const std::string& data) {
    std::string c = id + LE.u32(static_cast<std::uint32_t>(data.size())) + data;
    // An odd chunk is padded with a byte its own size field does not count. The outer RIFF size
    // does include it, as it is taken from the finished body.
    if (data.size() & 1) c += '\0';
    return c;
  };
  std::string body = "WEBP";
  // Flag 0x08 announces an EXIF chunk. The canvas is stored as size minus one in three bytes, so
  // 0x3F means 64 by 64.
  body += chunk("VP8X", std::string("\x08\0\0\0\x3F\0\0\x3F\0\0", 10));
  body += chunk("EXIF", (with_prefix ? std::string("Exif\0\0", 6) : std::string()) + exif_block);
  return "RIFF" + LE.u32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string box(const std::string& type, const std::string& content) {
  // A box's size includes its own eight header bytes: empty content gives 8.
  return be32(static_cast<std::uint32_t>(content.size() + 8)) + type + content;
}

// A HEIF container with an Exif item: stored in "mdat" at a file offset
// ("file"), inside "idat" ("idat"), or split in two extents ("split");
// "spin" gives item locations whose fields take no bytes at all, with
// 65,535 extents per item.
std::string heif(const std::string& exif_block, const std::string& form = "file") {
  // The item starts with the distance from the end of this field to the TIFF header: 6 here, which
  // skips the "Exif" prefix.
  const std::string item = be32(6) + std::string("Exif\0\0", 6) + exif_block;
  const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  // The "pict" handler marks the meta box as describing images. Around it stand version and flags,
  // a zero field, twelve reserved bytes and an empty name.
  const std::string hdlr = box("hdlr", be32(0) + be32(0) + "pict" + std::string(12, '\0') + std::string(1, '\0'));
  // Version 2 entries: item number, protection index, four-letter type and an empty name. Item 1
  // is the image and item 2 the Exif data; the numbers must match those used in iloc.
  const std::string infe_hvc = box("infe", std::string("\x02\0\0\0", 4) + be16(1) + be16(0) + "hvc1" + std::string(1, '\0'));
  const std::string infe_exif = box("infe", std::string("\x02\0\0\0", 4) + be16(2) + be16(0) + "Exif" + std::string(1, '\0'));
  const std::string iinf = box("iinf", be32(0) + be16(2) + infe_hvc + infe_exif);
  const bool idat = form == "idat";
  // iloc: version 1, offset/length size 4, base offset size 0, index size 0.
  auto iloc = [&](std::uint32_t mdat_data) {
    // All four field sizes are zero, so an extent costs no bytes. 32,000 bytes of items claim 4000
    // * 65,535 = 262,140,000 extents, all within the box, and a reader that loops over them would
    // be busy for long without ever running out of data.
    if (form == "spin") {
      std::string c = std::string("\x01\0\0\0", 4) + std::string("\x00\x00", 2) + be16(4000);
      for (int k = 0; k < 4000; ++k) c += be16(7) + be16(0) + be16(0) + be16(0xFFFF);
      return box("iloc", c);
    }
    // The byte 0x44 packs two sizes of four bits each: four bytes for offsets and four for
    // lengths. The zero byte after it says there is no base offset and no extent index.
    std::string c = std::string("\x01\0\0\0", 4) + std::string("\x44\x00", 2) + be16(2);
    c += be16(1) + be16(0) + be16(0) + be16(1) + be32(mdat_data) + be32(4);  // the image item (4 bytes)
    // The second field is the construction method: 0 counts offsets from the start of the file, 1
    // from the start of the idat content.
    c += be16(2) + be16(idat ? 1 : 0) + be16(0);
    if (form == "split") {
      // The second extent takes whatever the first leaves, so an item of odd length loses no byte.
      // The cut falls inside the EXIF block, and a reader has to join both parts before parsing.
      const std::uint32_t half = static_cast<std::uint32_t>(item.size() / 2);
      c += be16(2) + be32(mdat_data + 4) + be32(half) + be32(mdat_data + 4 + half) + be32(static_cast<std::uint32_t>(item.size() - half));
    } else {
      // In mdat the item follows the image's four bytes, hence the + 4; in idat it comes first, at
      // 0.
      c += be16(1) + be32(idat ? 0 : mdat_data + 4) + be32(static_cast<std::uint32_t>(item.size()));
    }
    return box("iloc", c);
  };
  const std::string idat_box = idat ? box("idat", item) : std::string();
  // Sizes do not depend on the offsets, so lay out once and fill in.
  const size_t meta_size = 8 + 4 + hdlr.size() + iinf.size() + iloc(0).size() + idat_box.size();
  // The file offset of the first content byte of mdat: all that precedes it plus mdat's own eight
  // header bytes. It must equal the real layout, so a new box placed before mdat has to be added
  // to the sum.
  const std::uint32_t mdat_data = static_cast<std::uint32_t>(ftyp.size() + meta_size + 8);
  const std::string meta = box("meta", be32(0) + hdlr + iinf + iloc(mdat_data) + idat_box);
  // The four zero bytes stand for the image item, so mdat has that content even when the Exif item
  // lives in idat.
  const std::string mdat = box("mdat", std::string("\0\0\0\0", 4) + (idat ? std::string() : item));
  return ftyp + meta + mdat;
}

// Writes a fixture and returns its path. The extension in `name` matters to the code under test,
// as several cases differ in nothing else.
fs::path put(const TempDir& dir, const std::string& name, const std::string& data) {
  auto p = dir / name;
  testing_support::write(p, data);
  return p;
}

std::string json(const Metadata& m) { return metadata::write(m); }

// The six tags of a typical camera JPEG.
std::vector<Tag> ifd0_tags() { return {ascii(0x010F, "Canon"), ascii(0x0110, "Canon EOS R5")}; }
// The numbers are little-endian, so this list belongs in a little-endian block. 28/10 and 1/250
// become the 2.8 and 0.004 of the expected record.
std::vector<Tag> exif_tags() {
  return {ascii(0x9003, "2024:05:06 14:03:22"), ascii(0xA434, "RF24-70mm F2.8 L IS USM"), short_tag(0x8827, 100),
          rational(0x829D, 28, 10), rational(0x829A, 1, 250)};
}
// The size is left open because it comes from the container's header and not from these tags, so
// it differs from case to case.
const char* kTypical =
    R"({"camera":"Canon EOS R5","lens":"RF24-70mm F2.8 L IS USM","iso":100.0,"aperture":2.8,"exposure":0.004,)"
    R"("capturedAt":"2024-05-06T14:03:22","width":%W%,"height":%H%,"source":"EXIF"})";

std::string typical(std::uint32_t w, std::uint32_t h) {
  // Works on a copy. Both placeholders must be present in the text, as the results of find are
  // used unchecked; each is three characters long.
  std::string s = kTypical;
  s.replace(s.find("%W%"), 3, std::to_string(w));
  s.replace(s.find("%H%"), 3, std::to_string(h));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record

TEST(MetadataRecord, WrittenForm) {
  Metadata m;
  // A default record writes all its keys: unknown numbers are null, while unknown texts are empty
  // and an unknown size is 0.
  EXPECT_EQ(json(m), R"({"camera":"","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":0,"height":0,"source":""})");
  m.camera = "Nikon \"Z\"";
  m.iso = 6400;
  // JSON has no way to write NaN or infinity, so both must come out as null.
  m.aperture = NAN;
  m.exposure = INFINITY;
  // The largest 32-bit value, which would turn negative if it passed through a signed int.
  m.width = 4294967295u;
  EXPECT_EQ(json(m), R"({"camera":"Nikon \"Z\"","lens":"","iso":6400.0,"aperture":null,"exposure":null,"capturedAt":"","width":4294967295,"height":0,"source":""})");
  // The sum is not exactly 0.3, and the text must keep enough digits to give back the same double.
  m.aperture = 0.1 + 0.2;
  EXPECT_NE(json(m).find(R"("aperture":0.30000000000000004)"), std::string::npos);
}

TEST(MetadataRecord, ReadFormTable) {
  struct Case {
    const char* text;
    const char* written;  // the record as written again, or nullptr when invalid
    const char* error;    // a part of the error text
  };
  // What reading `{}` must give: missing keys are no error and take their defaults.
  const char* empty = R"({"camera":"","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":0,"height":0,"source":""})";
  // The rows pin down where null is allowed (iso) and where it is not (camera, width), that
  // unknown keys are skipped yet may not repeat, and that sizes must be whole numbers: 100.0 and
  // 1e2 are refused although their values are whole.
  const Case cases[] = {
      {"{}", empty, ""},
      {" \n\t{ } \r\n", empty, ""},
      {R"({"camera":"A","lens":"L","iso":200,"aperture":1.8,"exposure":2.5e-3,"capturedAt":"2020-01-02T03:04:05","width":10,"height":20,"source":"LibRaw"})",
       R"({"camera":"A","lens":"L","iso":200.0,"aperture":1.8,"exposure":0.0025,"capturedAt":"2020-01-02T03:04:05","width":10,"height":20,"source":"LibRaw"})", ""},
      {R"({"iso":null,"other":[1,{"x":null}],"camera":"\u00e9\ud83d\ude00"})",
       R"({"camera":"é😀","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":0,"height":0,"source":""})", ""},
      // A capture time that is not a date reads as none.
      {R"({"capturedAt":"    -  -  T  :  :  "})", empty, ""},
      {R"({"capturedAt":"2024-02-30T10:00:00"})", empty, ""},
      {R"({"other":1,"other":2})", nullptr, "duplicate field `other`"},
      {R"({"camera":"A","camera":"B"})", nullptr, "duplicate field `camera` at line 1 column"},
      {R"({"camera":null})", nullptr, "invalid type: null, expected a string at line 1 column 14"},
      {R"({"lens":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {R"({"iso":"100"})", nullptr, "invalid type: string \"100\", expected f64"},
      {R"({"width":100.0})", nullptr, "invalid type: floating point `100.0`, expected u32"},
      {R"({"width":1e2})", nullptr, "expected u32"},
      {R"({"height":-1})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"height":4294967296})", nullptr, "expected u32"},
      {R"({"width":null})", nullptr, "invalid type: null, expected u32"},
      {R"({"width":"1"})", nullptr, "expected u32"},
      {R"({"iso":1e999})", nullptr, "number out of range"},
      {"[]", nullptr, "invalid type: sequence, expected struct Metadata"},
      {"", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"hello", nullptr, "expected value at line 1 column 1"},
      {"nope", nullptr, "expected ident at line 1 column 2"},
      {"{}x", nullptr, "trailing characters at line 1 column 3"},
      {"{\n\"camera\":\"a\",}", nullptr, "trailing comma at line 2 column"},
      {R"({"camera":"a")", nullptr, "EOF while parsing an object"},
      {R"({"camera":"a\q"})", nullptr, "invalid escape"},
  };
  for (const auto& c : cases) {
    auto r = metadata::parse(c.text);
    if (c.written) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a record.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(json(*r), c.written) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Matches a part of the message, so a row can leave out the column where it does not matter.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // A written record reads back as itself, U+FFFD included.
  Metadata m;
  // The literal is split because a hex escape takes as many hex digits as follow, and the "ca"
  // after it would be read as part of the last byte.
  m.camera = "Le\xEF\xBF\xBD" "ca";
  // A third has no finite decimal form, so the comparison below holds only if the written digits
  // restore the exact double.
  m.exposure = 1.0 / 3;
  m.height = 7;
  EXPECT_EQ(json(*metadata::parse(json(m))), json(m));
  // Invalid UTF-8 in a text reads with U+FFFD.
  auto bad = metadata::parse("{\"lens\":\"a\xFF\x62\"}");
  // A stray byte costs one character and not the whole record.
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->lens, "a\xEF\xBF\xBD" "b");
}

// ---------------------------------------------------------------------------
// The EXIF reader

TEST(MetadataRaster, TagRules) {
  struct Case {
    std::vector<Tag> ifd0;
    std::vector<Tag> exif;
    // Each case looks at a single key, so a row names just the tags that bear on it.
    const char* key;
    const char* value;  // the key's value in the written form
  };
  // Eighteen ASCII bytes and a two-byte character: cutting the text to the 19 bytes of a date and
  // time would split that character. The expected result is an empty time.
  const std::string non_ascii = "2024:05:06 14:03:2\xC3\xA9";  // byte 19 inside a character
  // Make and model are joined unless the model already starts with the make's first word as a
  // whole word: "NIKON CORPORATION" with "NIKON Z 6" gives the model alone, but "Canonet QL17"
  // still gets "Canon" in front. Blanks around camera names are trimmed, while the lens text stays
  // as it is.
  const Case cases[] = {
      {{}, {ascii(0x9003, "2024:05:06 14:03:22")}, "capturedAt", R"("2024-05-06T14:03:22")"},
      {{}, {ascii(0x9003, "2024-05-06 14:03:22")}, "capturedAt", R"("2024-05-06T14:03:22")"},
      {{}, {ascii(0x9003, "2024:05:06 14:03:22.50+02:00")}, "capturedAt", R"("2024-05-06T14:03:22")"},
      {{}, {ascii(0x9003, "2024:05:06")}, "capturedAt", R"("")"},
      // No clock set: blanks, padding and zeros are no capture time.
      {{}, {ascii(0x9003, "                   ")}, "capturedAt", R"("")"},
      {{}, {ascii(0x9003, "    :  :     :  :  ")}, "capturedAt", R"("")"},
      {{}, {ascii(0x9003, "0000:00:00 00:00:00")}, "capturedAt", R"("")"},
      {{}, {ascii(0x9003, "2024:13:06 14:03:22")}, "capturedAt", R"("")"},
      {{}, {ascii_raw(0x9003, std::string("2024:05:06 14:03:22\0\0\0", 22))}, "capturedAt", R"("2024-05-06T14:03:22")"},
      {{}, {ascii_raw(0x9003, non_ascii)}, "capturedAt", R"("")"},
      {{}, {{0x9003, 7, 20, "2024:05:06 14:03:22"}}, "capturedAt", R"("")"},  // UNDEFINED, not text
      {{}, {long_tag(0x8827, 5)}, "capturedAt", R"("")"},
      {{ascii(0x010F, "NIKON CORPORATION"), ascii(0x0110, "NIKON Z 6")}, {}, "camera", R"("NIKON Z 6")"},
      {{ascii(0x010F, "Canon"), ascii(0x0110, "Canon EOS R5")}, {}, "camera", R"("Canon EOS R5")"},
      {{ascii(0x010F, "Canon"), ascii(0x0110, "Canonet QL17")}, {}, "camera", R"("Canon Canonet QL17")"},
      {{ascii(0x010F, "SONY"), ascii(0x0110, "ILCE-7M3")}, {}, "camera", R"("SONY ILCE-7M3")"},
      {{ascii(0x010F, " ")}, {}, "camera", R"("")"},
      {{ascii(0x0110, "X-T5")}, {}, "camera", R"("X-T5")"},
      {{ascii(0x010F, "FUJIFILM  "), ascii(0x0110, " X-T5\xE3\x80\x80")}, {}, "camera", R"("FUJIFILM X-T5")"},
      {{ascii(0x010F, "Sony")}, {}, "camera", R"("Sony")"},
      {{ascii_raw(0x010F, std::string("Leica\0Camera AG\0", 16))}, {}, "camera", R"("Leica")"},
      {{ascii_raw(0x010F, "Le\xFFica")}, {}, "camera", "\"Le\xEF\xBF\xBDica\""},
      {{{0x010F, 2, 0, ""}, ascii(0x0110, "M")}, {}, "camera", R"("M")"},
      {{}, {ascii(0xA434, " 50mm  ")}, "lens", R"(" 50mm  ")"},
      {{}, {rational(0x829A, 1, 250)}, "exposure", "0.004"},
      {{}, {rational(0x829A, 30, 1)}, "exposure", "30.0"},
      {{}, {rational(0x829D, 28, 10)}, "aperture", "2.8"},
      {{}, {rational(0x829D, 0, 0)}, "aperture", "null"},
      {{}, {rational(0x829D, 5, 0)}, "aperture", "null"},
      {{}, {srational(0x829D, 28, 10)}, "aperture", "null"},
      {{}, {short_tag(0x8827, 100)}, "iso", "100.0"},
      {{}, {long_tag(0x8827, 12800)}, "iso", "12800.0"},
      {{}, {{0x8827, 1, 1, "\x40"}}, "iso", "64.0"},
      {{}, {{0x8827, 3, 2, LE.u16(200) + LE.u16(400)}}, "iso", "200.0"},
      {{}, {slong_tag(0x8827, 100)}, "iso", "null"},
      {{}, {{0x8827, 11, 1, LE.u32(0x42C80000)}}, "iso", "null"},  // FLOAT
      {{}, {{0x8827, 3, 0, ""}}, "iso", "null"},
      {{short_tag(0x8827, 100)}, {}, "iso", "null"},  // in IFD0, not the Exif IFD
      {{}, {short_tag(0x8827, 100), short_tag(0x8827, 200)}, "iso", "100.0"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    for (bool little : {true, false}) {
      // Values are given little-endian; the big-endian run keeps only texts.
      if (!little) {
        // Rows with a type other than ASCII are skipped in big-endian form, since their bytes
        // would mean other numbers there: 100 stored as 64 00 would read as 25,600.
        bool texts = true;
        for (auto& t : c.ifd0) texts = texts && t.type == 2;
        for (auto& t : c.exif) texts = texts && t.type == 2;
        if (!texts) continue;
      }
      // The counter gives each file a name of its own within the shared folder.
      auto p = put(dir, "c" + std::to_string(n++) + ".jpg", jpeg(tiff(c.ifd0, c.exif, little)));
      auto r = metadata::raster(p);
      ASSERT_TRUE(r.has_value()) << r.error();
      auto j = base::OJson::parse(json(*r));
      // `n` has already moved on, so the file just read is number n - 1.
      EXPECT_EQ(j[c.key].dump(), c.value) << "case " << n - 1 << " little " << little;
      // The source tells that an EXIF block was read, even when the value under test turned out
      // empty.
      EXPECT_EQ(r->source, "EXIF");
    }
  }
}

TEST(MetadataRaster, CameraNameInEveryLocale) {
  struct Case {
    const char* make;
    const char* model;
    const char* name;
  };
  // The first three rows differ in case between make and model and contain the letter I, except
  // PENTAX, which has none; the last is the whole-word rule again.
  const Case cases[] = {
      {"NIKON CORPORATION", "Nikon Z 6", "Nikon Z 6"},
      {"Nikon", "NIKON D850", "NIKON D850"},
      {"PENTAX", "Pentax K-1", "Pentax K-1"},
      {"Canon", "Canonet QL17", "Canon Canonet QL17"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::camera_name(c.make, c.model), c.name) << c.make;
  // The brand is compared in ASCII case: in a Turkish locale, whose tolower keeps "I", the same.
  if (const std::string was = std::setlocale(LC_ALL, nullptr); std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    // Reached only where the Turkish locale is installed; otherwise setlocale returns null,
    // changes nothing and this part is skipped.
    for (const auto& c : cases)
      EXPECT_EQ(metadata::camera_name(c.make, c.model), c.name) << c.make << " (tr_TR.UTF-8)";
    // The locale belongs to the whole process, so later tests would inherit it. `was` is a string
    // of its own because the text returned by setlocale may be overwritten by the next call.
    std::setlocale(LC_ALL, was.c_str());
  }
}

TEST(MetadataRaster, ContainersAndDimensions) {
  // One block goes through every container, so all rows share one expected record and differ only
  // in the size.
  const std::string block = tiff(ifd0_tags(), exif_tags());
  // The same facts in big-endian order. The numeric tags are written out by hand, since the
  // helpers produce little-endian bytes.
  const std::string big = tiff(ifd0_tags(), {ascii(0x9003, "2024:05:06 14:03:22"), ascii(0xA434, "RF24-70mm F2.8 L IS USM"),
                                             {0x8827, 3, 1, Order{false}.u16(100)}, {0x829D, 5, 1, be32(28) + be32(10)},
                                             {0x829A, 5, 1, be32(1) + be32(250)}},
                               false);
  struct Case {
    const char* name;
    std::string data;
    std::uint32_t w, h;
  };
  // A TIFF whose IFD0 also carries its size.
  std::vector<Tag> sized = ifd0_tags();
  // Width as a SHORT and height as a LONG, as TIFF permits both types. They go in front to keep
  // the tag numbers ascending.
  sized.insert(sized.begin(), {short_tag(0x100, 640), long_tag(0x101, 480)});
  // The EXIF block is found by content, but the size depends on the extension: "a.jpe" and a PNG
  // named .jpg still give the camera facts, with 0 by 0. Upper and lower case count the same.
  const Case cases[] = {
      {"a.jpg", jpeg(block, 640, 427), 640, 427},
      {"a.JPG", jpeg(block, 640, 427), 640, 427},
      {"a.jpeg", jpeg(block, 12, 34), 12, 34},
      {"a.jfif", jpeg(block, 12, 34), 12, 34},
      {"a.jpe", jpeg(block, 640, 427), 0, 0},
      {"a", jpeg(block, 640, 427), 0, 0},
      {"big.jpg", jpeg(big, 9, 8), 9, 8},
      {"a.png", png(block, 300, 200), 300, 200},
      {"a.APNG", png(block, 300, 200), 300, 200},
      {"png-named.jpg", png(block, 300, 200), 0, 0},
      {"a.webp", webp(block), 0, 0},
      {"prefixed.webp", webp(block, true), 0, 0},
      {"a.heic", heif(block), 0, 0},
      {"idat.heif", heif(block, "idat"), 0, 0},
      {"split.heic", heif(block, "split"), 0, 0},
      {"a.tif", tiff(sized, exif_tags()), 640, 480},
      {"a.TIFF", tiff(sized, exif_tags()), 640, 480},
      {"nosize.tif", block, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = metadata::raster(put(dir, c.name, c.data));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    // Comparing the whole written record also shows that no container adds or loses a field.
    EXPECT_EQ(json(*r), typical(c.w, c.h)) << c.name;
  }
}

TEST(MetadataRaster, HeaderDimensions) {
  struct Case {
    const char* name;
    std::string data;
    std::uint32_t w, h;
  };
  // A size that cannot be read is 0 by 0 and never an error. Most of the short rows end before the
  // size; the TIFF one is a C string, which stops at its NUL, so the file has just three bytes.
  const Case cases[] = {
      {"a.ppm", "P6\n# comment\n300 200\n255\n", 300, 200},
      {"a.pgm", "P5 7 9 65535 ", 7, 9},
      {"a.pbm", "P4\n5 6\n", 5, 6},
      {"a.pnm", "P3\n2 3\n", 0, 0},  // no maximum value
      {"a.pam", "P7\nWIDTH 11\nHEIGHT 12\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 11, 12},
      {"a.jpg", "\xFF\xD8\xFF", 0, 0},
      {"a.png", "\x89PNG\r\n\x1a\n", 0, 0},
      {"a.tif", "II*\0", 0, 0},
      {"a.gif", "GIF89a", 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto d = metadata::header_dimensions(put(dir, c.name, c.data));
    EXPECT_EQ(d, std::make_pair(c.w, c.h)) << c.name;
  }
  // A file that cannot be opened gives the same pair, so a caller cannot tell the two apart.
  EXPECT_EQ(metadata::header_dimensions(dir / "missing.jpg"), std::make_pair(0u, 0u));
}

TEST(MetadataRaster, Failures) {
  const std::string block = tiff(ifd0_tags(), exif_tags());
  // Fourteen bytes hold the header, the entry count and the first four bytes of an entry, so the
  // directory ends in the middle of it.
  std::string truncated_ifd = block.substr(0, 14);
  // A SHORT Exif pointer is damage.
  std::vector<Tag> short_pointer = ifd0_tags();
  // The empty Exif list given to tiff() below keeps it from adding a pointer of its own, so this
  // one is alone.
  short_pointer.push_back(short_tag(0x8769, 8));
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  // The rows separate three outcomes: a known container without EXIF, a known one that is damaged,
  // and content that is no known format. "cut.jpg" ends inside its EXIF segment: that starts at
  // byte 20 and the block at 30, so 40 bytes keep ten of the block.
  const Case cases[] = {
      {"plain.jpg", jpeg(""), "EXIF data not found"},
      {"plain.png", png(""), "EXIF data not found"},
      {"cut.jpg", jpeg(block).substr(0, 40), "invalid JPEG"},
      {"ifd0.jpg", jpeg(tiff(ifd0_tags(), exif_tags(), true, "ifd0")), "invalid EXIF data"},
      {"exif.jpg", jpeg(tiff(ifd0_tags(), exif_tags(), true, "exif")), "invalid EXIF data"},
      {"exif-only.jpg", jpeg(tiff({}, {}, true, "exif")), "invalid EXIF data"},
      {"header.jpg", jpeg("XX" + block.substr(2)), "invalid EXIF data"},
      {"short.jpg", jpeg(truncated_ifd), "invalid EXIF data"},
      {"pointer.jpg", jpeg(tiff(short_pointer, {})), "invalid EXIF data"},
      {"text.txt", "hello world, not a photo", "unknown image format"},
      {"empty.jpg", "", "unknown image format"},
      {"cut.heic", heif(block).substr(0, 60), "invalid HEIF"},
      {"spin.heic", heif(block, "spin"), "invalid HEIF: impossible item locations"},
      {"video.mp4", box("ftyp", std::string("isom") + be32(0) + "isom"), "unknown image format"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = metadata::raster(put(dir, c.name, c.data));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  auto missing = metadata::raster(dir / "missing.jpg");
  ASSERT_FALSE(missing.has_value());
  // The exact text of the system's error, number included.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A named pipe with a photo's name is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  auto pipe = metadata::raster(dir / "pipe.jpg");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), "Invalid argument (os error 22)");
  EXPECT_EQ(metadata::header_dimensions(dir / "pipe.jpg"), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // An EXIF block holding none of the six tags still gives a record.
  auto none = metadata::raster(put(dir, "none.png", png(tiff({short_tag(0x0112, 1)}, {}), 3, 2)));
  // Tells "no EXIF at all", an error, from "EXIF without useful tags", a success with empty
  // fields. The one tag given is the orientation.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json(*none), R"({"camera":"","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":3,"height":2,"source":"EXIF"})");
}

// ---------------------------------------------------------------------------
// The source order, with stand-in tools that count their runs

namespace {

// A folder "native" holding shell stand-ins for tessary and glimmet; each
// appends a line to "<name>.runs" and then runs its body.
struct FakeTools {
  // Also holds the photo under test, apart from the cache folder. The order of these members
  // matters: each path is built from the one above it.
  TempDir dir;
  fs::path native = dir / "native";
  // The only tool path handed to metadata::read, while the tests expect tessary to be run from the
  // same folder.
  fs::path glimmet = native / "glimmet";

  FakeTools() { fs::create_directories(native); }
  // Calling this again swaps the body but leaves the ".runs" file alone, so counts go on across a
  // change of answer.
  void set(const std::string& name, const std::string& body) {
    auto p = native / name;
    // The script finds its own folder through $0, so the count lands beside it whatever the
    // working directory. The line is written before the body runs, so a failing run counts too.
    testing_support::write(p, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/" + name + ".runs\"\n" + body + "\n");
    // Without the execute permission the tool could not be started.
    fs::permissions(p, fs::perms::owner_all);
  }
  int runs(const std::string& name) const {
    // A tool that never ran has no such file; the stream then fails to open and the count stays 0.
    std::ifstream in(native / (name + ".runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

// Numbers with six decimals, as a C printf would give them. The expected records show 100.0 and
// 0.008, so the answer is parsed and written anew rather than passed through.
const char* kLibRaw =
    R"({"camera":"Canon EOS 6D","lens":"EF24-105mm f/4L IS USM","iso":100.000000,"aperture":4.000000,"exposure":0.008000,"capturedAt":"2013-06-01T10:00:00","width":5472,"height":3648,"source":"LibRaw"})";

// A folder that does not exist lists as empty, since the error code form does not throw on opening
// it. Sorting makes the result independent of directory order.
std::vector<fs::path> cache_files(const fs::path& cache) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(cache, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(MetadataRead, SourceOrder) {
  const std::string exif_jpeg = jpeg(tiff(ifd0_tags(), exif_tags()), 640, 427);
  // Serves as the body of a tool that should not be asked, or whose failure must lead to the next
  // source.
  const std::string fail = "echo 'cannot open' >&2; exit 3";
  struct Case {
    const char* name;
    std::string tessary, glimmet;  // shell bodies
    std::string photo;             // file content
    // For a success the full text, compared exactly; for a failure a part of the message.
    std::string result;            // the written record, or a part of the error
    bool ok;
    // The counts show the order: a tool with 0 runs was never asked, which the record alone could
    // not prove.
    int tessary_runs, glimmet_runs;
    const char* file = "photo.jpg";  // a JPEG's camera facts never start the raw tool
  };
  const std::string empty = R"({"camera":"","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":0,"height":0,"source":""})";
  // A source that answers ends the search even if its record is empty or invalid: "{}" from
  // tessary is a success, and "not json" is an error that glimmet does not get to mend. Only
  // missing or damaged EXIF leads on to glimmet.
  const Case cases[] = {
      {"tessary answers", std::string("printf '%s\\n' '") + kLibRaw + "'", fail, exif_jpeg,
       R"({"camera":"Canon EOS 6D","lens":"EF24-105mm f/4L IS USM","iso":100.0,"aperture":4.0,"exposure":0.008,"capturedAt":"2013-06-01T10:00:00","width":5472,"height":3648,"source":"LibRaw"})",
       true, 1, 0, "photo.nef"},
      {"exif answers", fail, fail, exif_jpeg, typical(640, 427), true, 0, 0},
      {"glimmet answers", fail, R"(printf '{"camera":"Apple iPhone","source":"ImageIO","width":4032,"height":3024}')",
       jpeg(""), R"({"camera":"Apple iPhone","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":4032,"height":3024,"source":"ImageIO"})",
       true, 0, 1},
      {"glimmet fails", fail, "echo 'no metadata here' >&2; exit 1", jpeg(""), "no metadata here\n", false, 0, 1},
      {"glimmet missing", fail, "", jpeg(""), "(os error", false, 0, 0},
      {"exif without the tags", fail, R"(printf '{"camera":"other"}')", jpeg(tiff({short_tag(0x0112, 1)}, {}), 64, 48),
       R"({"camera":"","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":64,"height":48,"source":"EXIF"})",
       true, 0, 0},
      {"damaged exif", fail, R"(printf '{"camera":"G","source":"libvips"}')", jpeg(tiff(ifd0_tags(), exif_tags(), true, "exif")),
       R"({"camera":"G","lens":"","iso":null,"aperture":null,"exposure":null,"capturedAt":"","width":0,"height":0,"source":"libvips"})",
       true, 0, 1},
      {"tessary invalid", "echo 'not json'", R"(printf '{}')", exif_jpeg, "expected ident at line 1 column 2", false, 1, 0,
       "photo.nef"},
      {"tessary empty record", "echo '{}'", fail, exif_jpeg, empty, true, 1, 0, "photo.nef"},
      {"glimmet invalid", fail, R"(printf '{"width":1.5}')", jpeg(""), "expected u32", false, 0, 1},
      {"replacement character", R"(printf '{"camera":"Le\357\277\275ca","lens":"\377x","source":"LibRaw"}')", fail, exif_jpeg,
       "{\"camera\":\"Le\xEF\xBF\xBD" "ca\",\"lens\":\"\xEF\xBF\xBDx\",\"iso\":null,\"aperture\":null,\"exposure\":null,\"capturedAt\":\"\",\"width\":0,\"height\":0,\"source\":\"LibRaw\"}",
       true, 1, 0, "photo.nef"},
      // Named as a JPEG but not one: the raw tool is asked as for any file.
      {"raw named as a JPEG", std::string("printf '%s\\n' '") + kLibRaw + "'", fail, "raw bytes",
       R"({"camera":"Canon EOS 6D","lens":"EF24-105mm f/4L IS USM","iso":100.0,"aperture":4.0,"exposure":0.008,"capturedAt":"2013-06-01T10:00:00","width":5472,"height":3648,"source":"LibRaw"})",
       true, 1, 0},
  };
  for (const auto& c : cases) {
    // New tools and a new cache for each row, so neither counts nor cached records carry over.
    FakeTools tools;
    tools.set("tessary", c.tessary);
    // An empty body means the tool is not created at all, which differs from a tool that runs and
    // fails.
    if (!c.glimmet.empty()) tools.set("glimmet", c.glimmet);
    TempDir cache;
    auto photo = put(tools.dir, c.file, c.photo);
    // Both this call and the repeat further down go through the cache; here it is empty, so the
    // sources must answer.
    auto r = metadata::read(photo, cache.path(), tools.glimmet);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(json(*r), c.result) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.result), std::string::npos) << c.name << ": " << r.error();
    }
    EXPECT_EQ(tools.runs("tessary"), c.tessary_runs) << c.name;
    EXPECT_EQ(tools.runs("glimmet"), c.glimmet_runs) << c.name;

    // A success leaves exactly the cache file; a failure leaves nothing.
    auto key = preview::key(photo, 400);
    ASSERT_TRUE(key.has_value());
    // Worked out from the photo's key in the test itself, so the name is checked along with the
    // content.
    const fs::path file = metadata::cache_file(cache.path(), *key);
    if (!c.ok) {
      EXPECT_TRUE(cache_files(cache.path()).empty()) << c.name;
      continue;
    }
    // An exact list, so a temporary file left behind would fail here as well.
    EXPECT_EQ(cache_files(cache.path()), std::vector<fs::path>{file.filename()}) << c.name;
    // The cache holds the record in its written form, not the tool's own output.
    EXPECT_EQ(*base::read_file(file), c.result) << c.name;
    // The second request is a cache hit and starts no tool, even when the
    // tools would now answer differently.
    tools.set("tessary", "echo '{\"camera\":\"other\"}'");
    // The changed answers make a wrong second run visible twice, in the record and in the counts.
    tools.set("glimmet", "echo '{\"camera\":\"other\"}'");
    auto again = metadata::read(photo, cache.path(), tools.glimmet);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json(*again), c.result) << c.name;
    EXPECT_EQ(tools.runs("tessary"), c.tessary_runs) << c.name;
    EXPECT_EQ(tools.runs("glimmet"), c.glimmet_runs) << c.name;
  }
}

TEST(MetadataRead, CacheFileNamesAndLife) {
  FakeTools tools;
  tools.set("tessary", "echo '{\"camera\":\"first\",\"source\":\"LibRaw\"}'");
  TempDir cache;
  auto photo = put(tools.dir, "a.nef", "raw bytes");
  auto key = preview::key(photo, 400);
  ASSERT_TRUE(key.has_value());
  const fs::path file = metadata::cache_file(cache.path(), *key);
  // The photo's key is longer than what the name uses: the first 64 characters are enough to tell
  // the files apart here.
  EXPECT_EQ(file.filename().native(), key->substr(0, 64) + ".exif.json");
  // The process id in the name keeps two processes that write the same record from sharing one
  // temporary file.
  EXPECT_EQ(metadata::temporary_file(file).filename().native(),
            key->substr(0, 64) + ".exif." + std::to_string(::getpid()) + ".tmp");

  // A cache file that is not a record is passed over and replaced.
  testing_support::write(file, "{\"camera\":");
  // The half-written record on disk must neither be returned nor fail the call; it counts as a
  // miss, so tessary runs for the first time.
  ASSERT_TRUE(metadata::read(photo, cache.path(), tools.glimmet).has_value());
  EXPECT_EQ(tools.runs("tessary"), 1);
  EXPECT_NE(base::read_file(file)->find("first"), std::string::npos);

  // A changed photo has a new cache file; the old one stays.
  tools.set("tessary", "echo '{\"camera\":\"second\"}'");
  // The new content also changes the length, so the photo differs by more than its time stamp,
  // which might be too coarse to move within one test.
  testing_support::write(photo, "raw bytes, changed");
  auto r = metadata::read(photo, cache.path(), tools.glimmet);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->camera, "second");
  // Nothing removes the record of the earlier content here.
  EXPECT_EQ(cache_files(cache.path()).size(), 2u);

  // A cache folder that cannot be written costs nothing but the cache.
  auto r2 = metadata::read(photo, cache.path() / "missing", tools.glimmet);
  // With no cache to read or write, the tool has to run again, its third run.
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->camera, "second");

  // A missing photo: the system's text, no tool started.
  auto gone = metadata::read(tools.dir / "gone.nef", cache.path(), tools.glimmet);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  // One run for the damaged cache file, one for the changed photo and one for the missing cache
  // folder; the missing photo adds none.
  EXPECT_EQ(tools.runs("tessary"), 3);
}

TEST(MetadataRead, NamedPipeGoesOnToGlimmet) {
  FakeTools tools;
  tools.set("tessary", "echo 'cannot open' >&2; exit 3");
  tools.set("glimmet", "echo 'not a photo' >&2; exit 1");
  TempDir cache;
  // The name is that of a JPEG but the file has no writer, so a step that opened it and waited
  // would hang the test.
  const fs::path pipe = tools.dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto r = metadata::read(pipe, cache.path(), tools.glimmet);
  ASSERT_FALSE(r.has_value());
  // The error is what the last source wrote to its error output, newline included, and not the
  // earlier refusal of the pipe.
  EXPECT_EQ(r.error(), "not a photo\n");
  EXPECT_EQ(tools.runs("glimmet"), 1);
  EXPECT_TRUE(cache_files(cache.path()).empty());
}

// ---------------------------------------------------------------------------
// Real files through the command

#ifdef KAVRO_TEST_HEIF
#include <libheif/heif.h>
namespace {
// A HEIC photo made by libheif's encoder, carrying `exif_block` as its Exif
// item. Empty text on success, else the reason.
std::string make_heic(const fs::path& out, const std::string& exif_block) {
  // The pointers start as null and are released only if set, so a failure at any step goes through
  // the same clean-up at the end.
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  heif_image_handle* handle = nullptr;
  std::string why;
  // Keeps the first error and returns false from then on, so a later message cannot hide the
  // cause.
  auto check = [&](heif_error e) {
    if (e.code != heif_error_Ok && why.empty()) why = e.message;
    return why.empty();
  };
  // The && chain stops at the first failure, so no later call gets an encoder or image that was
  // never made.
  if (check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc)) &&
      check(heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img)) &&
      check(heif_image_add_plane(img, heif_channel_interleaved, 64, 48, 8))) {
    int stride = 0;
    std::uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // Rows are `stride` bytes apart, which may exceed the 192 bytes of 64 RGB pixels, so each is
    // filled by itself. The grey rises to 47 * 5 = 235 and still fits a byte.
    for (int y = 0; y < 48; ++y) std::memset(p + y * stride, y * 5, 64 * 3);
    heif_encoder_set_lossy_quality(enc, 50);
    // The Exif item is attached to the handle of the encoded image, so encoding has to come first
    // and writing the file last.
    if (check(heif_context_encode_image(ctx, img, enc, nullptr, &handle)) &&
        check(heif_context_add_exif_metadata(ctx, handle, exif_block.data(), static_cast<int>(exif_block.size()))))
      check(heif_context_write_to_file(ctx, out.c_str()));
  }
  if (handle) heif_image_handle_release(handle);
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return why;
}
}  // namespace
#endif

// The replies of the built program's headless driver, by request id, to
// `photo_metadata` for each of `photos` followed by the `extra` request lines;
// run in a fresh home in `t`.
std::map<std::string, base::OJson> metadata_through_the_driver(
    const TempDir& t, const std::vector<std::pair<std::string, fs::path>>& photos, const std::string& extra = "") {
  const fs::path driver = fs::path(KAVRO_BUILD_DIR) / "kavro-sorvin";
  // One JSON request per line, all written before the program starts, which reads them from its
  // standard input.
  std::string input;
  for (auto& [id, p] : photos)
    input += base::dump(base::Json{{"id", id}, {"cmd", "photo_metadata"}, {"args", {{"path", p.native()}}}}) + "\n";
  testing_support::write(t / "in.txt", input + extra);
  // An empty XDG variable counts as unset, so data and cache fall under the new HOME and the
  // user's own folders stay out of the test.
  const std::string cmd = "cd '" + t.path().native() + "' && HOME='" + t.path().native() +
                          "' XDG_DATA_HOME= XDG_CACHE_HOME= '" + driver.native() + "' --headless < in.txt > out.txt";
  // A failed run is recorded but does not stop the function; the callers' checks then report the
  // missing replies.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::map<std::string, base::OJson> replies;
  std::ifstream out(t / "out.txt");
  for (std::string line; std::getline(out, line);) {
    auto j = base::OJson::parse(line);
    // Replies are filed by id, so their order does not matter, and lines without an id are passed
    // over.
    if (j.contains("id")) replies[j["id"].get<std::string>()] = j;
  }
  return replies;
}

TEST(MetadataCommand, RealPhotosThroughTheHeadlessDriver) {
  // The raw tool must have been built; without this check its absence would show up only as a
  // puzzling DNG result.
  ASSERT_TRUE(fs::exists(fs::path(KAVRO_BUILD_DIR) / "native/tessary"));
  TempDir t;
  const fs::path jpg = put(t, "IMG_0001.JPG", jpeg(tiff(ifd0_tags(), exif_tags()), 640, 427));
  fixtures::DngOptions o = *fixtures::dng_variant("jpeg");
  const fs::path made_dng = t / "fixture.dng";
  fixtures::write_dng(o, made_dng);
  // A JPEG without EXIF: glimmet answers.
  const fs::path plain = put(t, "plain.jpg", fixtures::make_jpeg(64, 48));
  // The ids link each photo to its reply below.
  std::vector<std::pair<std::string, fs::path>> photos = {{"jpeg", jpg}, {"dng", made_dng}, {"plain", plain}};
#ifdef KAVRO_TEST_HEIF
  const fs::path heic = t / "IMG_0002.HEIC";
  const std::string why = make_heic(heic, tiff(ifd0_tags(), exif_tags()));
  ASSERT_EQ(why, "");
  photos.push_back({"heic", heic});
#endif
  // Put together by hand, without escaping, so it relies on the temporary path having no quote or
  // backslash.
  std::string extra = R"({"id":"missing","cmd":"photo_metadata","args":{"path":")" + (t / "gone.jpg").native() + "\"}}\n";
  extra += R"({"id":"no path","cmd":"photo_metadata","args":{}})" "\n";
  auto replies = metadata_through_the_driver(t, photos, extra);
  // A missing reply becomes a new empty entry in the map, so the comparison fails with a message
  // instead of the test reading out of range.
  auto value = [&](const std::string& id) { return replies[id]["value"]; };
  EXPECT_EQ(replies["jpeg"]["value"].dump(), typical(640, 427));
  auto d = value("dng");
  EXPECT_EQ(d["source"], "LibRaw") << replies["dng"];
  // The fixture's make and model differ in their first word, or the make would not be put in
  // front.
  EXPECT_EQ(d["camera"], o.make + " " + o.model);
  EXPECT_EQ(d["iso"], 200.0);
  // Only the length is checked: 19 characters are a full date and time such as
  // 2024-05-06T14:03:22.
  EXPECT_EQ(d["capturedAt"].get<std::string>().size(), 19u);
  auto g = value("plain");
  // With the raw tool passed over for a JPEG and no EXIF to read, the answer comes from glimmet,
  // which names this source.
  EXPECT_EQ(g["source"], "libvips") << replies["plain"];
  EXPECT_EQ(g["width"], 64);
  EXPECT_EQ(g["height"], 48);
#ifdef KAVRO_TEST_HEIF
  // Our own reader answers from the Exif item; HEIC has no header reader.
  EXPECT_EQ(replies["heic"]["value"].dump(), typical(0, 0)) << replies["heic"];
#endif
  EXPECT_EQ(replies["missing"]["error"], "No such file or directory (os error 2)");
  // A request without its path is answered with an error and does not end the program.
  EXPECT_EQ(replies["no path"]["ok"], false);
}

// A camera's DNG, read in place.
TEST(MetadataCommand, CameraDngThroughTheHeadlessDriver) {
  RAW_FOLDER_OR_SKIP(raw);
  TempDir t;
  auto replies = metadata_through_the_driver(t, {{"camera dng", raw / "canon_eos_6d_acr_reduced.dng"}});
  auto c = replies["camera dng"]["value"];
  EXPECT_EQ(c["source"], "LibRaw") << replies["camera dng"];
  // Looks for the brand alone, so the test does not depend on how the rest of the name is spelled.
  EXPECT_NE(c["camera"].get<std::string>().find("Canon"), std::string::npos);
}

// A path cut short at a NUL byte would name another file: every command that
// reads a photo refuses it and caches nothing.
TEST(MetadataCommand, APathWithANulByteIsRefused) {
  testing_support::Harness h;
  TempDir dir;
  const auto photo = put(dir, "a.jpg", jpeg(tiff(ifd0_tags(), exif_tags())));
  // The length of 7 keeps the NUL and what follows. Up to the NUL this names an existing photo, so
  // a command that passed it on as a C string would succeed with the wrong file.
  const std::string path = photo.native() + std::string("\0/x.cr2", 7);
  const std::string nul = "file name contained an unexpected NUL byte";
  struct Case {
    const char* command;
    base::Json args;
    base::Json error;
  };
  // The thumbnail command wraps the same text in an object with a code, while the others return it
  // bare.
  const std::vector<Case> cases = {
      {"photo_metadata", {{"path", path}}, nul},
      {"preview_analysis", {{"path", path}, {"size", 400}, {"high", 250}, {"low", 5}}, nul},
      {"preview_info", {{"path", path}, {"size", 400}}, nul},
      {"thumbnail", {{"path", path}, {"size", 400}}, {{"code", "SOURCE_UNAVAILABLE"}, {"details", nul}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = h.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(testing_support::Harness::value(r), c.error);
  }
  // The cache folder may not have been created at all, which is as good as empty.
  EXPECT_TRUE(!fs::exists(h.cache()) || fs::is_empty(h.cache()));
  // Shows that the refusals above come from the NUL and not from an unreadable photo.
  ASSERT_TRUE(h.call("photo_metadata", {{"path", photo.native()}}).ok);  // the photo itself reads
}

// The date sort's reading: many photos in one call, each photo's capture
// time in the order asked, "" where there is none (no EXIF, not a photo,
// missing, a path cut short at a NUL byte).
TEST(MetadataCommand, CaptureDatesOfManyPhotos) {
  TempDir dir;
  testing_support::Harness h;
  namespace ts = testing_support;
  ts::write_jpeg(dir / "dated.jpg", ts::corner_blocks(64, 48), {.exif = ts::Exif{.date_time_original = "2024:05:06 14:03:22"}});
  // The date tag is present but blank, as from a camera whose clock was never set, and must count
  // as no date.
  ts::write_jpeg(dir / "blank.jpg", ts::corner_blocks(64, 48), {.exif = ts::Exif{.date_time_original = "    :  :     :  :  "}});
  ts::write_jpeg(dir / "plain.jpg", ts::corner_blocks(64, 48));
  ts::write(dir / "text.jpg", "no picture");
  // Cut at the NUL, this would be the dated photo, so a date in the last place would give the
  // mistake away.
  const std::string nul = (dir / "dated.jpg").native() + std::string("\0/x.cr2", 7);
  base::Json paths = base::Json::array();
  // Filled in step with `paths`, so entry k is the date of photo k.
  std::vector<std::string> want;
  for (int copy = 0; copy < 40; ++copy) {  // more photos than readers
    paths.push_back((dir / "dated.jpg").native());
    want.push_back("2024-05-06T14:03:22");
  }
  for (const auto& [path, date] : std::vector<std::pair<std::string, std::string>>{
           {(dir / "blank.jpg").native(), ""},
           {(dir / "plain.jpg").native(), ""},
           {(dir / "text.jpg").native(), ""},
           {(dir / "missing.jpg").native(), ""},
           {nul, ""},
       }) {
    paths.push_back(path);
    want.push_back(date);
  }
  auto r = h.call("capture_dates", {{"paths", paths}});
  ASSERT_TRUE(r.ok) << testing_support::Harness::value(r);
  // Compares the whole list: photos without a date must keep their place as "", since leaving them
  // out would shift the dates after them.
  EXPECT_EQ(testing_support::Harness::value(r), base::Json(want));
  // One unreadable photo does not fail the call, but an argument of the wrong type does.
  EXPECT_FALSE(h.call("capture_dates", {{"paths", "not a list"}}).ok);
}
