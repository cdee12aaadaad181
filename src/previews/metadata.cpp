#include "previews/metadata.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fs.hpp"
#include "base/fields.hpp"
#include "previews/preview.hpp"

namespace metadata {

// ---------------------------------------------------------------------------
// Written form

base::OJson to_json(const Metadata& m) {
  auto number = [](const std::optional<double>& v) -> base::OJson {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
  };
  base::OJson j = base::OJson::object();
  j["camera"] = base::lossy_utf8(m.camera);
  j["lens"] = base::lossy_utf8(m.lens);
  j["iso"] = number(m.iso);
  j["aperture"] = number(m.aperture);
  j["exposure"] = number(m.exposure);
  j["capturedAt"] = base::lossy_utf8(m.capturedAt);
  j["width"] = m.width;
  j["height"] = m.height;
  j["source"] = base::lossy_utf8(m.source);
  return j;
}

std::string write(const Metadata& m) { return base::dump(to_json(m)); }

// ---------------------------------------------------------------------------
// Read form: the strict reader, member by member, so that a member's fault is
// reported before anything after it is read.

namespace {

using base::strict::Fault;
using base::strict::Result;
using base::strict::Value;

// One known member's value into the record; `reader` is just past it.
Result<void> take(const std::string& key, const Value& v, const base::strict::Reader& reader, Metadata& m) {
  std::string* text = nullptr;
  std::optional<double>* number = nullptr;
  std::uint32_t* dim = nullptr;
  if (key == "camera") text = &m.camera;
  else if (key == "lens") text = &m.lens;
  else if (key == "capturedAt") text = &m.capturedAt;
  else if (key == "source") text = &m.source;
  else if (key == "iso") number = &m.iso;
  else if (key == "aperture") number = &m.aperture;
  else if (key == "exposure") number = &m.exposure;
  else if (key == "width") dim = &m.width;
  else if (key == "height") dim = &m.height;
  else return {};
  if (text) {
    auto r = base::strict::text(v);
    if (!r) return std::unexpected(r.error());
    *text = std::move(*r);
    return {};
  }
  if (number) {
    if (v.kind == Value::Kind::Null) {
      number->reset();
      return {};
    }
    if (v.kind != Value::Kind::Number) return base::strict::wrong_type(v, base::fields::kF64);
    const std::string& t = v.text;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      if (t.find_first_of("eE") != std::string::npos && t.find("e-") == std::string::npos &&
          t.find("E-") == std::string::npos)
        return std::unexpected(Fault{"number out of range", v.end});
      d = 0;
    } else if (ec != std::errc() || p != t.data() + t.size()) {
      return reader.fail("invalid number");
    }
    if (!std::isfinite(d)) return std::unexpected(Fault{"number out of range", v.end});
    *number = d;
    return {};
  }
  auto n = base::strict::whole<std::uint32_t>(v);
  if (!n) return std::unexpected(n.error());
  *dim = *n;
  return {};
}

Result<Metadata> read_record(std::string_view text) {
  base::strict::Reader reader(text, {.max_depth = 128, .literals = base::strict::Literals::Letter});
  reader.skip_space();
  if (reader.at_end() || reader.peek() != '{') {
    auto v = reader.value();
    if (!v) return std::unexpected(v.error());
    return base::strict::wrong_type(*v, "struct Metadata");
  }
  Metadata m;
  std::set<std::string> seen;
  auto r = reader.members([&](std::string key, std::size_t key_end) -> Result<void> {
    if (!seen.insert(key).second) return std::unexpected(Fault{base::fields::duplicate_field(key), key_end});
    auto v = reader.value();
    if (!v) return std::unexpected(v.error());
    return take(key, *v, reader, m);
  });
  if (!r) return std::unexpected(r.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return m;
}

}  // namespace

std::expected<Metadata, std::string> parse(std::string_view text) {
  const std::string clean = base::lossy_utf8(text);
  auto m = read_record(clean);
  if (!m) return std::unexpected(base::strict::located(clean, m.error()));
  // A capture time that is not a date (a tool's or an older cache file's
  // blank one) counts as none.
  if (!is_capture_time(m->capturedAt)) m->capturedAt.clear();
  return std::move(*m);
}

// ---------------------------------------------------------------------------
// Reading a photo file in place

namespace {

class File {
 public:
  // Never blocks: a named pipe or a device that carries a photo's name is
  // refused before any read, so it cannot hold the calling thread.
  std::expected<void, std::string> open(const fs::path& p) {
    auto opened = base::open_photo(p);
    if (!opened) return std::unexpected(opened.error());
    fd_ = std::move(opened->fd);
    size_ = static_cast<std::uint64_t>(opened->facts.st_size);
    return {};
  }
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `off`; false past the end of the file. Small reads
  // are served from a window of the file read in one block, so walking a
  // structure byte by byte (fill bytes between JPEG markers) costs one
  // system call per window, not one per byte.
  std::expected<bool, std::string> read(std::uint64_t off, void* buf, size_t n) const {
    if (off > size_ || size_ - off < n) return false;
    if (n == 0) return true;  // an empty window has no buffer to copy from
    if (n > kWindow) {
      auto got = read_at(off, buf, n);
      if (!got) return std::unexpected(got.error());
      return *got == n;
    }
    if (off < window_off_ || off - window_off_ + n > window_.size()) {
      window_.resize(static_cast<size_t>(std::min<std::uint64_t>(kWindow, size_ - off)));
      window_off_ = off;
      auto got = read_at(off, window_.data(), window_.size());
      if (!got) {
        window_.clear();
        return std::unexpected(got.error());
      }
      window_.resize(*got);  // shorter when the file shrank meanwhile
      if (n > *got) return false;
    }
    std::memcpy(buf, window_.data() + (off - window_off_), n);
    return true;
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;
  // Up to `n` bytes at `off`: how many were read (fewer at the end of the file).
  std::expected<size_t, std::string> read_at(std::uint64_t off, void* buf, size_t n) const {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_.get(), p + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::last_os_error());
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  mutable std::vector<unsigned char> window_;
  mutable std::uint64_t window_off_ = 0;

  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Reads fail with this text when the structure points past its container.
constexpr const char* kTruncated = "invalid EXIF data: truncated";

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const unsigned char* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// The bytes of an EXIF block (a TIFF structure): a range of the file, or
// bytes gathered in memory (a HEIF item made of several extents).
struct Block {
  const File* file = nullptr;
  std::uint64_t base = 0;
  std::uint64_t length = 0;
  std::string memory;
  bool in_memory = false;

  // Exactly n bytes at off within the block; a range outside it is damage.
  std::expected<void, std::string> read(std::uint64_t off, void* buf, size_t n) const {
    if (off > length || length - off < n) return std::unexpected(std::string(kTruncated));
    if (in_memory) {
      std::memcpy(buf, memory.data() + off, n);
      return {};
    }
    auto r = file->read(base + off, buf, n);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string(kTruncated));
    return {};
  }
};

// ---- TIFF structure ----

struct Entry {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t offset = 0;  // of the value within the block
  std::uint64_t size = 0;    // bytes of the value
};

std::uint64_t unit_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE ASCII SBYTE UNDEFINED
    case 3: case 8: return 2;                    // SHORT SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
    case 5: case 10: case 12: return 8;          // RATIONAL SRATIONAL DOUBLE
    default: return 0;                           // unknown types carry no value
  }
}

struct Tiff {
  const Block& block;
  bool little = false;

  std::uint16_t u16(const unsigned char* p) const { return little ? static_cast<std::uint16_t>(p[1] << 8 | p[0]) : be16(p); }
  std::uint32_t u32(const unsigned char* p) const { return little ? le32(p) : be32(p); }

  std::expected<std::uint32_t, std::string> header() {
    unsigned char h[8];
    if (auto r = block.read(0, h, 8); !r) return std::unexpected(r.error());
    if (h[0] == 'I' && h[1] == 'I') little = true;
    else if (h[0] == 'M' && h[1] == 'M') little = false;
    else return std::unexpected(std::string("invalid EXIF data: no TIFF byte order mark"));
    if (u16(h + 2) != 42) return std::unexpected(std::string("invalid EXIF data: no TIFF magic number"));
    return u32(h + 4);
  }

  // Every entry of the directory at `offset` must lie inside the block, and
  // so must every value that does not fit in its entry; the first damaged
  // entry fails the whole directory. Keeps the first entry of each wanted tag.
  std::expected<void, std::string> directory(std::uint64_t offset, const std::vector<std::uint16_t>& wanted,
                                             std::vector<std::pair<std::uint16_t, Entry>>& out) {
    unsigned char c[2];
    if (auto r = block.read(offset, c, 2); !r) return std::unexpected(std::string("invalid EXIF data: truncated IFD count"));
    const std::uint32_t count = u16(c);
    std::vector<unsigned char> raw(static_cast<size_t>(count) * 12 + 4);
    if (auto r = block.read(offset + 2, raw.data(), raw.size()); !r) {
      if (r.error() != kTruncated) return r;
      return std::unexpected(std::string("invalid EXIF data: truncated IFD"));
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      const unsigned char* e = raw.data() + static_cast<size_t>(k) * 12;
      const std::uint16_t tag = u16(e);
      Entry en;
      en.type = u16(e + 2);
      en.count = u32(e + 4);
      en.size = unit_size(en.type) * en.count;
      if (en.size <= 4) {
        en.offset = offset + 2 + static_cast<std::uint64_t>(k) * 12 + 8;
      } else {
        en.offset = u32(e + 8);
        if (en.offset > block.length || block.length - en.offset < en.size)
          return std::unexpected(std::string("invalid EXIF data: truncated field value"));
      }
      bool want = false;
      for (auto w : wanted) want = want || w == tag;
      if (!want) continue;
      bool have = false;
      for (auto& [t, _] : out) have = have || t == tag;
      if (!have) out.emplace_back(tag, en);
    }
    return {};
  }

  std::expected<std::string, std::string> bytes(const Entry& e) const {
    std::string v(e.size, '\0');
    if (e.size) {
      if (auto r = block.read(e.offset, v.data(), v.size()); !r) return std::unexpected(r.error());
    }
    return v;
  }
};

const Entry* find(const std::vector<std::pair<std::uint16_t, Entry>>& entries, std::uint16_t tag) {
  for (auto& [t, e] : entries)
    if (t == tag) return &e;
  return nullptr;
}

// Text of a tag: the first string of an ASCII value as UTF-8.
std::expected<std::string, std::string> text_of(const Tiff& tiff, const Entry* e) {
  if (!e || e->type != 2 || e->count == 0) return std::string();
  auto raw = tiff.bytes(*e);
  if (!raw) return std::unexpected(raw.error());
  std::string first = raw->substr(0, raw->find('\0'));
  std::string text = base::lossy_utf8(first);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Number of a tag: the first component of a BYTE, SHORT, LONG or RATIONAL.
std::expected<std::optional<double>, std::string> number_of(const Tiff& tiff, const Entry* e) {
  if (!e || e->count == 0) return std::optional<double>();
  unsigned char b[8];
  switch (e->type) {
    case 1:
      if (auto r = tiff.block.read(e->offset, b, 1); !r) return std::unexpected(r.error());
      return std::optional<double>(b[0]);
    case 3:
      if (auto r = tiff.block.read(e->offset, b, 2); !r) return std::unexpected(r.error());
      return std::optional<double>(tiff.u16(b));
    case 4:
      if (auto r = tiff.block.read(e->offset, b, 4); !r) return std::unexpected(r.error());
      return std::optional<double>(tiff.u32(b));
    case 5: {
      if (auto r = tiff.block.read(e->offset, b, 8); !r) return std::unexpected(r.error());
      const double num = tiff.u32(b), den = tiff.u32(b + 4);
      return std::optional<double>(num / den);
    }
    default:
      return std::optional<double>();
  }
}

// Unicode white space at both ends, as the UTF-8 text holds it.
std::string trim_unicode(const std::string& s) {
  auto space_at = [&](size_t i, bool backward) -> size_t {
    // Returns the byte length of a white-space character ending (backward)
    // or starting (forward) at i, 0 when there is none.
    static const char* kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                    "\xE3\x80\x80"};
    for (const char* sp : kSpaces) {
      size_t n = std::strlen(sp);
      if (backward) {
        if (i >= n && s.compare(i - n, n, sp) == 0) return n;
      } else {
        if (s.size() - i >= n && s.compare(i, n, sp) == 0) return n;
      }
    }
    return 0;
  };
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_at(b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_at(e, true);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// ---- container locators ----

std::expected<Block, std::string> not_found() { return std::unexpected(std::string("EXIF data not found")); }

std::expected<Block, std::string> locate_jpeg(const File& f) {
  std::uint64_t pos = 2;
  for (;;) {
    unsigned char m[2];
    auto r = f.read(pos, m, 2);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("invalid JPEG: truncated segment"));
    if (m[0] != 0xFF) return std::unexpected(std::string("invalid JPEG: marker expected"));
    if (m[1] == 0xFF) { ++pos; continue; }  // fill byte
    pos += 2;
    const unsigned char code = m[1];
    if (code == 0xD9 || code == 0xDA) return not_found();  // EOI, start of scan
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // markers without a length
    unsigned char l[2];
    r = f.read(pos, l, 2);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("invalid JPEG: truncated segment"));
    const std::uint16_t len = be16(l);
    if (len < 2) return std::unexpected(std::string("invalid JPEG: bad segment length"));
    if (pos + len > f.size()) return std::unexpected(std::string("invalid JPEG: truncated segment"));
    if (code == 0xE1 && len >= 2 + 6) {
      unsigned char id[6];
      r = f.read(pos + 2, id, 6);
      if (!r) return std::unexpected(r.error());
      if (*r && std::memcmp(id, "Exif\0\0", 6) == 0) return Block{&f, pos + 8, len - 8u, {}, false};
    }
    pos += len;
  }
}

std::expected<Block, std::string> locate_png(const File& f) {
  std::uint64_t pos = 8;
  for (;;) {
    unsigned char h[8];
    auto r = f.read(pos, h, 8);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("invalid PNG: truncated chunk"));
    const std::uint64_t len = be32(h);
    if (len > 0x7FFFFFFF || pos + 12 + len > f.size()) return std::unexpected(std::string("invalid PNG: truncated chunk"));
    if (std::memcmp(h + 4, "eXIf", 4) == 0) return Block{&f, pos + 8, len, {}, false};
    if (std::memcmp(h + 4, "IEND", 4) == 0) return not_found();
    pos += 12 + len;
  }
}

std::expected<Block, std::string> locate_webp(const File& f) {
  unsigned char h[12];
  auto r = f.read(0, h, 12);
  if (!r) return std::unexpected(r.error());
  const std::uint64_t end = std::min<std::uint64_t>(f.size(), 8 + static_cast<std::uint64_t>(le32(h + 4)));
  std::uint64_t pos = 12;
  while (pos + 8 <= end) {
    unsigned char c[8];
    r = f.read(pos, c, 8);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    const std::uint64_t len = le32(c + 4);
    if (pos + 8 + len > end) return std::unexpected(std::string("invalid WebP: truncated chunk"));
    if (std::memcmp(c, "EXIF", 4) == 0) {
      Block b{&f, pos + 8, len, {}, false};
      // Some writers keep the JPEG-style "Exif\0\0" prefix in the chunk.
      unsigned char id[6];
      if (len >= 6) {
        r = f.read(pos + 8, id, 6);
        if (!r) return std::unexpected(r.error());
        if (*r && std::memcmp(id, "Exif\0\0", 6) == 0) { b.base += 6; b.length -= 6; }
      }
      return b;
    }
    pos += 8 + len + (len & 1);
  }
  return not_found();
}

// ISO base media boxes: a type and the range of its content.
struct Box {
  char type[4];
  std::uint64_t start = 0;  // of the content
  std::uint64_t end = 0;
};

std::expected<Box, std::string> read_box(const File& f, std::uint64_t pos, std::uint64_t limit) {
  unsigned char h[16];
  auto r = f.read(pos, h, 8);
  if (!r) return std::unexpected(r.error());
  if (!*r || pos + 8 > limit) return std::unexpected(std::string("invalid HEIF: truncated box"));
  Box b;
  std::memcpy(b.type, h + 4, 4);
  std::uint64_t size = be32(h);
  b.start = pos + 8;
  if (size == 1) {
    r = f.read(pos + 8, h + 8, 8);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("invalid HEIF: truncated box"));
    size = be64(h + 8);
    b.start = pos + 16;
    if (size < 16) return std::unexpected(std::string("invalid HEIF: bad box size"));
  } else if (size == 0) {
    size = limit - pos;
  } else if (size < 8) {
    return std::unexpected(std::string("invalid HEIF: bad box size"));
  }
  if (size > limit - pos) return std::unexpected(std::string("invalid HEIF: truncated box"));
  b.end = pos + size;
  return b;
}

bool is(const Box& b, const char* t) { return std::memcmp(b.type, t, 4) == 0; }

// Reads a box's content (small boxes only: meta children).
std::expected<std::string, std::string> content(const File& f, const Box& b, std::uint64_t cap = 16u << 20) {
  const std::uint64_t n = b.end - b.start;
  if (n > cap) return std::unexpected(std::string("invalid HEIF: box too large"));
  std::string s(n, '\0');
  auto r = f.read(b.start, s.data(), n);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(std::string("invalid HEIF: truncated box"));
  return s;
}

// A cursor over box content; every read checks its bounds.
struct Cursor {
  const std::string& s;
  size_t i = 0;
  bool ok = true;
  std::uint64_t n(int bytes) {
    if (!ok || s.size() - i < static_cast<size_t>(bytes)) { ok = false; return 0; }
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<unsigned char>(s[i++]);
    return v;
  }
};

bool heif_brand(const std::string& ftyp) {
  static const char* kBrands[] = {"mif1", "msf1", "heic", "heix", "heim", "heis", "hevc", "hevx", "avif", "avis"};
  for (size_t k = 0; k + 4 <= ftyp.size(); k += 4) {
    if (k == 4) continue;  // minor version
    for (const char* b : kBrands)
      if (ftyp.compare(k, 4, b) == 0) return true;
  }
  return false;
}

std::expected<Block, std::string> locate_heif(const File& f) {
  auto ftyp = read_box(f, 0, f.size());
  if (!ftyp) return std::unexpected(ftyp.error());
  auto brands = content(f, *ftyp, 4096);
  if (!brands) return std::unexpected(brands.error());
  if (!heif_brand(*brands)) return std::unexpected(std::string("unknown image format"));

  // The top-level "meta" box.
  std::optional<Box> meta;
  for (std::uint64_t pos = ftyp->end; pos < f.size();) {
    auto b = read_box(f, pos, f.size());
    if (!b) return std::unexpected(b.error());
    if (is(*b, "meta")) { meta = *b; break; }
    pos = b->end;
  }
  if (!meta) return not_found();

  // Its children: the item infos, the item locations and the item data.
  std::optional<std::uint32_t> exif_id;
  std::optional<std::string> iloc, idat;
  std::uint64_t idat_start = 0;
  for (std::uint64_t pos = meta->start + 4; pos < meta->end;) {  // after version and flags
    auto b = read_box(f, pos, meta->end);
    if (!b) return std::unexpected(b.error());
    if (is(*b, "iinf")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      Cursor cur{*c};
      const auto version = cur.n(1);
      cur.n(3);
      const auto entries = cur.n(version == 0 ? 2 : 4);
      if (!cur.ok) return std::unexpected(std::string("invalid HEIF: truncated item info"));
      std::uint64_t at = b->start + cur.i;
      for (std::uint64_t k = 0; k < entries; ++k) {
        auto infe = read_box(f, at, b->end);
        if (!infe) return std::unexpected(infe.error());
        at = infe->end;
        if (!is(*infe, "infe")) continue;
        auto ic = content(f, *infe);
        if (!ic) return std::unexpected(ic.error());
        Cursor e{*ic};
        const auto v = e.n(1);
        e.n(3);
        if (v < 2) continue;  // no item type in the old forms
        const auto id = e.n(v == 2 ? 2 : 4);
        e.n(2);  // protection index
        if (!e.ok || ic->size() - e.i < 4) return std::unexpected(std::string("invalid HEIF: truncated item info"));
        if (!exif_id && ic->compare(e.i, 4, "Exif") == 0) exif_id = static_cast<std::uint32_t>(id);
      }
    } else if (is(*b, "iloc")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      iloc = std::move(*c);
    } else if (is(*b, "idat")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      idat = std::move(*c);
      idat_start = b->start;
    }
    pos = b->end;
  }
  if (!exif_id) return not_found();
  if (!iloc) return std::unexpected(std::string("invalid HEIF: no item locations"));

  // The Exif item's extents.
  Cursor cur{*iloc};
  const auto version = cur.n(1);
  cur.n(3);
  const auto sizes = cur.n(1), sizes2 = cur.n(1);
  const int offset_size = static_cast<int>(sizes >> 4), length_size = static_cast<int>(sizes & 15);
  const int base_size = static_cast<int>(sizes2 >> 4), index_size = version >= 1 ? static_cast<int>(sizes2 & 15) : 0;
  auto valid = [](int s) { return s == 0 || s == 4 || s == 8; };
  if (version > 2 || !valid(offset_size) || !valid(length_size) || !valid(base_size) || !valid(index_size))
    return std::unexpected(std::string("invalid HEIF: unsupported item locations"));
  const auto items = cur.n(version < 2 ? 2 : 4);
  // Every count is bounded by the bytes the box holds: an item takes at
  // least its id, reference index and extent count, an extent its fields.
  const std::uint64_t item_bytes = (version < 2 ? 2 : 4) + (version >= 1 ? 2 : 0) + 2 + base_size + 2;
  const std::uint64_t extent_bytes = index_size + offset_size + length_size;
  if (cur.ok && items > (iloc->size() - cur.i) / item_bytes)
    return std::unexpected(std::string("invalid HEIF: truncated item locations"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  std::uint64_t method = 0;
  bool found = false;
  for (std::uint64_t k = 0; k < items && cur.ok && !found; ++k) {
    const auto id = cur.n(version < 2 ? 2 : 4);
    const auto m = version >= 1 ? cur.n(2) & 15 : 0;
    cur.n(2);  // data reference index
    const auto base = cur.n(base_size);
    const auto count = cur.n(2);
    // Extents written in no bytes at all are all the same one: more than
    // one of them is no real layout.
    if (extent_bytes == 0 ? count > 1 : count > (iloc->size() - cur.i) / extent_bytes)
      return std::unexpected(std::string("invalid HEIF: impossible item locations"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ex;
    for (std::uint64_t e = 0; e < count && cur.ok; ++e) {
      cur.n(index_size);
      const auto off = cur.n(offset_size);
      const auto len = cur.n(length_size);
      ex.emplace_back(base + off, len);
    }
    if (id == *exif_id) { found = true; method = m; extents = std::move(ex); }
  }
  if (!cur.ok) return std::unexpected(std::string("invalid HEIF: truncated item locations"));
  if (!found || extents.empty()) return std::unexpected(std::string("invalid HEIF: Exif item without location"));
  if (method > 1) return std::unexpected(std::string("invalid HEIF: unsupported construction method"));

  // The item's bytes (file offsets, or offsets into the "idat" box).
  const std::uint64_t area_start = method == 0 ? 0 : idat_start;
  const std::uint64_t area_size = method == 0 ? f.size() : (idat ? idat->size() : 0);
  if (method == 1 && !idat) return std::unexpected(std::string("invalid HEIF: no item data box"));
  Block item;
  if (extents.size() == 1) {
    auto [off, len] = extents[0];
    if (len == 0) len = off <= area_size ? area_size - off : 0;
    if (off > area_size || area_size - off < len) return std::unexpected(std::string("invalid HEIF: truncated item"));
    item = Block{&f, area_start + off, len, {}, false};
  } else {
    item.in_memory = true;
    for (auto [off, len] : extents) {
      // Extents may overlap; an item larger than its file is not a real one.
      if (off > area_size || area_size - off < len || len > f.size() - item.memory.size())
        return std::unexpected(std::string("invalid HEIF: truncated item"));
      std::string part(len, '\0');
      auto r = f.read(area_start + off, part.data(), len);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(std::string("invalid HEIF: truncated item"));
      item.memory += part;
    }
    item.length = item.memory.size();
  }
  // The item starts with the offset of the TIFF header after these 4 bytes.
  unsigned char h[4];
  if (auto r = item.read(0, h, 4); !r) return std::unexpected(r.error());
  const std::uint64_t skip = 4 + static_cast<std::uint64_t>(be32(h));
  if (skip > item.length) return std::unexpected(std::string(kTruncated));
  if (item.in_memory) {
    item.memory.erase(0, skip);
  } else {
    item.base += skip;
  }
  item.length -= skip;
  return item;
}

// Finds the EXIF block by the file's first bytes.
std::expected<Block, std::string> locate(const File& f) {
  unsigned char h[12] = {};
  auto r = f.read(0, h, std::min<std::uint64_t>(12, f.size()));
  if (!r) return std::unexpected(r.error());
  const std::uint64_t n = f.size();
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) || (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42)))
    return Block{&f, 0, n, {}, false};
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xD8) return locate_jpeg(f);
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return locate_png(f);
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return locate_webp(f);
  if (n >= 12 && std::memcmp(h + 4, "ftyp", 4) == 0) return locate_heif(f);
  return std::unexpected(std::string("unknown image format"));
}

// ---- header dimensions ----

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;

std::optional<Dimensions> jpeg_dimensions(const File& f) {
  unsigned char h[2];
  if (auto r = f.read(0, h, 2); !r || !*r || h[0] != 0xFF || h[1] != 0xD8) return std::nullopt;
  std::uint64_t pos = 2;
  for (;;) {
    unsigned char m[2];
    if (auto r = f.read(pos, m, 2); !r || !*r || m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) { ++pos; continue; }
    pos += 2;
    const unsigned char code = m[1];
    if (code == 0xD9 || code == 0xDA) return std::nullopt;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
    unsigned char l[2];
    if (auto r = f.read(pos, l, 2); !r || !*r) return std::nullopt;
    const std::uint16_t len = be16(l);
    if (len < 2) return std::nullopt;
    const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof) {
      unsigned char s[5];
      if (len < 7) return std::nullopt;
      if (auto r = f.read(pos + 2, s, 5); !r || !*r) return std::nullopt;
      const std::uint32_t height = be16(s + 1), width = be16(s + 3);
      if (!width || !height) return std::nullopt;
      return Dimensions{width, height};
    }
    pos += len;
  }
}

std::optional<Dimensions> png_dimensions(const File& f) {
  unsigned char h[24];
  if (auto r = f.read(0, h, 24); !r || !*r) return std::nullopt;
  if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0 || be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const std::uint32_t w = be32(h + 16), hh = be32(h + 20);
  if (!w || !hh || w > 0x7FFFFFFF || hh > 0x7FFFFFFF) return std::nullopt;
  return Dimensions{w, hh};
}

std::optional<Dimensions> tiff_dimensions(const File& f) {
  Block b{&f, 0, f.size(), {}, false};
  Tiff t{b};
  auto ifd0 = t.header();
  if (!ifd0 || *ifd0 == 0) return std::nullopt;
  std::vector<std::pair<std::uint16_t, Entry>> e;
  if (!t.directory(*ifd0, {0x100, 0x101}, e)) return std::nullopt;
  auto dim = [&](std::uint16_t tag) -> std::optional<std::uint32_t> {
    const Entry* en = find(e, tag);
    if (!en || en->count == 0 || (en->type != 3 && en->type != 4)) return std::nullopt;
    auto v = number_of(t, en);
    if (!v || !*v || **v <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(**v);
  };
  auto w = dim(0x100), h = dim(0x101);
  if (!w || !h) return std::nullopt;
  return Dimensions{*w, *h};
}

std::optional<Dimensions> pnm_dimensions(const File& f) {
  std::string head(std::min<std::uint64_t>(f.size(), 4096), '\0');
  if (auto r = f.read(0, head.data(), head.size()); !r || !*r) return std::nullopt;
  if (head.size() < 2 || head[0] != 'P' || head[1] < '1' || head[1] > '7') return std::nullopt;
  auto parse_u32 = [](std::string_view t) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v == 0) return std::nullopt;
    return v;
  };
  size_t i = 2;
  auto token = [&]() -> std::string_view {
    for (;;) {
      while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
      if (i < head.size() && head[i] == '#') {
        while (i < head.size() && head[i] != '\n') ++i;
        continue;
      }
      break;
    }
    size_t s = i;
    while (i < head.size() && !std::isspace(static_cast<unsigned char>(head[i])) && head[i] != '#') ++i;
    return std::string_view(head).substr(s, i - s);
  };
  if (head[1] == '7') {
    std::optional<std::uint32_t> w, h;
    for (;;) {
      auto t = token();
      if (t.empty()) return std::nullopt;
      if (t == "ENDHDR") break;
      if (t == "WIDTH") w = parse_u32(token());
      else if (t == "HEIGHT") h = parse_u32(token());
    }
    if (!w || !h) return std::nullopt;
    return Dimensions{*w, *h};
  }
  auto w = parse_u32(token());
  auto h = parse_u32(token());
  if (!w || !h) return std::nullopt;
  if (head[1] != '1' && head[1] != '4' && !parse_u32(token())) return std::nullopt;  // maximum value
  return Dimensions{*w, *h};
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> header_dimensions(const fs::path& photo) {
  std::string ext = photo.extension().native();
  if (ext.empty()) return {0, 0};
  ext = lower_ascii(ext.substr(1));
  File f;
  std::optional<Dimensions> d;
  auto open = [&]() { return f.open(photo).has_value(); };
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") d = open() ? jpeg_dimensions(f) : std::nullopt;
  else if (ext == "png" || ext == "apng") d = open() ? png_dimensions(f) : std::nullopt;
  else if (ext == "tif" || ext == "tiff") d = open() ? tiff_dimensions(f) : std::nullopt;
  else if (ext == "pbm" || ext == "pam" || ext == "ppm" || ext == "pgm" || ext == "pnm") d = open() ? pnm_dimensions(f) : std::nullopt;
  return d.value_or(Dimensions{0, 0});
}

bool is_capture_time(std::string_view t) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 60;
}

std::string capture_time(std::string_view t) {
  // A cut inside a multi-byte character has no meaning: no capture time.
  if (t.size() < 19 || !boundary(t, 10) || !boundary(t, 11) || !boundary(t, 19)) return {};
  std::string out(t.substr(0, 10));
  for (auto& c : out)
    if (c == ':') c = '-';
  out += 'T';
  out += t.substr(11, 8);
  // Cameras without a clock write blanks or zeros: no capture time either.
  return is_capture_time(out) ? out : std::string();
}

std::expected<Metadata, std::string> raster(const fs::path& photo) {
  Metadata m;
  {
    File f;
    if (auto r = f.open(photo); !r) return std::unexpected(r.error());
    auto block = locate(f);
    if (!block) return std::unexpected(block.error());
    Tiff tiff{*block};
    auto ifd0 = tiff.header();
    if (!ifd0) return std::unexpected(ifd0.error());
    std::vector<std::pair<std::uint16_t, Entry>> primary, exif;
    if (*ifd0 != 0) {
      if (auto r = tiff.directory(*ifd0, {0x010F, 0x0110, 0x8769}, primary); !r) return std::unexpected(r.error());
    }
    if (const Entry* p = find(primary, 0x8769)) {
      if ((p->type != 4 && p->type != 13) || p->count != 1)
        return std::unexpected(std::string("invalid EXIF data: bad Exif IFD pointer"));
      unsigned char b[4];
      if (auto r = block->read(p->offset, b, 4); !r) return std::unexpected(r.error());
      if (auto r = tiff.directory(tiff.u32(b), {0x9003, 0xA434, 0x8827, 0x829D, 0x829A}, exif); !r)
        return std::unexpected(r.error());
    }
    auto make = text_of(tiff, find(primary, 0x010F));
    auto model = text_of(tiff, find(primary, 0x0110));
    auto taken = text_of(tiff, find(exif, 0x9003));
    auto lens = text_of(tiff, find(exif, 0xA434));
    auto iso = number_of(tiff, find(exif, 0x8827));
    auto aperture = number_of(tiff, find(exif, 0x829D));
    auto exposure = number_of(tiff, find(exif, 0x829A));
    for (auto* r : {&make, &model, &taken, &lens})
      if (!*r) return std::unexpected(r->error());
    for (auto* r : {&iso, &aperture, &exposure})
      if (!*r) return std::unexpected(r->error());
    const bool has_make = find(primary, 0x010F) != nullptr;
    m.camera = trim_unicode(has_make ? *make + " " + *model : *model);
    m.lens = *lens;
    m.capturedAt = capture_time(*taken);
    m.iso = *iso;
    m.aperture = *aperture;
    m.exposure = *exposure;
  }
  auto [w, h] = header_dimensions(photo);
  m.width = w;
  m.height = h;
  m.source = "EXIF";
  return m;
}

// ---------------------------------------------------------------------------
// The sources in order

fs::path cache_file(const fs::path& cache, const std::string& key) {
  std::string stem = key;
  if (stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "jpg") == 0) stem.resize(stem.size() - 3);
  return cache / (stem + "exif.json");
}

fs::path temporary_file(const fs::path& cache_file) {
  fs::path tmp = cache_file;
  tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
  return tmp;
}

namespace {

// A tool's record, kept through the temporary file; failures are ignored.
void store(const fs::path& file, const Metadata& m) {
  const fs::path tmp = temporary_file(file);
  if (!base::write_file(tmp, write(m))) return;
  (void)::rename(tmp.c_str(), file.c_str());
}

// A tool's standard output: one record in the read form.
std::expected<Metadata, std::string> from_tool(const std::string& out, const fs::path& file) {
  auto m = parse(out);
  if (!m) return std::unexpected(m.error());
  store(file, *m);
  return m;
}

}  // namespace

std::expected<Metadata, std::string> read(const fs::path& photo, const fs::path& cache, const fs::path& glimmet) {
  auto key = preview::key(photo, 400);
  if (!key) return std::unexpected(key.error());
  const fs::path file = cache_file(cache, *key);

  if (auto text = base::read_file(file)) {
    if (auto m = parse(*text)) return m;
  }

  const fs::path tessary = glimmet.parent_path() / "tessary";
  if (auto out = preview::query(tessary, photo, "metadata", kToolTimeout))
    return from_tool(*out, file);

  if (auto m = raster(photo)) {
    (void)base::write_file(file, write(*m));
    return m;
  }

  auto out = preview::query(glimmet, photo, "metadata", kToolTimeout);
  if (!out) return std::unexpected(out.error());
  return from_tool(*out, file);
}

}  // namespace metadata
