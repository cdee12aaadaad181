#include "previews/headers.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "base/fs.hpp"
#include "previews/ifd.hpp"

namespace headers {

// ---------------------------------------------------------------------------
// Reading in place

std::expected<void, std::string> File::open(const fs::path& p) {
  auto opened = base::open_photo(p);
  if (!opened) return std::unexpected(opened.error());
  fd_ = std::move(opened->fd);
  size_ = static_cast<std::uint64_t>(opened->facts.st_size);
  return {};
}

std::expected<bool, std::string> File::read(std::uint64_t off, void* buf, std::size_t n) const {
  if (off > size_ || size_ - off < n) return false;
  if (n == 0) return true;  // an empty window has no buffer to copy from
  if (n > kWindow) {
    auto got = read_at(off, buf, n);
    if (!got) return std::unexpected(got.error());
    return *got == n;
  }
  if (off < window_off_ || off - window_off_ + n > window_.size()) {
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - off)));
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

std::expected<std::size_t, std::string> File::read_at(std::uint64_t off, void* buf, std::size_t n) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.get(), p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error());
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Bytes Bytes::of(const File& file) {
  Bytes b;
  b.file_ = &file;
  b.length_ = file.size();
  return b;
}

Bytes Bytes::view(std::span<const unsigned char> memory) {
  Bytes b;
  b.memory_ = memory.data();
  b.length_ = memory.size();
  return b;
}

Bytes Bytes::view(std::string_view memory) {
  return view(std::span(reinterpret_cast<const unsigned char*>(memory.data()), memory.size()));
}

Bytes Bytes::own(std::string memory) {
  Bytes b;
  b.owned_ = std::make_shared<const std::string>(std::move(memory));
  b.memory_ = reinterpret_cast<const unsigned char*>(b.owned_->data());
  b.length_ = b.owned_->size();
  return b;
}

std::expected<bool, std::string> Bytes::read(std::uint64_t off, void* buf, std::size_t n) const {
  if (off > length_ || length_ - off < n) return false;
  if (file_) return file_->read(base_ + off, buf, n);
  if (n) std::memcpy(buf, memory_ + base_ + off, n);
  return true;
}

Bytes Bytes::part(std::uint64_t off, std::uint64_t n) const {
  Bytes b = *this;
  off = std::min(off, length_);
  b.base_ = base_ + off;
  b.length_ = std::min(n, length_ - off);
  return b;
}

namespace {

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const unsigned char* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le24(const unsigned char* p) { return le16(p) | std::uint32_t(p[2]) << 16; }
std::uint32_t le32(const unsigned char* p) { return le24(p) | std::uint32_t(p[3]) << 24; }

std::unexpected<std::string> invalid(std::string format, const char* what) {
  return std::unexpected("invalid " + std::move(format) + ": " + what);
}

// A header's two sides, each 1 ... kMaxSide.
std::expected<Dimensions, std::string> sides(const char* format, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return invalid(format, "bad image size");
  return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Exactly `n` bytes at `off`, or the format's `damage` text (the system's
// text when the file cannot be read).
std::expected<void, std::string> need(const Bytes& b, std::uint64_t off, void* buf, std::size_t n,
                                      const char* format, const char* damage) {
  auto r = b.read(off, buf, n);
  if (!r) return std::unexpected(r.error());
  if (!*r) return invalid(format, damage);
  return {};
}

// ---------------------------------------------------------------------------
// JPEG: the segments after SOI up to the first scan

struct Segment {
  unsigned char marker = 0;
  std::uint64_t offset = 0;  // of the content, after the length field
  std::uint64_t length = 0;  // of the content
};

class JpegSegments {
 public:
  explicit JpegSegments(const Bytes& b) : b_(b) {}

  // The next segment that has a length; none at the first scan or the end
  // of the image. Every segment must end inside the data.
  std::expected<std::optional<Segment>, std::string> next() {
    if (pos_ == 0) {
      unsigned char soi[2];
      if (auto r = need(b_, 0, soi, 2, "JPEG", "no start of image"); !r) return std::unexpected(r.error());
      if (soi[0] != 0xFF || soi[1] != 0xD8) return invalid("JPEG", "no start of image");
      pos_ = 2;
    }
    for (;;) {
      unsigned char m[2];
      if (auto r = need(b_, pos_, m, 2, "JPEG", "truncated segment"); !r) return std::unexpected(r.error());
      if (m[0] != 0xFF) return invalid("JPEG", "marker expected");
      if (m[1] == 0xFF) {  // fill byte
        ++pos_;
        continue;
      }
      pos_ += 2;
      const unsigned char code = m[1];
      if (code == 0xD9 || code == 0xDA) return std::nullopt;            // EOI, start of scan
      if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;     // markers without a length
      unsigned char l[2];
      if (auto r = need(b_, pos_, l, 2, "JPEG", "truncated segment"); !r) return std::unexpected(r.error());
      const std::uint16_t len = be16(l);
      if (len < 2) return invalid("JPEG", "bad segment length");
      if (pos_ > b_.size() || b_.size() - pos_ < len) return invalid("JPEG", "truncated segment");
      Segment s{code, pos_ + 2, len - 2u};
      pos_ += len;
      return s;
    }
  }

 private:
  const Bytes& b_;
  std::uint64_t pos_ = 0;
};

// Baseline, extended, progressive and lossless frames of either coding
// (not DHT, JPG or DAC, which share the range).
bool frame_marker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

std::expected<Bytes, std::string> not_found() { return std::unexpected(std::string(kNoExif)); }

std::expected<Bytes, std::string> jpeg_exif(const Bytes& b) {
  JpegSegments segments(b);
  for (;;) {
    auto s = segments.next();
    if (!s) return std::unexpected(s.error());
    if (!*s) return not_found();
    if ((*s)->marker != 0xE1 || (*s)->length < 6) continue;
    unsigned char id[6];
    if (auto r = need(b, (*s)->offset, id, 6, "JPEG", "truncated segment"); !r) return std::unexpected(r.error());
    if (std::memcmp(id, "Exif\0\0", 6) == 0) return b.part((*s)->offset + 6, (*s)->length - 6);
  }
}

// ---------------------------------------------------------------------------
// PNG

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::expected<Bytes, std::string> png_exif(const Bytes& b) {
  std::uint64_t pos = 8;
  for (;;) {
    unsigned char h[8];
    if (auto r = need(b, pos, h, 8, "PNG", "truncated chunk"); !r) return std::unexpected(r.error());
    const std::uint64_t len = be32(h);
    // The chunk: length, type, data and CRC.
    if (len > 0x7FFFFFFF || b.size() - pos < 12 + len) return invalid("PNG", "truncated chunk");
    if (std::memcmp(h + 4, "eXIf", 4) == 0) return b.part(pos + 8, len);
    if (std::memcmp(h + 4, "IEND", 4) == 0) return not_found();
    pos += 12 + len;
  }
}

// ---------------------------------------------------------------------------
// WebP: a RIFF container of chunks

// The end of the RIFF body as its header declares it, after checking the
// header.
std::expected<std::uint64_t, std::string> riff_end(const Bytes& b) {
  unsigned char h[12];
  if (auto r = need(b, 0, h, 12, "WebP", "no RIFF header"); !r) return std::unexpected(r.error());
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) return invalid("WebP", "no RIFF header");
  return 8 + static_cast<std::uint64_t>(le32(h + 4));
}

std::expected<Bytes, std::string> webp_exif(const Bytes& b) {
  auto declared = riff_end(b);
  if (!declared) return std::unexpected(declared.error());
  const std::uint64_t end = std::min(b.size(), *declared);
  std::uint64_t pos = 12;
  while (pos + 8 <= end) {
    unsigned char c[8];
    if (auto r = need(b, pos, c, 8, "WebP", "truncated chunk"); !r) return std::unexpected(r.error());
    const std::uint64_t len = le32(c + 4);
    if (pos + 8 + len > end) return invalid("WebP", "truncated chunk");
    if (std::memcmp(c, "EXIF", 4) == 0) {
      Bytes block = b.part(pos + 8, len);
      // Some writers keep the JPEG-style "Exif\0\0" prefix in the chunk.
      unsigned char id[6];
      auto r = block.read(0, id, 6);
      if (!r) return std::unexpected(r.error());
      if (*r && std::memcmp(id, "Exif\0\0", 6) == 0) block = block.part(6, len - 6);
      return block;
    }
    pos += 8 + len + (len & 1);
  }
  return not_found();
}

// ---------------------------------------------------------------------------
// ISO base media (HEIF, AVIF): boxes

struct Box {
  char type[4];
  std::uint64_t start = 0;  // of the content
  std::uint64_t end = 0;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The box at `pos`, which must end by `limit` (size 0: it reaches `limit`).
std::expected<Box, std::string> read_box(const Bytes& b, std::uint64_t pos, std::uint64_t limit) {
  unsigned char h[16];
  if (pos > limit || limit - pos < 8) return invalid("HEIF", "truncated box");
  if (auto r = need(b, pos, h, 8, "HEIF", "truncated box"); !r) return std::unexpected(r.error());
  Box box;
  std::memcpy(box.type, h + 4, 4);
  std::uint64_t size = be32(h);
  box.start = pos + 8;
  if (size == 1) {
    if (auto r = need(b, pos + 8, h + 8, 8, "HEIF", "truncated box"); !r) return std::unexpected(r.error());
    size = be64(h + 8);
    box.start = pos + 16;
    if (size < 16) return invalid("HEIF", "bad box size");
  } else if (size == 0) {
    size = limit - pos;
  } else if (size < 8) {
    return invalid("HEIF", "bad box size");
  }
  if (size > limit - pos) return invalid("HEIF", "truncated box");
  box.end = pos + size;
  return box;
}

// The first child of type `type` in [from, to); none when there is none.
std::expected<std::optional<Box>, std::string> child(const Bytes& b, std::uint64_t from, std::uint64_t to,
                                                     const char* type) {
  for (std::uint64_t pos = from; pos < to;) {
    auto box = read_box(b, pos, to);
    if (!box) return std::unexpected(box.error());
    if (box->is(type)) return *box;
    pos = box->end;
  }
  return std::nullopt;
}

// Reads a box's content (small boxes only: meta children).
std::expected<std::string, std::string> content(const Bytes& b, const Box& box, std::uint64_t cap = 16u << 20) {
  const std::uint64_t n = box.end - box.start;
  if (n > cap) return invalid("HEIF", "box too large");
  std::string s(n, '\0');
  if (auto r = need(b, box.start, s.data(), n, "HEIF", "truncated box"); !r) return std::unexpected(r.error());
  return s;
}

// A cursor over box content; every read checks its bounds.
struct Cursor {
  const std::string& s;
  std::size_t i = 0;
  bool ok = true;
  std::uint64_t n(int bytes) {
    if (!ok || s.size() - i < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<unsigned char>(s[i++]);
    return v;
  }
};

bool heif_brand(const std::string& ftyp) {
  static const char* kBrands[] = {"mif1", "msf1", "heic", "heix", "heim", "heis", "hevc", "hevx", "avif", "avis"};
  for (std::size_t k = 0; k + 4 <= ftyp.size(); k += 4) {
    if (k == 4) continue;  // minor version
    for (const char* brand : kBrands)
      if (ftyp.compare(k, 4, brand) == 0) return true;
  }
  return false;
}

std::expected<Bytes, std::string> heif_exif(const Bytes& f) {
  auto ftyp = read_box(f, 0, f.size());
  if (!ftyp) return std::unexpected(ftyp.error());
  auto brands = content(f, *ftyp, 4096);
  if (!brands) return std::unexpected(brands.error());
  if (!heif_brand(*brands)) return std::unexpected(std::string("unknown image format"));

  // The top-level "meta" box.
  auto meta = child(f, ftyp->end, f.size(), "meta");
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return not_found();

  // Its children: the item infos, the item locations and the item data.
  std::optional<std::uint32_t> exif_id;
  std::optional<std::string> iloc, idat;
  std::uint64_t idat_start = 0;
  for (std::uint64_t pos = (*meta)->start + 4; pos < (*meta)->end;) {  // after version and flags
    auto b = read_box(f, pos, (*meta)->end);
    if (!b) return std::unexpected(b.error());
    if (b->is("iinf")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      Cursor cur{*c};
      const auto version = cur.n(1);
      cur.n(3);
      const auto entries = cur.n(version == 0 ? 2 : 4);
      if (!cur.ok) return invalid("HEIF", "truncated item info");
      std::uint64_t at = b->start + cur.i;
      for (std::uint64_t k = 0; k < entries; ++k) {
        auto infe = read_box(f, at, b->end);
        if (!infe) return std::unexpected(infe.error());
        at = infe->end;
        if (!infe->is("infe")) continue;
        auto ic = content(f, *infe);
        if (!ic) return std::unexpected(ic.error());
        Cursor e{*ic};
        const auto v = e.n(1);
        e.n(3);
        if (v < 2) continue;  // no item type in the old forms
        const auto id = e.n(v == 2 ? 2 : 4);
        e.n(2);  // protection index
        if (!e.ok || ic->size() - e.i < 4) return invalid("HEIF", "truncated item info");
        if (!exif_id && ic->compare(e.i, 4, "Exif") == 0) exif_id = static_cast<std::uint32_t>(id);
      }
    } else if (b->is("iloc")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      iloc = std::move(*c);
    } else if (b->is("idat")) {
      auto c = content(f, *b);
      if (!c) return std::unexpected(c.error());
      idat = std::move(*c);
      idat_start = b->start;
    }
    pos = b->end;
  }
  if (!exif_id) return not_found();
  if (!iloc) return invalid("HEIF", "no item locations");

  // The Exif item's extents.
  Cursor cur{*iloc};
  const auto version = cur.n(1);
  cur.n(3);
  const auto sizes = cur.n(1), sizes2 = cur.n(1);
  const int offset_size = static_cast<int>(sizes >> 4), length_size = static_cast<int>(sizes & 15);
  const int base_size = static_cast<int>(sizes2 >> 4), index_size = version >= 1 ? static_cast<int>(sizes2 & 15) : 0;
  auto valid = [](int s) { return s == 0 || s == 4 || s == 8; };
  if (version > 2 || !valid(offset_size) || !valid(length_size) || !valid(base_size) || !valid(index_size))
    return invalid("HEIF", "unsupported item locations");
  const auto items = cur.n(version < 2 ? 2 : 4);
  // Every count is bounded by the bytes the box holds: an item takes at
  // least its id, reference index and extent count, an extent its fields.
  const std::uint64_t item_bytes = (version < 2 ? 2 : 4) + (version >= 1 ? 2 : 0) + 2 + base_size + 2;
  const std::uint64_t extent_bytes = index_size + offset_size + length_size;
  if (cur.ok && items > (iloc->size() - cur.i) / item_bytes) return invalid("HEIF", "truncated item locations");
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
      return invalid("HEIF", "impossible item locations");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ex;
    for (std::uint64_t e = 0; e < count && cur.ok; ++e) {
      cur.n(index_size);
      const auto off = cur.n(offset_size);
      const auto len = cur.n(length_size);
      ex.emplace_back(base + off, len);
    }
    if (id == *exif_id) {
      found = true;
      method = m;
      extents = std::move(ex);
    }
  }
  if (!cur.ok) return invalid("HEIF", "truncated item locations");
  if (!found || extents.empty()) return invalid("HEIF", "Exif item without location");
  if (method > 1) return invalid("HEIF", "unsupported construction method");

  // The item's bytes (file offsets, or offsets into the "idat" box).
  const std::uint64_t area_start = method == 0 ? 0 : idat_start;
  const std::uint64_t area_size = method == 0 ? f.size() : (idat ? idat->size() : 0);
  if (method == 1 && !idat) return invalid("HEIF", "no item data box");
  Bytes item;
  if (extents.size() == 1) {
    auto [off, len] = extents[0];
    if (len == 0) len = off <= area_size ? area_size - off : 0;
    if (off > area_size || area_size - off < len) return invalid("HEIF", "truncated item");
    item = f.part(area_start + off, len);
  } else {
    std::string memory;
    for (auto [off, len] : extents) {
      // Extents may overlap; an item larger than its file is not a real one.
      if (off > area_size || area_size - off < len || len > f.size() - memory.size())
        return invalid("HEIF", "truncated item");
      std::string part(len, '\0');
      if (auto r = need(f, area_start + off, part.data(), len, "HEIF", "truncated item"); !r)
        return std::unexpected(r.error());
      memory += part;
    }
    item = Bytes::own(std::move(memory));
  }
  // The item starts with the offset of the TIFF header after these 4 bytes.
  unsigned char h[4];
  auto r = item.read(0, h, 4);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(std::string(ifd::kTruncated));
  const std::uint64_t skip = 4 + static_cast<std::uint64_t>(be32(h));
  if (skip > item.size()) return std::unexpected(std::string(ifd::kTruncated));
  return item.part(skip, item.size() - skip);
}

bool starts(const unsigned char* h, std::uint64_t n, const char* magic, std::size_t at = 0) {
  const std::size_t m = std::strlen(magic);
  return n >= at + m && std::memcmp(h + at, magic, m) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sizes

std::expected<Dimensions, std::string> jpeg_size(const Bytes& data) {
  JpegSegments segments(data);
  for (;;) {
    auto s = segments.next();
    if (!s) return std::unexpected(s.error());
    if (!*s) return invalid("JPEG", "no frame header");
    if (!frame_marker((*s)->marker)) continue;
    // Precision, height, width, component count, three bytes per component.
    unsigned char f[6];
    if ((*s)->length < 6) return invalid("JPEG", "bad frame header");
    if (auto r = need(data, (*s)->offset, f, 6, "JPEG", "bad frame header"); !r) return std::unexpected(r.error());
    if ((*s)->length < 6 + 3u * f[5]) return invalid("JPEG", "bad frame header");
    return sides("JPEG", be16(f + 3), be16(f + 1));
  }
}

std::expected<Dimensions, std::string> png_size(const Bytes& data) {
  unsigned char h[24];
  if (auto r = need(data, 0, h, 8, "PNG", "no signature"); !r) return std::unexpected(r.error());
  if (std::memcmp(h, kPngSignature, 8) != 0) return invalid("PNG", "no signature");
  if (auto r = need(data, 8, h + 8, 16, "PNG", "no IHDR chunk"); !r) return std::unexpected(r.error());
  if (std::memcmp(h + 12, "IHDR", 4) != 0) return invalid("PNG", "no IHDR chunk");
  if (be32(h + 8) != 13) return invalid("PNG", "bad IHDR length");
  return sides("PNG", be32(h + 16), be32(h + 20));
}

std::expected<Dimensions, std::string> webp_size(const Bytes& data) {
  auto end = riff_end(data);
  if (!end) return std::unexpected(end.error());
  // The first chunk, inside the RIFF body as declared.
  unsigned char c[8];
  if (*end < 20) return invalid("WebP", "truncated chunk");
  if (auto r = need(data, 12, c, 8, "WebP", "truncated chunk"); !r) return std::unexpected(r.error());
  const std::uint64_t len = le32(c + 4);
  if (len > *end - 20) return invalid("WebP", "truncated chunk");
  unsigned char v[10];
  auto fields = [&](std::uint64_t n, const char* damage) -> std::expected<void, std::string> {
    if (len < n) return invalid("WebP", damage);
    return need(data, 20, v, n, "WebP", "truncated chunk");
  };
  if (std::memcmp(c, "VP8X", 4) == 0) {
    // Flags, then the canvas's width and height less one, 24 bits each.
    if (auto r = fields(10, "bad VP8X chunk"); !r) return std::unexpected(r.error());
    return sides("WebP", std::uint64_t(le24(v + 4)) + 1, std::uint64_t(le24(v + 7)) + 1);
  }
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    // A key frame: frame tag, start code, then 14-bit width and height.
    if (auto r = fields(10, "bad VP8 chunk"); !r) return std::unexpected(r.error());
    if (v[3] != 0x9D || v[4] != 0x01 || v[5] != 0x2A) return invalid("WebP", "bad VP8 chunk");
    return sides("WebP", le16(v + 6) & 0x3FFF, le16(v + 8) & 0x3FFF);
  }
  if (std::memcmp(c, "VP8L", 4) == 0) {
    // Signature, then width and height less one, 14 bits each.
    if (auto r = fields(5, "bad VP8L chunk"); !r) return std::unexpected(r.error());
    if (v[0] != 0x2F) return invalid("WebP", "bad VP8L chunk");
    const std::uint32_t bits = le32(v + 1);
    return sides("WebP", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  return invalid("WebP", "no image chunk");
}

std::expected<Dimensions, std::string> heif_size(const Bytes& data) {
  auto ftyp = read_box(data, 0, data.size());
  if (!ftyp) return std::unexpected(ftyp.error());
  if (!ftyp->is("ftyp")) return invalid("HEIF", "no file type box");
  auto meta = child(data, ftyp->end, data.size(), "meta");
  if (!meta) return std::unexpected(meta.error());
  if (!*meta || (*meta)->end - (*meta)->start < 4) return invalid("HEIF", "no image size");
  auto iprp = child(data, (*meta)->start + 4, (*meta)->end, "iprp");  // after version and flags
  if (!iprp) return std::unexpected(iprp.error());
  if (!*iprp) return invalid("HEIF", "no image size");
  auto ipco = child(data, (*iprp)->start, (*iprp)->end, "ipco");
  if (!ipco) return std::unexpected(ipco.error());
  if (!*ipco) return invalid("HEIF", "no image size");
  auto ispe = child(data, (*ipco)->start, (*ipco)->end, "ispe");
  if (!ispe) return std::unexpected(ispe.error());
  if (!*ispe) return invalid("HEIF", "no image size");
  // Version and flags, then width and height.
  unsigned char e[12];
  if ((*ispe)->end - (*ispe)->start < 12) return invalid("HEIF", "bad ispe box");
  if (auto r = need(data, (*ispe)->start, e, 12, "HEIF", "truncated box"); !r) return std::unexpected(r.error());
  return sides("HEIF", be32(e + 4), be32(e + 8));
}

std::expected<Dimensions, std::string> tiff_size(const Bytes& data) {
  ifd::Reader t(data);
  auto ifd0 = t.header();
  if (!ifd0) return std::unexpected(ifd0.error());
  if (*ifd0 == 0) return invalid("TIFF", "no image size");
  ifd::Entries e;
  if (auto r = t.directory(*ifd0, {0x100, 0x101}, e); !r) return std::unexpected(r.error());
  auto side = [&](std::uint16_t tag) -> std::expected<std::uint64_t, std::string> {
    const ifd::Entry* en = ifd::find(e, tag);
    if (!en || en->count == 0 || (en->type != 3 && en->type != 4)) return invalid("TIFF", "no image size");
    auto v = ifd::number_of(t, en);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint64_t>(v->value_or(0));
  };
  auto w = side(0x100);
  if (!w) return std::unexpected(w.error());
  auto h = side(0x101);
  if (!h) return std::unexpected(h.error());
  return sides("TIFF", *w, *h);
}

std::expected<Dimensions, std::string> pnm_size(const Bytes& data) {
  std::string head(std::min<std::uint64_t>(data.size(), 4096), '\0');
  if (auto r = need(data, 0, head.data(), head.size(), "PNM", "no header"); !r) return std::unexpected(r.error());
  if (head.size() < 2 || head[0] != 'P' || head[1] < '1' || head[1] > '7') return invalid("PNM", "no header");
  // A side: digits only, at most 32 bits (checked against kMaxSide after).
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  std::size_t i = 2;
  auto token = [&]() -> std::string_view {
    for (;;) {
      while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
      if (i < head.size() && head[i] == '#') {
        while (i < head.size() && head[i] != '\n') ++i;
        continue;
      }
      break;
    }
    std::size_t s = i;
    while (i < head.size() && !std::isspace(static_cast<unsigned char>(head[i])) && head[i] != '#') ++i;
    return std::string_view(head).substr(s, i - s);
  };
  std::optional<std::uint64_t> w, h;
  if (head[1] == '7') {
    for (;;) {
      auto t = token();
      if (t.empty()) return invalid("PNM", "bad header");
      if (t == "ENDHDR") break;
      if (t == "WIDTH") w = number(token());
      else if (t == "HEIGHT") h = number(token());
    }
  } else {
    w = number(token());
    h = number(token());
    if (w && h && head[1] != '1' && head[1] != '4' && !number(token()).value_or(0)) w.reset();  // maximum value
  }
  if (!w || !h) return invalid("PNM", "bad header");
  return sides("PNM", *w, *h);
}

// ---------------------------------------------------------------------------
// The EXIF block

std::expected<Bytes, std::string> exif_block(const File& file) {
  const Bytes b = Bytes::of(file);
  unsigned char h[12] = {};
  const std::uint64_t n = std::min<std::uint64_t>(12, b.size());
  auto r = b.read(0, h, n);
  if (!r) return std::unexpected(r.error());
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                 (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42)))
    return b;
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xD8) return jpeg_exif(b);
  if (n >= 8 && std::memcmp(h, kPngSignature, 8) == 0) return png_exif(b);
  if (starts(h, n, "RIFF") && starts(h, n, "WEBP", 8)) return webp_exif(b);
  if (starts(h, n, "ftyp", 4) && n >= 12) return heif_exif(b);
  return std::unexpected(std::string("unknown image format"));
}

}  // namespace headers
