// The embedded previews of a TIFF-based raw file (NEF, DNG, CR2, ARW, PEF,
// ORF, RW2 ...), found by walking the file ourselves: IFD0, the IFDs chained
// after it, their SubIFDs and the EXIF IFD. A preview is a JPEG (a
// JPEGInterchangeFormat pair, or a single JPEG-compressed strip) or an
// uncompressed 8-bit RGB strip image. Every offset and length is checked
// against the file size before anything is read, and a JPEG must show a
// baseline or progressive frame header and a scan within its bytes.
//
// Pure: the file is reached only through the `ReadAt` callback.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "previews.hpp"

namespace tessary {

// Reads exactly `length` bytes at `offset` into `into`; false otherwise.
using ReadAt = std::function<bool(uint64_t offset, uint8_t* into, size_t length)>;

struct Embedded {
  enum Kind { Jpeg, Rgb } kind = Jpeg;
  uint64_t offset = 0;  // Jpeg: first byte; Rgb: first strip
  uint64_t length = 0;  // Jpeg: bytes; Rgb: width x height x 3
  uint32_t width = 0, height = 0;
  std::vector<std::pair<uint64_t, uint64_t>> strips;  // Rgb: pieces (offset, bytes) holding `length` bytes
};

// True when [offset, offset + length) lies inside a file of `size` bytes.
inline bool inside(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Width and height of the JPEG at [offset, offset + length): it must start
// with SOI, its segments must stay inside it, and a baseline, extended or
// progressive frame (8-bit, one or three components, no zero dimension) must
// come before the first scan.
inline std::optional<PreviewSize> jpeg_size(const ReadAt& read, uint64_t file_size, uint64_t offset,
                                            uint64_t length) {
  if (length < 4 || !inside(file_size, offset, length)) return std::nullopt;
  const uint64_t end = offset + length;
  uint8_t b[10];
  if (!read(offset, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::optional<PreviewSize> size;
  uint64_t at = offset + 2;
  for (int segments = 0; segments < 1024; ++segments) {
    if (at + 2 > end || !read(at, b, 2) || b[0] != 0xFF) return std::nullopt;
    const uint8_t marker = b[1];
    if (marker == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9) return std::nullopt;
    if (at + 4 > end || !read(at + 2, b, 2)) return std::nullopt;
    const uint64_t seg = (uint64_t{b[0]} << 8) | b[1];
    if (seg < 2 || at + 2 + seg > end) return std::nullopt;
    if (marker == 0xDA) return size;  // the first scan: a frame must have come first
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (marker > 0xC2 || seg < 8 || size || !read(at + 4, b, 6)) return std::nullopt;
      const uint16_t h = static_cast<uint16_t>((b[1] << 8) | b[2]);
      const uint16_t w = static_cast<uint16_t>((b[3] << 8) | b[4]);
      if (b[0] != 8 || h == 0 || w == 0 || (b[5] != 1 && b[5] != 3)) return std::nullopt;
      size = PreviewSize{w, h};
    }
    at += 2 + seg;
  }
  return std::nullopt;
}

namespace detail {

struct Tiff {
  const ReadAt& read;
  uint64_t size;
  bool big_endian;

  std::optional<uint32_t> u(uint64_t at, int bytes) const {
    uint8_t b[4];
    if (!inside(size, at, bytes) || !read(at, b, bytes)) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{b[big_endian ? bytes - 1 - i : i]} << (8 * i);
    return v;
  }
};

struct Entry {
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t at = 0;  // where the values are
};

inline int type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// At most this many values of one tag are read (strips, SubIFDs).
inline constexpr uint32_t kMaxValues = 4096;

// The integer values of an entry (BYTE, SHORT, LONG or IFD), at most kMaxValues.
inline std::optional<std::vector<uint32_t>> values(const Tiff& t, const Entry& e) {
  const int n = e.type == 1 ? 1 : e.type == 3 ? 2 : (e.type == 4 || e.type == 13) ? 4 : 0;
  if (n == 0 || e.count == 0 || e.count > kMaxValues) return std::nullopt;
  if (!inside(t.size, e.at, uint64_t{e.count} * n)) return std::nullopt;
  std::vector<uint8_t> raw(size_t{e.count} * n);
  if (!t.read(e.at, raw.data(), raw.size())) return std::nullopt;
  std::vector<uint32_t> out(e.count);
  for (uint32_t i = 0; i < e.count; ++i) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint32_t{raw[size_t{i} * n + (t.big_endian ? n - 1 - k : k)]} << (8 * k);
    out[i] = v;
  }
  return out;
}

// True when two of the pieces (offset, bytes) share a byte.
inline bool overlapping(std::vector<std::pair<uint64_t, uint64_t>> pieces) {
  std::sort(pieces.begin(), pieces.end());
  for (size_t i = 1; i < pieces.size(); ++i)
    if (pieces[i].first - pieces[i - 1].first < pieces[i - 1].second) return true;
  return false;
}

inline std::optional<uint32_t> first(const Tiff& t, const std::optional<Entry>& e) {
  if (!e) return std::nullopt;
  auto v = values(t, *e);
  if (!v) return std::nullopt;
  return v->front();
}

}  // namespace detail

// True for a TIFF-based file: TIFF, ORF ("RO", "RS") and RW2 (0x55) headers.
inline bool tiff_based(uint64_t file_size, const ReadAt& read) {
  uint8_t h[4];
  if (file_size < 8 || !read(0, h, 4)) return false;
  const bool ii = h[0] == 'I' && h[1] == 'I', mm = h[0] == 'M' && h[1] == 'M';
  if (!ii && !mm) return false;
  const uint32_t magic = ii ? uint32_t{h[2]} | uint32_t{h[3]} << 8 : uint32_t{h[2]} << 8 | h[3];
  return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x55;
}

// How an IFD with strips stores its image, as the file declares it.
struct StripLayout {
  uint64_t offset = 0;  // first strip
  uint64_t bytes = 0;   // all strips together
  uint32_t compression = 0;  // 0: not declared
  uint32_t bits = 0, samples = 0, width = 0, height = 0;
  bool uniform_bits = false;  // every sample has the same number of bits
};

// The previews of the file, in the order found (IFD0, its SubIFDs, the next
// IFDs with theirs, the EXIF IFD); empty for a file that is not TIFF-based.
// `layouts`, when given, receives the layout of every IFD with strips.
inline std::vector<Embedded> tiff_previews(uint64_t file_size, const ReadAt& read,
                                           std::vector<StripLayout>* layouts = nullptr) {
  using namespace detail;
  std::vector<Embedded> found;
  uint8_t head[8];
  if (file_size < 8 || !read(0, head, 8)) return found;
  bool big;
  if (head[0] == 'I' && head[1] == 'I') big = false;
  else if (head[0] == 'M' && head[1] == 'M') big = true;
  else return found;
  const Tiff t{read, file_size, big};
  const uint32_t magic = *t.u(2, 2);
  // TIFF 42; ORF "RO" and "RS"; RW2 0x55.
  if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return found;

  std::set<uint64_t> seen_ifds, seen_data;
  auto add = [&](Embedded e) {
    if (found.size() < 32 && seen_data.insert(e.offset).second) found.push_back(std::move(e));
  };

  // One IFD: its previews; its SubIFDs (one level) and EXIF IFD are walked
  // after it. Returns the offset of the next IFD in the chain (0: none).
  std::function<uint32_t(uint64_t, int)> walk = [&](uint64_t at, int depth) -> uint32_t {
    if (at < 8 || seen_ifds.size() >= 64 || !seen_ifds.insert(at).second) return 0;
    auto count = t.u(at, 2);
    if (!count || *count == 0 || !inside(file_size, at + 2, uint64_t{*count} * 12 + 4)) return 0;
    enum { kSubfile, kWidth, kHeight, kBits, kCompression, kPhotometric, kStrips, kSamples, kStripBytes, kPlanar,
           kSubIfds, kJpeg, kJpegLength, kExif, kTiles, kCount };
    const uint16_t ids[kCount] = {0xFE,  0x100, 0x101, 0x102, 0x103, 0x106, 0x111, 0x115,
                                  0x117, 0x11C, 0x14A, 0x201, 0x202, 0x8769, 0x144};
    std::optional<Entry> e[kCount];
    for (uint32_t i = 0; i < *count; ++i) {
      const uint64_t p = at + 2 + uint64_t{i} * 12;
      auto tag = t.u(p, 2), type = t.u(p + 2, 2), n = t.u(p + 4, 4);
      if (!tag || !type || !n) return 0;
      const int size = type_size(static_cast<uint16_t>(*type));
      if (size == 0) continue;
      Entry entry{static_cast<uint16_t>(*type), *n, p + 8};
      if (uint64_t{*n} * size > 4) {
        auto off = t.u(p + 8, 4);
        if (!off) return 0;
        entry.at = *off;
      }
      for (int k = 0; k < kCount; ++k)
        if (*tag == ids[k] && !e[k]) e[k] = entry;
    }

    // A JPEGInterchangeFormat pair.
    if (auto off = first(t, e[kJpeg]), len = first(t, e[kJpegLength]); off && len && *len > 0) {
      if (auto s = jpeg_size(read, file_size, *off, *len)) add({Embedded::Jpeg, *off, *len, s->width, s->height, {}});
    }
    const uint32_t compression = e[kCompression] ? first(t, e[kCompression]).value_or(0) : 1;
    const uint32_t photometric = first(t, e[kPhotometric]).value_or(0);
    const bool sensor = photometric == 32803 || photometric == 34892;  // CFA, LinearRaw
    auto strips = e[kStrips] ? values(t, *e[kStrips]) : std::nullopt;
    auto bytes = e[kStripBytes] ? values(t, *e[kStripBytes]) : std::nullopt;
    const bool strips_ok = strips && bytes && strips->size() == bytes->size() && !e[kTiles];
    if (layouts && strips_ok) {
      // The compression as declared: none when the tag is missing.
      StripLayout l{strips->front(), 0, e[kCompression] ? first(t, e[kCompression]).value_or(0) : 0, 0, first(t, e[kSamples]).value_or(1),
                    first(t, e[kWidth]).value_or(0), first(t, e[kHeight]).value_or(0), false};
      for (uint32_t b : *bytes) l.bytes += b;
      if (auto bits = e[kBits] ? values(t, *e[kBits]) : std::nullopt) {
        l.bits = bits->front();
        l.uniform_bits = std::all_of(bits->begin(), bits->end(), [&](uint32_t b) { return b == l.bits; });
      }
      layouts->push_back(l);
    }
    if (strips_ok && !sensor && (compression == 6 || compression == 7) && strips->size() == 1) {
      // A JPEG stored as the IFD's one strip (DNG and CR2 previews).
      const uint64_t off = strips->front(), len = bytes->front();
      if (auto s = jpeg_size(read, file_size, off, len)) add({Embedded::Jpeg, off, len, s->width, s->height, {}});
    }
    if (strips_ok && compression == 1 && photometric == 2) {
      // Uncompressed 8-bit RGB, samples interleaved.
      auto bits = e[kBits] ? values(t, *e[kBits]) : std::nullopt;
      const uint32_t samples = first(t, e[kSamples]).value_or(1);
      const uint32_t planar = first(t, e[kPlanar]).value_or(1);
      const uint32_t w = first(t, e[kWidth]).value_or(0), h = first(t, e[kHeight]).value_or(0);
      bool eight = bits && !bits->empty();
      if (bits)
        for (uint32_t b : *bits) eight = eight && b == 8;
      const uint64_t need = uint64_t{w} * h * 3;
      // The pixels are bytes of the file: a bitmap larger than the file, or
      // strips sharing bytes, would make a large preview out of a few bytes.
      if (eight && samples == 3 && planar == 1 && w > 0 && h > 0 && w <= 0xFFFF && h <= 0xFFFF &&
          need <= file_size) {
        Embedded rgb{Embedded::Rgb, strips->front(), need, w, h, {}};
        uint64_t have = 0;
        bool ok = true;
        for (size_t i = 0; i < strips->size() && have < need && ok; ++i) {
          const uint64_t take = std::min<uint64_t>((*bytes)[i], need - have);
          ok = inside(file_size, (*strips)[i], take);
          rgb.strips.emplace_back((*strips)[i], take);
          have += take;
        }
        if (ok && have == need && !overlapping(rgb.strips)) add(std::move(rgb));
      }
    }

    if (depth == 0) {
      if (e[kSubIfds])
        if (auto subs = values(t, *e[kSubIfds]))
          for (uint32_t sub : *subs) walk(sub, 1);
    }
    if (depth == 0 && e[kExif])
      if (auto exif = first(t, e[kExif])) walk(*exif, 2);
    return depth == 0 ? t.u(at + 2 + uint64_t{*count} * 12, 4).value_or(0) : 0;
  };

  uint64_t next = *t.u(4, 4);
  for (int chain = 0; next && chain < 16; ++chain) next = walk(next, 0);
  return found;
}

// More opcodes than any camera or converter writes in one list (they write
// a handful): a longer list is refused whatever bytes it has.
inline constexpr uint64_t kMostOpcodes = 1000;

// One DNG opcode list at `data`, `length` bytes: a big-endian count, then
// each opcode as a 16-byte header (id, version, flags, parameter bytes) and
// its parameters. True when the count's opcodes lie within the bytes and are
// no more than kMostOpcodes.
inline bool opcode_list_fits(const ReadAt& read, uint64_t file_size, uint64_t data, uint64_t length) {
  const detail::Tiff be{read, file_size, true};  // opcode lists are big-endian whatever the file's order
  if (length < 4 || !inside(file_size, data, length)) return false;
  const auto opcodes = be.u(data, 4);
  if (!opcodes || *opcodes > kMostOpcodes) return false;
  uint64_t used = 4;
  for (uint64_t k = 0; k < *opcodes; ++k) {
    auto parameters = length - used >= 16 ? be.u(data + used + 12, 4) : std::nullopt;
    if (!parameters || *parameters > length - used - 16) return false;
    used += 16 + *parameters;
  }
  return true;
}

// DNG opcode lists (OpcodeList1-3) whose declared count of opcodes their own
// bytes cannot hold. LibRaw walks a list by its count from where its entry
// points, so a count of 0xFFFFFFFF keeps the decode reading past the end for
// billions of rounds. The IFDs are found as LibRaw finds them: IFD0 and its
// chain, their SubIFDs at every depth (four-byte offsets whatever the
// entry's type) and the EXIF IFD; a value lies in the entry itself when
// count x unit fits four bytes (as LibRaw computes it, in 32 bits). A list
// shorter than four bytes is its entry's own four value bytes, where LibRaw
// still reads a count: it must be zero. True when every list fits (a file
// that is not TIFF-based has none).
inline bool opcode_lists_fit(uint64_t file_size, const ReadAt& read) {
  using namespace detail;
  uint8_t head[8];
  if (file_size < 8 || !read(0, head, 8)) return true;
  bool big;
  if (head[0] == 'I' && head[1] == 'I') big = false;
  else if (head[0] == 'M' && head[1] == 'M') big = true;
  else return true;
  const Tiff t{read, file_size, big};
  // LibRaw's bytes per value of each type; 1 for the ones it does not know.
  auto unit = [](uint32_t type) -> uint32_t {
    static constexpr uint8_t bytes[] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 2, 8, 8, 8};
    return type < sizeof bytes ? bytes[type] : 1;
  };
  std::set<uint64_t> seen;
  bool fits = true;
  std::function<uint32_t(uint64_t)> walk = [&](uint64_t at) -> uint32_t {
    if (at < 8 || seen.size() >= 256 || !seen.insert(at).second) return 0;
    auto count = t.u(at, 2);
    if (!count || !inside(file_size, at + 2, uint64_t{*count} * 12 + 4)) return 0;
    // The entries in one read.
    std::vector<uint8_t> table(size_t{*count} * 12);
    if (!read(at + 2, table.data(), table.size())) return 0;
    auto field = [&](size_t from, int bytes) {
      uint32_t v = 0;
      for (int k = 0; k < bytes; ++k) v |= uint32_t{table[from + (big ? bytes - 1 - k : k)]} << (8 * k);
      return v;
    };
    for (uint32_t i = 0; i < *count && fits; ++i) {
      const uint64_t p = at + 2 + uint64_t{i} * 12;
      const std::optional<uint32_t> tag = field(size_t{i} * 12, 2), type = field(size_t{i} * 12 + 2, 2),
                                    n = field(size_t{i} * 12 + 4, 4);
      const uint64_t length = uint64_t{*n} * unit(*type);
      const uint32_t length32 = static_cast<uint32_t>(*n * unit(*type));  // as LibRaw multiplies
      uint64_t data = p + 8;
      if (length32 > 4) data = t.u(p + 8, 4).value_or(file_size);
      if (*tag == 0xC740 || *tag == 0xC741 || *tag == 0xC74E) {
        if (length != length32) fits = false;
        else if (length < 4) fits = opcode_list_fits(read, file_size, p + 8, 4);
        else fits = opcode_list_fits(read, file_size, data, length);
      }
      if (fits && (*tag == 0x14A || *tag == 0x8769)) {
        // Offsets of four bytes, one after another, at most 1,000.
        const uint32_t subs = *tag == 0x8769 ? 1 : std::min<uint32_t>(*n, 1000);
        for (uint32_t k = 0; k < subs && fits; ++k) {
          auto sub = t.u(data + 4 * uint64_t{k}, 4);
          if (!sub) break;
          walk(*sub);
        }
      }
    }
    return t.u(at + 2 + uint64_t{*count} * 12, 4).value_or(0);
  };
  uint64_t next = t.u(4, 4).value_or(0);
  for (int chain = 0; next && fits && chain < 16; ++chain) next = walk(next);
  return fits;
}

}  // namespace tessary
