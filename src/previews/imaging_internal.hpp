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

// A decoded picture that only the reduction reads goes to scratch memory
// when it is at least this big.
inline constexpr std::uint64_t kScratchMinimum = 2 * kHugePage;

// Scratch memory for one decoded picture.
class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), length_(std::exchange(o.length_, 0)),
        data_(std::exchange(o.data_, nullptr)) {}
  Scratch& operator=(Scratch&& o) noexcept {
    std::swap(map_, o.map_);
    std::swap(length_, o.length_);
    std::swap(data_, o.data_);
    return *this;
  }
  ~Scratch() {
    if (map_) ::munmap(map_, length_);
  }
  bool allocate(std::size_t bytes) {
    data_ = static_cast<std::uint8_t*>(map_huge(bytes, map_, length_));
    return data_ != nullptr;
  }
  std::uint8_t* data() const { return data_; }

 private:
  void* map_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
};

// One decode: the picture as the decoder produced it (stored axes, perhaps
// scaled in the DCT), the stored dimensions and the transform to show it.
struct Decoded {
  Image image;
  Scratch scratch;  // holds the pixels instead of `image.pixels` when set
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
std::expected<Decoded, std::string> decode_jpeg(int fd, const Turn& turn, std::optional<std::uint32_t> size);
std::expected<Decoded, std::string> decode_png(base::UniqueFd fd, const Turn& turn);
std::expected<Decoded, std::string> decode_tiff(base::UniqueFd fd, const fs::path& path, const Turn& turn);
std::expected<Decoded, std::string> decode_pnm(int fd);

// Box reduction of `pixels` (laid out as `like`) to `to`.
Image reduce(const Image& like, const std::uint8_t* pixels, Size to);

}  // namespace imaging::detail
