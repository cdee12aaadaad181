// TIFF decoding (libtiff): 8- and 16-bit grey and RGB read directly from
// strips or tiles, everything else through libtiff's RGBA reader; the
// orientation tag as libtiff reads it.
#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <tiffio.h>

#include "base/fs.hpp"
#include "previews/imaging_internal.hpp"

namespace imaging::detail {

namespace {

struct TiffMessages {
  std::string error;
};

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMessages*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

std::string tiff_text(const TiffMessages& m, const char* fallback) {
  return m.error.empty() ? std::string(fallback) : m.error;
}

// Copies `rows` decoded rows of `columns` pixels with `spp` samples each
// into the picture, keeping the first `channels` samples of each pixel.
template <class T>
void copy_samples(const unsigned char* in, std::size_t in_row, unsigned char* out, std::size_t out_row,
                  std::uint32_t columns, std::uint32_t rows, unsigned spp, unsigned channels, bool invert) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const T* s = reinterpret_cast<const T*>(in + y * in_row);
    T* d = reinterpret_cast<T*>(out + y * out_row);
    if (spp == channels && !invert) {
      std::memcpy(d, s, std::size_t(columns) * channels * sizeof(T));
      continue;
    }
    for (std::uint32_t x = 0; x < columns; ++x, s += spp, d += channels)
      for (unsigned c = 0; c < channels; ++c) d[c] = invert ? T(~s[c]) : s[c];
  }
}

// The most bytes one byte of a compression's data gives: deflate 1,032;
// LZW at most 4,096 bytes for a code of at least nine bits; PackBits 128 for
// two bytes; a JPEG at least two bits for a block of 64 samples, whatever
// its sampling; Zstandard a block of at most 128 KiB for at least four
// bytes; LZMA a match of at most 273 bytes for at least fourteen decisions of
// the range coder, each at least 0.022 bits (about 7,100), taken twice; the
// fax codings at least one bit a row. 0 for the others: without a known bound
// a few bytes could claim any size, and such files are refused.
std::uint64_t expansion(TIFF* tif, std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 3641;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return 1032;
    case COMPRESSION_ZSTD: return 32768;
    case COMPRESSION_LZMA: return 16384;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return std::max<std::uint64_t>(8 * TIFFScanlineSize64(tif), 8);
    default: return 0;
  }
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 n = static_cast<unsigned __int128>(a) * b;
  return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

// The check of a header before anything is allocated for its pixels: a file
// must be able to hold the data it declares, each strip or tile (`piece`
// bytes decoded) and all of them together. The stored bytes are the byte
// counts of the strips or tiles, each no more than the file has.
bool data_fits(TIFF* tif, std::uint64_t ratio, std::uint64_t piece, std::uint64_t file_size) {
  const bool tiled = TIFFIsTiled(tif);
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t* counts = nullptr;
  if (ratio == 0 || pieces == 0 ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
    return false;
  if (piece / ratio > file_size) return false;
  // Decoded, all pieces: whole tiles (those at the edges too); strips of
  // the picture's rows, subsampled chroma as stored, in each plane.
  std::uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  const std::uint64_t decoded =
      tiled ? times(piece, pieces)
            : times(TIFFVStripSize64(tif, height), planar == PLANARCONFIG_SEPARATE ? spp : 1);
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < pieces && stored < file_size; ++i) stored += std::min(counts[i], file_size);
  stored = std::min(stored, file_size);
  return decoded / ratio <= stored;
}

}  // namespace

std::expected<Decoded, std::string> decode_tiff(base::UniqueFd fd, const fs::path& path, const Turn& turn,
                                                Workspace* ws) {
  TiffMessages messages;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMemoryLimit));
  // "m": no memory mapping, so a file shortened while it is read fails
  // with an error instead of a bus error.
  TiffHandle h;
  h.tif = TIFFFdOpenExt(fd.get(), path.c_str(), "rm", opts);
  TIFFOpenOptionsFree(opts);
  if (!h.tif) return std::unexpected(tiff_text(messages, "not a readable TIFF file"));
  fd.release();  // TIFFClose closes it
  TIFF* tif = h.tif;

  Decoded out;
  Image& img = out.image;
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
                compression = COMPRESSION_NONE, orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  std::optional<std::uint16_t> own;
  if (!turn.flip && TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) own = orientation;
  if (width == 0 || height == 0) return std::unexpected(std::string("TIFF image has no pixels"));
  if (spp == 0 || bps == 0) return std::unexpected(std::string("TIFF image has no samples"));
  out.original = {width, height};
  out.orientation = wanted(turn, own);
  if (!TIFFIsCODECConfigured(compression))
    return std::unexpected("TIFF compression " + std::to_string(compression) + " is not supported");

  if (has_photometric && photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  // Sized from the header before anything is allocated for the pixels: the
  // picture and one strip or tile as stored, decoded, must fit the limit
  // together, and the file must be able to hold the data it declares.
  const std::uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  auto refused = [&](std::uint64_t picture) -> std::optional<std::string> {
    if (picture > kMemoryLimit) return limit_text(picture);
    if (piece > kMemoryLimit - picture) return limit_text(piece > UINT64_MAX - picture ? UINT64_MAX : picture + piece);
    struct stat st {};
    if (::fstat(TIFFFileno(tif), &st) != 0) return base::last_os_error();
    const std::uint64_t ratio = expansion(tif, compression);
    if (ratio == 0) return "TIFF compression " + std::to_string(compression) + " is not supported";
    if (!data_fits(tif, ratio, piece, static_cast<std::uint64_t>(st.st_size)))
      return std::string("TIFF image data cannot fit in the file");
    return std::nullopt;
  };
  // The picture's memory: a preview's in the workspace, not cleared first
  // (every pixel is written before it is read; pages a failed decode never
  // reached are never touched); the whole picture of read_image in the
  // image itself.
  auto picture = [&](std::uint64_t bytes) -> std::uint8_t* {
    if (ws) {
      std::uint8_t* p = ws->decoded.reserve(static_cast<std::size_t>(bytes));
      out.pixels = p;
      return p;
    }
    try {
      img.pixels.resize(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return img.pixels.data();
  };
  bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  bool direct = has_photometric && (bps == 8 || bps == 16) && format == SAMPLEFORMAT_UINT &&
                (planar == PLANARCONFIG_CONTIG || spp == 1) &&
                ((grey && spp >= 1) || (photometric == PHOTOMETRIC_RGB && spp >= 3));

  img.width = width;
  img.height = height;
  if (direct) {
    img.channels = grey ? 1 : 3;
    img.depth = bps;
    std::uint64_t bytes = picture_bytes(width, height, img.pixel_bytes());
    if (auto text = refused(bytes)) return std::unexpected(*text);
    bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    std::size_t bytes_per_sample = bps / 8;
    std::size_t row = img.row_bytes();
    if (piece == 0) return std::unexpected(tiff_text(messages, "TIFF image has no data"));
    std::unique_ptr<unsigned char[]> buffer;
    std::uint8_t* pixels = nullptr;
    try {
      buffer = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(piece));
      pixels = picture(bytes);
    } catch (const std::bad_alloc&) {
    }
    if (!buffer || !pixels) return std::unexpected(std::string("out of memory"));
    const std::size_t buffer_size = static_cast<std::size_t>(piece);
    auto copy = [&](const unsigned char* in, std::size_t in_row, std::uint32_t x, std::uint32_t y,
                    std::uint32_t columns, std::uint32_t rows) {
      unsigned char* o = pixels + std::size_t(y) * row + std::size_t(x) * img.pixel_bytes();
      if (bps == 8)
        copy_samples<std::uint8_t>(in, in_row, o, row, columns, rows, spp, img.channels, invert);
      else
        copy_samples<std::uint16_t>(in, in_row, o, row, columns, rows, spp, img.channels, invert);
    };
    if (TIFFIsTiled(tif)) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      if (tw == 0 || th == 0) return std::unexpected(tiff_text(messages, "bad TIFF tile size"));
      std::size_t in_row = std::size_t(tw) * spp * bytes_per_sample;
      if (in_row * th > buffer_size) return std::unexpected(std::string("bad TIFF tile size"));
      for (std::uint32_t y = 0; y < height; y += th)
        for (std::uint32_t x = 0; x < width; x += tw) {
          if (TIFFReadTile(tif, buffer.get(), x, y, 0, 0) < 0)
            return std::unexpected(tiff_text(messages, "TIFF tile cannot be read"));
          copy(buffer.get(), in_row, x, y, std::min(tw, width - x), std::min(th, height - y));
        }
    } else {
      std::uint32_t per_strip = height;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
      per_strip = std::clamp<std::uint32_t>(per_strip, 1, height);
      std::size_t in_row = std::size_t(width) * spp * bytes_per_sample;
      for (std::uint32_t y = 0, strip = 0; y < height; y += per_strip, ++strip) {
        std::uint32_t rows = std::min(per_strip, height - y);
        if (in_row * rows > buffer_size) return std::unexpected(std::string("bad TIFF strip size"));
        tmsize_t got = TIFFReadEncodedStrip(tif, strip, buffer.get(), static_cast<tmsize_t>(in_row * rows));
        if (got < 0 || static_cast<std::size_t>(got) < in_row * rows)
          return std::unexpected(tiff_text(messages, "TIFF strip cannot be read"));
        copy(buffer.get(), in_row, 0, y, width, rows);
      }
    }
    return out;
  }

  // Everything else (palette, 1-4 bits, CMYK, YCbCr, separate planes) goes
  // through libtiff's RGBA reader: 8-bit RGBA.
  char emsg[1024] = {0};
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(std::string(emsg));
  img.channels = 4;
  img.depth = 8;
  std::uint64_t bytes = picture_bytes(width, height, 4);
  if (auto text = refused(bytes)) return std::unexpected(*text);
  std::uint8_t* pixels = picture(bytes);
  if (!pixels) return std::unexpected(std::string("out of memory"));
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, tif, 1, emsg)) return std::unexpected(std::string(emsg));
  // Rows in stored order; the orientation is applied by the caller.
  rgba.orientation = ORIENTATION_TOPLEFT;
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  auto* raster = reinterpret_cast<std::uint32_t*>(pixels);
  int ok = TIFFRGBAImageGet(&rgba, raster, width, height);
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return std::unexpected(tiff_text(messages, "TIFF image cannot be read"));
  // Packed ABGR words are R, G, B, A bytes on a little-endian machine.
  if constexpr (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) raster[i] = __builtin_bswap32(raster[i]);
  return out;
}

}  // namespace imaging::detail
