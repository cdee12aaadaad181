// Image fixtures written by the libraries themselves (libjpeg, libpng,
// libtiff) or by hand (PNM, EXIF blocks), so decoders are tested against
// independent writers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "previews/imaging.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// An RGB colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// w x h 8-bit picture (1, 3 or 4 channels) filled with one value per channel.
imaging::Image solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> value, std::uint32_t depth = 8);
// w x h RGB picture, grey inside, with corner pixels red (top left), green
// (top right), blue (bottom left) and white (bottom right).
imaging::Image corners(std::uint32_t w, std::uint32_t h);
// Like `corners` but with each corner a block of w/4 x h/4 pixels, so the
// marks survive JPEG compression and scaling.
imaging::Image corner_blocks(std::uint32_t w, std::uint32_t h);
inline constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
// Pixel (x, y) of an 8-bit RGB picture.
Rgb pixel(const imaging::Image& rgb, std::uint32_t x, std::uint32_t y);
// The nearest of the four corner colours (and grey) to a pixel.
Rgb nearest_mark(Rgb c);

// EXIF content; empty/unset fields are left out.
struct Exif {
  std::optional<std::uint16_t> orientation = {};
  std::string make = {}, model = {}, lens = {}, date_time_original = {};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exposure = {}, f_number = {};
  std::optional<std::uint16_t> iso = {};
};
// A TIFF-structured EXIF block (little endian), without the "Exif\0\0" prefix.
std::string exif_tiff(const Exif& exif);

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  std::optional<Exif> exif = {};  // APP1
  bool icc = false;           // a dummy APP2 ICC_PROFILE marker
  // Sampling factors of the first component of an RGB picture (2 x 2 is
  // 4:2:0, 2 x 1 is 4:2:2, 1 x 1 is 4:4:4); the others are 1 x 1.
  int luma_h = 2, luma_v = 2;
  // Restart markers every this many rows of blocks (0: none).
  int restart_rows = 0;
};
// Writes an 8-bit grey or RGB picture with libjpeg.
void write_jpeg(const fs::path& path, const imaging::Image& image, const JpegOptions& options = {});
// Writes an 8-bit CMYK JPEG (Adobe marker, inverted like Photoshop's) of one colour.
void write_cmyk_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h, Rgb colour);

struct PngOptions {
  std::optional<std::uint16_t> orientation = {};  // eXIf chunk
  bool palette = false;                      // 8-bit RGB written as a palette picture
};
// Writes a grey, RGB or RGBA picture (8 or 16 bits) with libpng.
void write_png(const fs::path& path, const imaging::Image& image, const PngOptions& options = {});

struct TiffOptions {
  std::optional<std::uint16_t> orientation = {};
  bool tiled = false;
  bool lzw = false;
  bool palette = false;  // 8-bit RGB written as a palette picture
};
// Writes a grey or RGB picture (8 or 16 bits) with libtiff.
void write_tiff(const fs::path& path, const imaging::Image& image, const TiffOptions& options = {});

// Binary PNM (P5 for grey, P6 for RGB) with the given maximum value.
void write_pnm(const fs::path& path, const imaging::Image& image, std::uint32_t maxval = 255);

// The file's bytes, and a copy cut to its first `n` bytes.
std::string bytes_of(const fs::path& path);
void truncate_copy(const fs::path& from, const fs::path& to, std::size_t n);

}  // namespace testing_support
