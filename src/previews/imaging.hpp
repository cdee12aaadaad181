// Image decoding and encoding for previews: JPEG (libjpeg-turbo), PNG
// (libpng), TIFF (libtiff) and binary PNM (our own reader); orientation;
// the area-average reduction; baseline JPEG output at quality 75.
//
// The hot path is `save_image` on a JPEG: the decoder scales in the DCT
// (by n/8, n = 1 ... 8) to the smallest size that still covers the target,
// the area average (fixed point for 8-bit samples) takes it to the exact
// target, and only then is the small picture turned upright. Every decode is bounded by `kMemoryLimit` bytes of what the
// decoder really allocates for the picture. The pictures of a preview (decoded,
// reduced, turned, encoded) live in a workspace whose memory stays mapped from
// photo to photo and is given back after a while without previews; the
// coefficients of a progressive file are an anonymous mapping on huge pages,
// given back as soon as the decode is done.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace imaging {

namespace fs = std::filesystem;

// 256 MiB: the most a decoder may allocate for one picture.
inline constexpr std::size_t kMemoryLimit = 268435456;
// Quality of every JPEG written here.
inline constexpr int kJpegQuality = 75;

// The eight transforms of a picture, named by what is done to the stored
// pixels to show them upright.
enum class Orientation : std::uint8_t {
  None,
  MirrorLeftRight,
  MirrorTopBottom,
  Rotate180,
  Rotate90,                // clockwise
  Rotate270,               // clockwise, i.e. 90 counter-clockwise
  Rotate90MirrorLeftRight,  // rotate 90 clockwise, then mirror left-right
  Rotate270MirrorLeftRight, // rotate 90 counter-clockwise, then mirror left-right
};

// EXIF/TIFF orientation tag 1-8 (standard meaning); anything else: None.
Orientation from_exif(std::int64_t value);
// LibRaw's flip code 0-7 as tessary reports it; anything else: None.
Orientation from_flip(std::int64_t flip);
// True when the transform exchanges width and height.
bool swaps_axes(Orientation o);

enum class Format { Unknown, Jpeg, Png, Tiff, Pnm };
// By magic number (JPEG FF D8 FF, PNG signature, TIFF II*\0 / MM\0*, and
// BigTIFF, PNM P1-P7).
Format sniff(std::span<const unsigned char> head);
// By the file name's extension (ASCII case-insensitive).
Format by_extension(const fs::path& path);

// A picture in memory: rows packed top to bottom, samples interleaved,
// 16-bit samples in native byte order.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;  // 1 grey, 3 RGB, 4 RGBA
  std::uint32_t depth = 8;     // bits per sample: 8 or 16
  std::vector<std::uint8_t> pixels;

  std::size_t pixel_bytes() const { return channels * (depth / 8); }
  std::size_t row_bytes() const { return std::size_t(width) * pixel_bytes(); }
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Preview dimensions: fit width x height into a D x D square, D being the
// smaller of `size` and the longer edge (never enlarges); each side rounded
// half away from zero, at least 1.
Size fit(Size image, std::uint32_t size);
// The DCT scale n/8 (n = 1 ... 8) for decoding a `stored` picture whose
// target, in the same axes, is `target`: the smallest n whose scaled
// dimensions (each side x n / 8, rounded up, as libjpeg computes them) still
// cover the target. Returns n.
std::uint32_t dct_scale(Size stored, Size target);

// Where the orientation of a decode comes from.
struct Turn {
  // Set: LibRaw's flip code, through the raw flip table; the file's own
  // orientation is not looked at. Unset: the file's own orientation.
  std::optional<std::int64_t> flip;
  // Set and found true: nobody waits for the picture any more, and the
  // decode stops where it looks (between rows and scans, and while it waits
  // for memory) with `kStoppedText`.
  const std::atomic<bool>* stop = nullptr;
};
inline constexpr const char* kStoppedText = "stopped: nobody waits for the picture";

// The whole picture, decoded with the file's own orientation applied.
// Failure: the operating-system or the image library's text.
std::expected<Image, std::string> read_image(const fs::path& path);

// The picture scaled to fit `size` (see `fit`), upright and 8-bit RGB.
std::expected<Image, std::string> decode_preview(const fs::path& source, std::uint32_t size, Turn turn);

// Box (area-average) reduction to exactly `to`, in the picture's own sample
// format (8-bit samples in fixed point, within one level of the exact
// average); `to` must not be larger than the picture in either axis. Equal
// dimensions copy the pixels unchanged.
Image resize_box(const Image& image, Size to);
// Applies a transform in place (90/270 turns make a new buffer).
void orient(Image& image, Orientation o);
// 8-bit RGB: grey copied to three channels, 16-bit samples reduced to their
// top eight bits, alpha dropped.
Image to_rgb8(Image image);

// Baseline JPEG at `quality`, JFIF header only (no EXIF, no ICC), from an
// 8-bit grey or RGB picture.
std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality = kJpegQuality);
// PNG (8-bit grey, RGB or RGBA) of `image`.
std::expected<std::string, std::string> encode_png(const Image& image);
// Encodes and writes `destination` (created or truncated, not flushed).
base::Status write_jpeg(const fs::path& destination, const Image& image, int quality = kJpegQuality);
base::Status write_png(const fs::path& destination, const Image& image);

// Decode, scale, turn upright, convert to 8-bit RGB and write a baseline
// JPEG at quality 75. `written` receives the written dimensions as soon as
// they are known (before the file is written), so it is set even when
// writing fails. `refused_for_good`, when given, tells whether a failure
// is one the native preview tool, on the same JPEG library, meets as well
// (the library refuses the file's structure, or the file is cut short):
// it need not be asked.
base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Turn turn,
                        std::optional<Size>& written, bool* refused_for_good = nullptr);

}  // namespace imaging
