// The derived images of a HEIF or AVIF file (grids and overlays), checked
// from the file's own boxes before any tile is decoded.
//
// A grid names its tiles by reference, and the library decodes every
// reference on its own (an AV1 or HEVC decoder set up for each): a file of
// a few kilobytes that names one tiny tile 65,536 times, or declares tiles of
// thousands of pixels a side, keeps the tool busy for tens of seconds before
// it fails or shows a picture nobody can tell from a blank one. Real photos
// split into tiles of 256 or 512 pixels: a 200-megapixel picture is 768.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace heif {

// Reads `n` bytes at `offset`; false when the file does not have them.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;

inline constexpr std::uint32_t kMaxGridTiles = 1024;
// Pixels of one derived picture, and of all the tiles decoded for it.
inline constexpr std::uint64_t kMaxGridPixels = std::uint64_t{1} << 28;
// The metadata box of a real photo is a few kilobytes.
inline constexpr std::uint64_t kMaxMetaBytes = std::uint64_t{16} << 20;

namespace heif_detail {

struct Box {
  std::uint32_t type = 0;
  std::size_t body = 0, end = 0;  // within the buffer
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// Big-endian reads within [0, end) of a buffer; `ok` turns false past it.
struct Cursor {
  const std::vector<std::uint8_t>& b;
  std::size_t at, end;
  bool ok = true;
  std::uint64_t u(int bytes) {
    if (bytes == 0) return 0;
    if (!ok || end < at || end - at < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | b[at++];
    return v;
  }
};

// The boxes one after another in [from, to); a damaged one ends the list.
inline std::vector<Box> children(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  std::size_t at = from;
  while (to >= at && to - at >= 8 && out.size() < 100000) {
    Cursor c{b, at, to};
    std::uint64_t size = c.u(4);
    const auto type = static_cast<std::uint32_t>(c.u(4));
    if (size == 1) size = c.u(8);
    else if (size == 0) size = to - at;
    const std::size_t header = c.at - at;
    if (!c.ok || size < header || size > to - at) break;
    out.push_back({type, c.at, at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace heif_detail

// Nothing when every grid and overlay of the file is within the bounds (or
// the file has none, or is no HEIF file at all: the library then speaks for
// itself); otherwise the refusal's text.
inline std::optional<std::string> grid_refusal(std::uint64_t file_size, const ReadAt& read) {
  using namespace heif_detail;
  // The top-level boxes, read by their headers only, up to the metadata.
  std::uint64_t at = 0, meta_at = 0, meta_size = 0;
  for (int n = 0; n < 1000 && file_size - at >= 8; ++n) {
    std::uint8_t h[16];
    const bool large = read(at, h, 8) && h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 1;
    if (large && !read(at, h, 16)) return std::nullopt;
    std::uint64_t size = 0;
    for (int k = 0; k < 4; ++k) size = size << 8 | h[k];
    std::uint64_t header = 8;
    if (large) {
      size = 0;
      for (int k = 8; k < 16; ++k) size = size << 8 | h[k];
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) return std::nullopt;
    if (h[4] == 'm' && h[5] == 'e' && h[6] == 't' && h[7] == 'a') {
      meta_at = at + header;
      meta_size = size - header;
      break;
    }
    at += size;
  }
  if (meta_at == 0) return std::nullopt;
  if (meta_size > kMaxMetaBytes)
    return "HEIF metadata of " + std::to_string(meta_size) + " bytes is more than a photo needs";
  std::vector<std::uint8_t> b(static_cast<std::size_t>(meta_size));
  if (!read(meta_at, b.data(), b.size())) return std::nullopt;

  std::map<std::uint32_t, std::uint32_t> types;                       // item -> its type
  std::map<std::uint32_t, std::vector<std::uint32_t>> derived;        // item -> the items it is made of
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sizes;  // item -> width, height
  struct Place {
    int method = 0;
    std::uint64_t offset = 0, length = 0;
  };
  std::map<std::uint32_t, Place> places;  // item -> its first extent
  std::map<std::uint32_t, std::uint64_t> ispe;  // property index (from 1) -> its pixels
  std::map<std::uint32_t, std::uint64_t> area;  // item -> the pixels of its first size property
  std::optional<Box> idat;

  for (const Box& box : children(b, b.size() >= 4 ? 4 : b.size(), b.size())) {
    Cursor c{b, box.body, box.end};
    if (box.type == fourcc("iinf")) {
      const auto version = c.u(1);
      c.u(3);
      c.u(version == 0 ? 2 : 4);
      for (const Box& infe : children(b, c.ok ? c.at : box.end, box.end)) {
        if (infe.type != fourcc("infe")) continue;
        Cursor e{b, infe.body, infe.end};
        const auto v = e.u(1);
        e.u(3);
        if (v < 2) continue;
        const auto id = static_cast<std::uint32_t>(e.u(v == 2 ? 2 : 4));
        e.u(2);
        const auto type = static_cast<std::uint32_t>(e.u(4));
        if (e.ok) types[id] = type;
      }
    } else if (box.type == fourcc("iref")) {
      const int id_bytes = c.u(1) == 0 ? 2 : 4;
      c.u(3);
      for (const Box& ref : children(b, c.ok ? c.at : box.end, box.end)) {
        if (ref.type != fourcc("dimg")) continue;
        Cursor r{b, ref.body, ref.end};
        const auto from = static_cast<std::uint32_t>(r.u(id_bytes));
        const auto count = r.u(2);
        auto& to = derived[from];
        for (std::uint64_t k = 0; k < count && r.ok; ++k) {
          const auto id = static_cast<std::uint32_t>(r.u(id_bytes));
          if (r.ok) to.push_back(id);
        }
      }
    } else if (box.type == fourcc("iloc")) {
      const auto version = c.u(1);
      c.u(3);
      const auto sizes1 = c.u(1), sizes2 = c.u(1);
      const int offset_bytes = int(sizes1 >> 4), length_bytes = int(sizes1 & 15), base_bytes = int(sizes2 >> 4);
      const int index_bytes = version == 1 || version == 2 ? int(sizes2 & 15) : 0;
      const auto items = c.u(version < 2 ? 2 : 4);
      for (std::uint64_t i = 0; i < items && c.ok; ++i) {
        const auto id = static_cast<std::uint32_t>(c.u(version < 2 ? 2 : 4));
        Place place;
        if (version == 1 || version == 2) place.method = int(c.u(2) & 15);
        c.u(2);
        const auto base = c.u(base_bytes);
        const auto extents = c.u(2);
        for (std::uint64_t k = 0; k < extents && c.ok; ++k) {
          c.u(index_bytes);
          const auto offset = c.u(offset_bytes), length = c.u(length_bytes);
          if (k == 0) {
            place.offset = base + offset;
            place.length = length;
          }
        }
        if (c.ok) places[id] = place;
      }
    } else if (box.type == fourcc("idat")) {
      idat = box;
    } else if (box.type == fourcc("iprp")) {
      // The properties first, then which items they belong to, in either order.
      const auto parts = children(b, box.body, box.end);
      for (const Box& part : parts) {
        if (part.type != fourcc("ipco")) continue;
        std::uint32_t index = 0;
        for (const Box& property : children(b, part.body, part.end)) {
          ++index;
          if (property.type != fourcc("ispe")) continue;
          Cursor s{b, property.body, property.end};
          s.u(4);
          const auto w = s.u(4), h = s.u(4);
          if (s.ok) ispe.emplace(index, w * h);
        }
      }
      for (const Box& part : parts) {
        Cursor p{b, part.body, part.end};
        if (part.type == fourcc("ipma")) {
          const auto version = p.u(1);
          const auto flags = p.u(3);
          const auto entries = p.u(4);
          for (std::uint64_t i = 0; i < entries && p.ok; ++i) {
            const auto id = static_cast<std::uint32_t>(p.u(version < 1 ? 2 : 4));
            const auto count = p.u(1);
            for (std::uint64_t k = 0; k < count && p.ok; ++k) {
              const auto v = p.u(flags & 1 ? 2 : 1);
              const auto size = ispe.find(static_cast<std::uint32_t>(v & (flags & 1 ? 0x7FFF : 0x7F)));
              if (p.ok && size != ispe.end()) area.emplace(id, size->second);
            }
          }
        }
      }
    }
  }

  // The pixels of an item as its size property declares them.
  auto pixels = [&](std::uint32_t id) -> std::optional<std::uint64_t> {
    auto a = area.find(id);
    if (a == area.end()) return std::nullopt;
    return a->second;
  };

  int grids = 0;
  for (const auto& [id, type] : types) {
    const bool grid = type == fourcc("grid");
    if (!grid && type != fourcc("iovl")) continue;
    if (++grids > 64) return std::string("HEIF file with more than 64 image grids");
    const auto& tiles = derived[id];
    if (tiles.size() > kMaxGridTiles)
      return "image grid of " + std::to_string(tiles.size()) + " tiles (at most " + std::to_string(kMaxGridTiles) +
             ")";
    std::uint64_t decoded = 0;
    std::set<std::uint32_t> named;
    for (std::uint32_t tile : tiles) {
      // Tiles are coded pictures, each named once: a tile that is itself
      // derived (a grid, an overlay, an identity) would multiply the work.
      if (!named.insert(tile).second) return std::string("image grid naming one tile twice");
      if (auto t = types.find(tile); t != types.end() &&
          (t->second == fourcc("grid") || t->second == fourcc("iovl") || t->second == fourcc("iden")))
        return std::string("image grid tile that is itself a derived image");
      const auto tile_pixels = pixels(tile);
      if (!tile_pixels) return std::string("image grid tile without its size");
      decoded += std::min(*tile_pixels, kMaxGridPixels + 1);
      if (decoded > kMaxGridPixels)
        return "image grid tiles of more than " + std::to_string(kMaxGridPixels) + " pixels";
    }
    if (!grid) continue;
    // The grid's own description: rows and columns, and the picture's size.
    auto place = places.find(id);
    if (place == places.end()) return std::string("image grid without its layout");
    std::vector<std::uint8_t> layout(12, 0);
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(place->second.length, 12));
    bool have = false;
    if (length >= 8 && place->second.method == 0) {
      have = read(place->second.offset, layout.data(), length);
    } else if (length >= 8 && place->second.method == 1 && idat && place->second.offset <= idat->end - idat->body &&
               length <= idat->end - idat->body - place->second.offset) {
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(idat->body + place->second.offset), length, layout.begin());
      have = true;
    }
    if (!have) return std::string("image grid without its layout");
    Cursor g{layout, 0, length};
    g.u(1);
    const auto flags = g.u(1);
    const auto rows = g.u(1) + 1, columns = g.u(1) + 1;
    const int side = flags & 1 ? 4 : 2;
    const auto width = g.u(side), height = g.u(side);
    if (!g.ok) return std::string("image grid without its layout");
    if (rows * columns != tiles.size())
      return "image grid of " + std::to_string(rows) + " x " + std::to_string(columns) + " tiles names " +
             std::to_string(tiles.size());
    if (width * height > kMaxGridPixels)
      return "image grid of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is more than " +
             std::to_string(kMaxGridPixels);
  }
  return std::nullopt;
}

}  // namespace heif
