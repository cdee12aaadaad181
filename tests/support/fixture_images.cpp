/*
 * Builds test pictures in memory, encodes them into image files and reads pixels or bytes back for
 * comparison. A picture starts in solid(), which sizes the buffer; corners() and corner_blocks()
 * paint marks over it, so that pixel() and nearest_mark() can later tell how a decoded copy is
 * turned. The EXIF block from exif_tiff() goes into both JPEG and PNG output, and index_colours()
 * serves the palette form of PNG and TIFF. No state is kept between calls.
 */
#include "support/fixture_images.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace testing_support {

namespace {

// Low byte first on every host, as the "II" header of exif_tiff() promises: 0x0112 becomes the
// bytes 12 01.
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)}; }

// One directory entry before layout. The count is in units of the type, not bytes, and data
// already holds little-endian bytes; exif_tiff() decides whether they sit in the entry or in the
// data area.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string data;
};

// The count includes the closing NUL, as TIFF asks for text: "D1" has count 3 and still fits
// inside its entry.
Entry ascii(std::uint16_t tag, const std::string& s) { return {tag, 2, std::uint32_t(s.size() + 1), s + '\0'}; }
// Numerator, then denominator: one value of eight bytes, so it is placed in the data area.
Entry rational(std::uint16_t tag, std::pair<std::uint32_t, std::uint32_t> v) {
  return {tag, 5, 1, le32(v.first) + le32(v.second)};
}
Entry short_entry(std::uint16_t tag, std::uint16_t v) { return {tag, 3, 1, le16(v)}; }

FILE* open_write(const fs::path& path) {
  // The "e" asks for close-on-exec, which keeps the descriptor out of programs started meanwhile.
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  return f;
}

void check_rgb8(const imaging::Image& img) {
  if (img.depth != 8 || (img.channels != 1 && img.channels != 3)) throw std::runtime_error("fixture needs 8-bit grey/RGB");
}

}  // namespace

imaging::Image solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> value, std::uint32_t depth) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = static_cast<std::uint32_t>(value.size());
  img.depth = depth;
  // Sized only now because row_bytes() takes no arguments and has to draw on the fields set above.
  img.pixels.resize(img.row_bytes() * h);
  std::size_t n = std::size_t(w) * h;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < value.size(); ++c) {
      // Samples are interleaved. At depth 8 each value is cut to its low byte; otherwise it is
      // stored as 16 bits in the host's byte order, which write_png() and write_pnm() turn round
      // for their formats.
      if (depth == 8) img.pixels[i * value.size() + c] = static_cast<std::uint8_t>(value[c]);
      else reinterpret_cast<std::uint16_t*>(img.pixels.data())[i * value.size() + c] = value[c];
    }
  return img;
}

namespace {
// Does no clipping and assumes three bytes per pixel, so callers must keep the rectangle inside an
// 8-bit RGB picture.
void paint(imaging::Image& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, Rgb c) {
  for (std::uint32_t y = y0; y < y0 + h; ++y)
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      auto* p = img.pixels.data() + (std::size_t(y) * img.width + x) * 3;
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
}
}  // namespace

imaging::Image corners(std::uint32_t w, std::uint32_t h) {
  imaging::Image img = solid(w, h, {128, 128, 128});
  // Later marks win where corners coincide: a picture one pixel wide ends up green over white, and
  // a 1 x 1 picture is white.
  paint(img, 0, 0, 1, 1, kRed);
  paint(img, w - 1, 0, 1, 1, kGreen);
  paint(img, 0, h - 1, 1, 1, kBlue);
  paint(img, w - 1, h - 1, 1, 1, kWhite);
  return img;
}

imaging::Image corner_blocks(std::uint32_t w, std::uint32_t h) {
  imaging::Image img = solid(w, h, {128, 128, 128});
  // Whole-number division: 1200 x 800 gives blocks of 300 x 200, while a side under 4 gives empty
  // blocks and leaves the picture grey.
  std::uint32_t bw = w / 4, bh = h / 4;
  paint(img, 0, 0, bw, bh, kRed);
  paint(img, w - bw, 0, bw, bh, kGreen);
  paint(img, 0, h - bh, bw, bh, kBlue);
  paint(img, w - bw, h - bh, bw, bh, kWhite);
  return img;
}

Rgb pixel(const imaging::Image& rgb, std::uint32_t x, std::uint32_t y) {
  const auto* p = rgb.pixels.data() + (std::size_t(y) * rgb.width + x) * 3;
  return {p[0], p[1], p[2]};
}

Rgb nearest_mark(Rgb c) {
  Rgb best{};
  // Larger than any squared distance, which is at most 3 * 255 * 255 = 195075, so the first mark
  // is always taken. The strict comparison below lets the earlier mark win a tie.
  int best_d = 1 << 30;
  for (Rgb m : {kRed, kGreen, kBlue, kWhite, Rgb{128, 128, 128}}) {
    int d = (c.r - m.r) * (c.r - m.r) + (c.g - m.g) * (c.g - m.g) + (c.b - m.b) * (c.b - m.b);
    if (d < best_d) best_d = d, best = m;
  }
  return best;
}

std::string exif_tiff(const Exif& e) {
  std::vector<Entry> ifd0, sub;
  // TIFF wants the entries of a directory in ascending tag order, so the order of these lines
  // matters; a new field belongs at its tag's place.
  if (!e.make.empty()) ifd0.push_back(ascii(0x010F, e.make));
  if (!e.model.empty()) ifd0.push_back(ascii(0x0110, e.model));
  if (e.orientation) ifd0.push_back(short_entry(0x0112, *e.orientation));
  if (e.exposure) sub.push_back(rational(0x829A, *e.exposure));
  if (e.f_number) sub.push_back(rational(0x829D, *e.f_number));
  if (e.iso) sub.push_back(short_entry(0x8827, *e.iso));
  if (!e.date_time_original.empty()) sub.push_back(ascii(0x9003, e.date_time_original));
  if (!e.lens.empty()) sub.push_back(ascii(0xA434, e.lens));

  const std::uint32_t off0 = 8;
  // All offsets count from the start of the block and must be known before anything is written, so
  // the pointer to the second directory is counted here although it is added later. A directory
  // takes 2 bytes of count, 12 per entry and 4 for the next offset. With make "Nikon" and an ISO
  // value, n0 is 2, off_sub is 8 + 2 + 24 + 4 = 38 and data is 38 + 2 + 12 + 4 = 56.
  std::uint32_t n0 = static_cast<std::uint32_t>(ifd0.size() + (sub.empty() ? 0 : 1));
  std::uint32_t off_sub = off0 + 2 + 12 * n0 + 4;
  std::uint32_t data = off_sub + (sub.empty() ? 0 : 2 + 12 * std::uint32_t(sub.size()) + 4);
  // Added last because 0x8769 is higher than the other tags of this directory.
  if (!sub.empty()) ifd0.push_back({0x8769, 4, 1, le32(off_sub)});

  std::string area;
  // Both calls append to the same area, so the second directory's long values follow those of the
  // first, and each offset is data plus the area's size at that moment.
  auto ifd = [&](const std::vector<Entry>& entries) {
    std::string s = le16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& en : entries) {
      s += le16(en.tag) + le16(en.type) + le32(en.count);
      // TIFF keeps a value of up to four bytes in the offset field itself, padded at the end.
      // "Nikon" with its NUL is six bytes and goes to the area.
      if (en.data.size() <= 4) {
        s += en.data + std::string(4 - en.data.size(), '\0');
      } else {
        s += le32(data + static_cast<std::uint32_t>(area.size()));
        area += en.data;
        // Keeps the next value on an even offset, as TIFF requires; data itself is always even.
        if (area.size() % 2) area += '\0';
      }
    }
    // A zero next offset ends the chain; the second directory is reached through its pointer entry
    // only.
    return s + le32(0);
  };
  std::string out = "II" + le16(42) + le32(off0);
  out += ifd(ifd0);
  if (!sub.empty()) out += ifd(sub);
  return out + area;
}

void write_jpeg(const fs::path& path, const imaging::Image& img, const JpegOptions& o) {
  check_rgb8(img);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before the compressor is created, since creation can
  // already report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = open_write(path);
  jpeg_stdio_dest(&c, f);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = static_cast<int>(img.channels);
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Derives its settings from the input colour space, so that is set before, and every adjustment
  // comes after or would be overwritten.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (img.channels == 3) {
    // Component 0 is luma after the default conversion to YCbCr. A grey picture has no chroma to
    // subsample, so the options are ignored for it.
    c.comp_info[0].h_samp_factor = o.luma_h;
    c.comp_info[0].v_samp_factor = o.luma_v;
  }
  if (o.progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = o.restart_rows;
  jpeg_start_compress(&c, TRUE);
  if (o.exif) {
    // The explicit length keeps the two NULs that a plain C string would lose. Markers have to be
    // written after jpeg_start_compress() and before the first scanline.
    std::string app1 = std::string("Exif\0\0", 6) + exif_tiff(*o.exif);
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()), unsigned(app1.size()));
  }
  if (o.icc) {
    // Twelve bytes of name with its NUL, then chunk 1 of 1, make the 14; the 128 bytes after them
    // are filler, not a usable profile.
    std::string app2 = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, 'x');
    jpeg_write_marker(&c, JPEG_APP0 + 2, reinterpret_cast<const JOCTET*>(app2.data()), unsigned(app2.size()));
  }
  while (c.next_scanline < c.image_height) {
    // libjpeg advances next_scanline itself, so it serves as both the loop counter and the row
    // index.
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + std::size_t(c.next_scanline) * img.row_bytes());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

void write_cmyk_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h, Rgb colour) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = open_write(path);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  c.write_Adobe_marker = TRUE;
  jpeg_start_compress(&c, TRUE);
  // Inverted CMYK with no black: the stored values read as the RGB colour.
  std::vector<JSAMPLE> row(std::size_t(w) * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    // Red is stored as 255, 0, 0, 255, which inverted means no cyan, full magenta and yellow, and
    // no black.
    row[x * 4] = colour.r, row[x * 4 + 1] = colour.g, row[x * 4 + 2] = colour.b, row[x * 4 + 3] = 255;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// An 8-bit RGB picture as palette indices (in first-seen order) and its colours.
static std::vector<std::array<std::uint8_t, 3>> index_colours(const imaging::Image& img, std::vector<std::uint8_t>& indexed) {
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::map<std::uint32_t, std::uint8_t> index;
  indexed.resize(std::size_t(img.width) * img.height);
  for (std::size_t i = 0; i < indexed.size(); ++i) {
    const auto* p = img.pixels.data() + i * 3;
    // Packs the three channels into one number for the lookup, so pure red is 0xFF0000. The input
    // must be 8-bit RGB.
    std::uint32_t key = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    auto it = index.find(key);
    if (it == index.end()) {
      // An index is one byte, so the picture may hold at most 256 different colours; the corner
      // pictures have five.
      it = index.emplace(key, static_cast<std::uint8_t>(colours.size())).first;
      colours.push_back({p[0], p[1], p[2]});
    }
    indexed[i] = it->second;
  }
  return colours;
}

void write_png(const fs::path& path, const imaging::Image& img, const PngOptions& o) {
  FILE* f = open_write(path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where it becomes an exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png fixture failed");
  png_init_io(png, f);
  std::vector<std::uint8_t> indexed;
  std::vector<png_color> palette;
  if (o.palette) {
    auto colours = index_colours(img, indexed);
    for (const auto& c : colours) palette.push_back({c[0], c[1], c[2]});
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  } else {
    int type = img.channels == 1   ? PNG_COLOR_TYPE_GRAY
               : img.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
               : img.channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, img.width, img.height, static_cast<int>(img.depth), type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  }
  std::string exif;
  if (o.orientation) {
    // The eXIf chunk takes the bare block, without the prefix a JPEG marker needs.
    exif = exif_tiff(Exif{.orientation = o.orientation});
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), reinterpret_cast<png_bytep>(exif.data()));
  }
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so those of a little-endian host are swapped.
  // libpng wants this set after the header is written and before the rows.
  if (img.depth == 16) png_set_swap(png);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    auto* row = o.palette ? indexed.data() + std::size_t(y) * img.width
                          : const_cast<std::uint8_t*>(img.pixels.data() + std::size_t(y) * img.row_bytes());
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_tiff(const fs::path& path, const imaging::Image& img, const TiffOptions& o) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot create " + path.string());
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, o.lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
  if (o.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, *o.orientation);
  std::vector<std::uint8_t> indexed;
  // An 8-bit palette needs all 256 entries per channel; the unused ones stay zero.
  std::vector<std::uint16_t> map_r(256), map_g(256), map_b(256);
  const std::uint8_t* data = img.pixels.data();
  std::size_t row_bytes = img.row_bytes();
  if (o.palette) {
    auto colours = index_colours(img, indexed);
    for (std::size_t n = 0; n < colours.size(); ++n) {
      // TIFF colour maps are 16 bits wide, and 257 spreads the range exactly: 255 becomes 65535
      // and 128 becomes 32896.
      map_r[n] = std::uint16_t(colours[n][0] * 257);
      map_g[n] = std::uint16_t(colours[n][1] * 257);
      map_b[n] = std::uint16_t(colours[n][2] * 257);
    }
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(t, TIFFTAG_COLORMAP, map_r.data(), map_g.data(), map_b.data());
    // From here data, row_bytes and pixel describe the indices, so the tile and scanline loops
    // below serve both forms.
    data = indexed.data();
    row_bytes = img.width;
  } else {
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, img.depth);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, img.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  }
  std::size_t pixel = o.palette ? 1 : img.pixel_bytes();
  if (o.tiled) {
    const std::uint32_t tw = 16, th = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    std::vector<std::uint8_t> tile(tw * th * pixel);
    for (std::uint32_t y = 0; y < img.height; y += th)
      for (std::uint32_t x = 0; x < img.width; x += tw) {
        // Tiles are always written whole, so an edge tile needs padding; clearing keeps the
        // previous tile's pixels out of it. In a picture 20 wide, the tile at x = 16 gets four
        // real pixels per row.
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t r = 0; r < th && y + r < img.height; ++r)
          std::memcpy(tile.data() + r * tw * pixel, data + (y + r) * row_bytes + x * pixel,
                      std::min<std::size_t>(tw, img.width - x) * pixel);
        if (TIFFWriteTile(t, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tiff tile");
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (std::uint32_t y = 0; y < img.height; ++y)
      if (TIFFWriteScanline(t, const_cast<std::uint8_t*>(data + y * row_bytes), y, 0) < 0)
        throw std::runtime_error("tiff scanline");
  }
  TIFFClose(t);
}

void write_pnm(const fs::path& path, const imaging::Image& img, std::uint32_t maxval) {
  std::ostringstream s;
  // The maximum value only goes into the header and no sample is scaled to it. Readers expect two
  // bytes per sample once it exceeds 255, so it must match the picture's depth.
  s << (img.channels == 1 ? "P5" : "P6") << "\n" << img.width << " " << img.height << "\n" << maxval << "\n";
  std::string out = s.str();
  if (img.depth == 8) {
    out.append(reinterpret_cast<const char*>(img.pixels.data()), img.pixels.size());
  } else {
    const auto* v = reinterpret_cast<const std::uint16_t*>(img.pixels.data());
    // PNM puts the high byte first: 0x1234 is written as 12 34.
    for (std::size_t i = 0; i < img.pixels.size() / 2; ++i) out += {char(v[i] >> 8), char(v[i] & 0xFF)};
  }
  std::ofstream(path, std::ios::binary) << out;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened yields an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void truncate_copy(const fs::path& from, const fs::path& to, std::size_t n) {
  std::string b = bytes_of(from);
  // An n beyond the end copies the whole file.
  std::ofstream(to, std::ios::binary) << b.substr(0, n);
}

}  // namespace testing_support
