// What the parts of imaging share: the memory limit's texts, scratch memory
// for big short-lived buffers, one decode's result, the decoders of each
// format (imaging_jpeg, imaging_png, imaging_tiff, imaging_pnm) and the box
// reduction (imaging_scale). The public entry and dispatch is imaging.cpp.
#pragma once
#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "previews/imaging.hpp"

namespace imaging::detail {

// "image too large: decoding needs N bytes, more than the limit of ..."
std::string limit_text(std::uint64_t needed);

// Bytes of a w x h picture with `pixel` bytes per pixel, saturated.
inline std::uint64_t picture_bytes(std::uint64_t w, std::uint64_t h, std::uint64_t pixel) {
  unsigned __int128 n = static_cast<unsigned __int128>(w) * h * pixel;
  return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

// read() until `n` bytes or end of file; -1 with errno on failure.
ssize_t read_full(int fd, void* buf, std::size_t n);

// Anonymous memory for big, short-lived buffers: it comes from the kernel
// already zero, in huge pages where it can (far fewer page faults than
// malloc's small pages, and no memset), and goes back to the system at once.
inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Maps at least `bytes` bytes; returns the start, aligned to a huge page, and
// sets `map` and `length` to what munmap must be given. Null on failure.
void* map_huge(std::size_t bytes, void*& map, std::size_t& length);

// Memory that one preview after another reuses: mapped once, grown when a
// larger picture needs it and kept between photos, so a folder of previews
// does not fault in (and clear) fresh pages for every photo. Its contents are
// whatever the last user left: every user writes each byte it reads.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }
  // At least `bytes` bytes; null when they cannot be mapped.
  std::uint8_t* reserve(std::size_t bytes);
  void release();
  std::size_t capacity() const { return capacity_; }
  std::uint8_t* data() const { return data_; }

 private:
  void* map_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// What one preview in progress uses: the decoded picture, the reduced one
// (the turned one goes to whichever of the two is free), the encoded file
// and the decoder's input buffer. The
// process keeps one per preview made at once; the idle ones are given back to
// the system after a while without previews.
struct Workspace {
  // Set by a decode that failed in a way the native tool, built on the same
  // library, does not mend either: a file whose structure the library
  // itself refuses, or one that ends before its end.
  bool refused_for_good = false;
  Buffer decoded, reduced;
  Buffer file;  // a progressive file previewed at 1/8, its AC scans left out
  std::string encoded;
  std::vector<unsigned char> input;
};

// A workspace for the caller's use until the lease ends.
class Lease {
 public:
  Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  Workspace& operator*() const { return *ws_; }
  Workspace* operator->() const { return ws_; }

 private:
  Workspace* ws_;
};

// Frees every idle workspace now (what the idle timer does). Returns how many.
std::size_t trim_idle_workspaces();
// Workspaces that exist, idle or leased.
std::size_t workspace_count();

// One decode: the picture as the decoder produced it (stored axes, perhaps
// scaled in the DCT), the stored dimensions and the transform to show it.
struct Decoded {
  Image image;
  const std::uint8_t* pixels = nullptr;  // in a workspace instead of `image.pixels` when set
  Size original;
  Orientation orientation = Orientation::None;
};

inline Orientation wanted(const Turn& turn, std::optional<std::uint16_t> own) {
  if (turn.flip) return from_flip(*turn.flip);
  return own ? from_exif(*own) : Orientation::None;
}

inline Size swapped(Size s, bool swap) { return swap ? Size{s.height, s.width} : s; }

// The decoders. A JPEG is decoded at the DCT scale that still covers the
// preview of `size` (the whole picture without one).
// With a workspace, a JPEG of a preview size is decoded into its `decoded`
// buffer (Decoded::pixels).
std::expected<Decoded, std::string> decode_jpeg(int fd, const Turn& turn, std::optional<std::uint32_t> size,
                                                Workspace* ws = nullptr);
std::expected<Decoded, std::string> decode_png(base::UniqueFd fd, const Turn& turn);
// A TIFF with a workspace is decoded into its `decoded` buffer likewise.
std::expected<Decoded, std::string> decode_tiff(base::UniqueFd fd, const fs::path& path, const Turn& turn,
                                                Workspace* ws = nullptr);
std::expected<Decoded, std::string> decode_pnm(int fd);

// Box reduction of `pixels` (laid out as `like`) to `to`, into `out`
// (packed rows of `to`), or into a new picture.
void reduce(const Image& like, const std::uint8_t* pixels, Size to, std::uint8_t* out);
Image reduce(const Image& like, const std::uint8_t* pixels, Size to);
// Baseline JPEG of packed 8-bit RGB rows into `out` (its memory reused,
// never cleared first).
base::Status encode_jpeg_into(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, std::string& out,
                              int quality = kJpegQuality);
// `pixels` (laid out as `like`) turned by `o` into `out`, packed rows.
void orient_into(const Image& like, const std::uint8_t* pixels, Orientation o, std::uint8_t* out);

}  // namespace imaging::detail
