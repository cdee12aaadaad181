#include "previews/ifd.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace ifd {

namespace {

std::uint64_t unit_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE ASCII SBYTE UNDEFINED
    case 3: case 8: return 2;                    // SHORT SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
    case 5: case 10: case 12: return 8;          // RATIONAL SRATIONAL DOUBLE
    default: return 0;                           // unknown types carry no value
  }
}

}  // namespace

std::uint16_t Reader::u16(const unsigned char* p) const {
  return little_ ? static_cast<std::uint16_t>(p[1] << 8 | p[0]) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t Reader::u32(const unsigned char* p) const {
  return little_ ? static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
                       static_cast<std::uint32_t>(p[1]) << 8 | p[0]
                 : static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                       static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::expected<void, std::string> Reader::read(std::uint64_t off, void* buf, std::size_t n) const {
  auto r = block_.read(off, buf, n);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(std::string(kTruncated));
  return {};
}

std::expected<std::uint32_t, std::string> Reader::header() {
  unsigned char h[8];
  if (auto r = read(0, h, 8); !r) return std::unexpected(r.error());
  if (h[0] == 'I' && h[1] == 'I') little_ = true;
  else if (h[0] == 'M' && h[1] == 'M') little_ = false;
  else return std::unexpected(std::string("invalid EXIF data: no TIFF byte order mark"));
  if (u16(h + 2) != 42) return std::unexpected(std::string("invalid EXIF data: no TIFF magic number"));
  return u32(h + 4);
}

std::expected<void, std::string> Reader::directory(std::uint64_t offset, const std::vector<std::uint16_t>& wanted,
                                                   Entries& out) const {
  unsigned char c[2];
  if (auto r = read(offset, c, 2); !r) return std::unexpected(std::string("invalid EXIF data: truncated IFD count"));
  const std::uint32_t count = u16(c);
  std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 12 + 4);
  if (auto r = read(offset + 2, raw.data(), raw.size()); !r) {
    if (r.error() != kTruncated) return r;
    return std::unexpected(std::string("invalid EXIF data: truncated IFD"));
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned char* e = raw.data() + static_cast<std::size_t>(k) * 12;
    const std::uint16_t tag = u16(e);
    Entry en;
    en.type = u16(e + 2);
    en.count = u32(e + 4);
    en.size = unit_size(en.type) * en.count;
    if (en.size <= 4) {
      en.offset = offset + 2 + static_cast<std::uint64_t>(k) * 12 + 8;
    } else {
      en.offset = u32(e + 8);
      if (en.offset > block_.size() || block_.size() - en.offset < en.size)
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

std::expected<std::string, std::string> Reader::bytes(const Entry& e) const {
  std::string v(e.size, '\0');
  if (e.size) {
    if (auto r = read(e.offset, v.data(), v.size()); !r) return std::unexpected(r.error());
  }
  return v;
}

const Entry* find(const Entries& entries, std::uint16_t tag) {
  for (auto& [t, e] : entries)
    if (t == tag) return &e;
  return nullptr;
}

std::expected<std::string, std::string> text_of(const Reader& reader, const Entry* e) {
  if (!e || e->type != 2 || e->count == 0) return std::string();
  auto raw = reader.bytes(*e);
  if (!raw) return std::unexpected(raw.error());
  std::string first = raw->substr(0, raw->find('\0'));
  std::string text = base::lossy_utf8(first);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::expected<std::optional<double>, std::string> number_of(const Reader& reader, const Entry* e) {
  if (!e || e->count == 0) return std::optional<double>();
  unsigned char b[8];
  switch (e->type) {
    case 1:
      if (auto r = reader.read(e->offset, b, 1); !r) return std::unexpected(r.error());
      return std::optional<double>(b[0]);
    case 3:
      if (auto r = reader.read(e->offset, b, 2); !r) return std::unexpected(r.error());
      return std::optional<double>(reader.u16(b));
    case 4:
      if (auto r = reader.read(e->offset, b, 4); !r) return std::unexpected(r.error());
      return std::optional<double>(reader.u32(b));
    case 5: {
      if (auto r = reader.read(e->offset, b, 8); !r) return std::unexpected(r.error());
      const double num = reader.u32(b), den = reader.u32(b + 4);
      return std::optional<double>(num / den);
    }
    default:
      return std::optional<double>();
  }
}

std::optional<std::uint16_t> orientation(std::span<const unsigned char> block) {
  if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
  Reader reader(headers::Bytes::view(block));
  auto ifd0 = reader.header();
  if (!ifd0) return std::nullopt;
  // Only the entries up to the orientation need to be whole: a photo whose
  // EXIF block is cut short or holds a damaged tag elsewhere is still turned
  // the right way (the camera facts, read by `directory`, are stricter).
  unsigned char n[2];
  if (!reader.read(*ifd0, n, 2)) return std::nullopt;
  const std::uint16_t count = reader.u16(n);
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char e[12];
    if (!reader.read(*ifd0 + 2 + std::uint64_t(i) * 12, e, 12)) return std::nullopt;
    if (reader.u16(e) != 0x0112) continue;
    // SHORT, at least one: the value sits in the entry itself.
    if (reader.u16(e + 2) != 3 || reader.u32(e + 4) < 1) return std::nullopt;
    return reader.u16(e + 8);
  }
  return std::nullopt;
}

}  // namespace ifd
