// Image headers and containers read in place: the size a JPEG, PNG, WebP,
// HEIF/AVIF, TIFF or PNM header gives, and where a photo keeps its EXIF
// block. Nothing here decodes pixels.
//
// Every reader keeps one rule for damage: a length too small for its
// structure is refused, what is read must lie inside the declared length of
// the structure that holds it and inside the data, a structure that is
// walked past must end inside the data, and a side of zero or of more than
// kMaxSide is refused. The data may be a whole file or its first bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace headers {

namespace fs = std::filesystem;

// Width and height as the header stores them.
using Dimensions = std::pair<std::uint32_t, std::uint32_t>;

// The longest side a header may give: 2^31 - 1, PNG's own limit and the most
// the image libraries' signed sizes hold.
inline constexpr std::uint32_t kMaxSide = 0x7FFFFFFF;

// exif_block's text for a photo of a known kind that holds no EXIF block.
inline constexpr const char* kNoExif = "EXIF data not found";

// A photo file read in place.
class File {
 public:
  // Never blocks: a named pipe or a device that carries a photo's name is
  // refused before any read, so it cannot hold the calling thread.
  std::expected<void, std::string> open(const fs::path& p);
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `off`: true; false past the end of the file; the
  // system's text when reading fails. Small reads are served from a window of
  // the file read in one block, so walking a structure byte by byte (fill
  // bytes between JPEG markers) costs one system call per window, not one
  // per byte.
  std::expected<bool, std::string> read(std::uint64_t off, void* buf, std::size_t n) const;

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  // Up to `n` bytes at `off`: how many were read (fewer at the end of the file).
  std::expected<std::size_t, std::string> read_at(std::uint64_t off, void* buf, std::size_t n) const;
  mutable std::vector<unsigned char> window_;
  mutable std::uint64_t window_off_ = 0;

  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A run of bytes: a range of a File (which must outlive it), or bytes in
// memory, borrowed (which must outlive it) or owned.
class Bytes {
 public:
  Bytes() = default;
  static Bytes of(const File& file);
  static Bytes view(std::span<const unsigned char> memory);
  static Bytes view(std::string_view memory);
  static Bytes own(std::string memory);

  std::uint64_t size() const { return length_; }
  // Exactly `n` bytes at `off`: true; false when they do not lie inside; the
  // system's text when the file cannot be read.
  std::expected<bool, std::string> read(std::uint64_t off, void* buf, std::size_t n) const;
  // The part [off, off + n), cut to what lies inside.
  Bytes part(std::uint64_t off, std::uint64_t n) const;

 private:
  const File* file_ = nullptr;
  std::shared_ptr<const std::string> owned_;
  const unsigned char* memory_ = nullptr;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
};

// ---- sizes as stored; a failure names the format ("invalid PNG: ...")

// The first frame header (SOFn) before the first scan.
std::expected<Dimensions, std::string> jpeg_size(const Bytes& data);
// The IHDR chunk, which must come first and be 13 bytes long; its fields
// after the two sides need not be in the data.
std::expected<Dimensions, std::string> png_size(const Bytes& data);
// The first chunk of the RIFF body: VP8X canvas, VP8 key frame or VP8L.
std::expected<Dimensions, std::string> webp_size(const Bytes& data);
// The first image spatial extent ("ispe") of meta/iprp/ipco, after "ftyp".
std::expected<Dimensions, std::string> heif_size(const Bytes& data);
// ImageWidth and ImageLength (SHORT or LONG) of IFD0.
std::expected<Dimensions, std::string> tiff_size(const Bytes& data);
// The header of a PNM file (P1-P6: width, height and, but for P1 and P4, the
// maximum value; P7: WIDTH and HEIGHT before ENDHDR) in its first 4 KiB.
std::expected<Dimensions, std::string> pnm_size(const Bytes& data);

// ---- containers

// The EXIF block (a TIFF structure) of a TIFF, JPEG, PNG, WebP or HEIF file,
// the container found by the file's first bytes: the whole TIFF file, a JPEG
// APP1 "Exif" segment, a PNG eXIf chunk, a WebP EXIF chunk (without the
// "Exif\0\0" some writers put first) or a HEIF "Exif" item. Errors: "unknown
// image format", "EXIF data not found", "invalid <format>: ...", or the
// system's text.
std::expected<Bytes, std::string> exif_block(const File& file);

}  // namespace headers
