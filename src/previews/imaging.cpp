// The public entry of imaging: orientation tables, the format by magic
// number or name, preview sizes, and the decode dispatch with what every
// decoder shares. The decoders, the reduction and the encoders live in the
// imaging_*.cpp files beside it.
#include "previews/imaging.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "previews/imaging_internal.hpp"

namespace imaging {

namespace detail {

std::string limit_text(std::uint64_t needed) {
  return "image too large: decoding needs " + std::to_string(needed) + " bytes, more than the limit of " +
         std::to_string(kMemoryLimit) + " bytes";
}

ssize_t read_full(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

void* map_huge(std::size_t bytes, void*& map, std::size_t& length) {
  length = bytes + kHugePage;  // slack to start on a huge-page boundary
  map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map = nullptr;
    length = 0;
    return nullptr;
  }
  auto start = (reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1);
  ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

}  // namespace detail

using namespace detail;

namespace {

std::expected<base::UniqueFd, std::string> open_read(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error());
  return fd;
}

// ---------------------------------------------------------------- dispatch

std::expected<Decoded, std::string> decode(const fs::path& path, const Turn& turn,
                                           std::optional<std::uint32_t> size) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  unsigned char head[16] = {0};
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  if (n < 0) return std::unexpected(base::last_os_error());
  Format format = sniff({head, static_cast<std::size_t>(n)});
  if (format == Format::Unknown) format = by_extension(path);
  switch (format) {
    case Format::Jpeg: return decode_jpeg(fd->get(), turn, size);
    case Format::Png: return decode_png(std::move(*fd), turn);
    case Format::Tiff: return decode_tiff(std::move(*fd), path, turn);
    case Format::Pnm: return decode_pnm(fd->get());
    case Format::Unknown: break;
  }
  return std::unexpected(std::string("the image format could not be determined"));
}

}  // namespace

// ---------------------------------------------------------------- public

Orientation from_exif(std::int64_t value) {
  switch (value) {
    case 2: return Orientation::MirrorLeftRight;
    case 3: return Orientation::Rotate180;
    case 4: return Orientation::MirrorTopBottom;
    case 5: return Orientation::Rotate90MirrorLeftRight;
    case 6: return Orientation::Rotate90;
    case 7: return Orientation::Rotate270MirrorLeftRight;
    case 8: return Orientation::Rotate270;
    default: return Orientation::None;
  }
}

Orientation from_flip(std::int64_t flip) {
  switch (flip) {
    case 1: return Orientation::MirrorLeftRight;
    case 2: return Orientation::MirrorTopBottom;
    case 3: return Orientation::Rotate180;
    case 4: return Orientation::Rotate90MirrorLeftRight;
    case 5: return Orientation::Rotate270;
    case 6: return Orientation::Rotate90;
    case 7: return Orientation::Rotate270MirrorLeftRight;
    default: return Orientation::None;
  }
}

bool swaps_axes(Orientation o) {
  return o == Orientation::Rotate90 || o == Orientation::Rotate270 || o == Orientation::Rotate90MirrorLeftRight ||
         o == Orientation::Rotate270MirrorLeftRight;
}

Format sniff(std::span<const unsigned char> h) {
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
  };
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) || starts({'I', 'I', 0x2B, 0x00}) ||
      starts({'M', 'M', 0x00, 0x2B}))
    return Format::Tiff;
  if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return Format::Pnm;
  return Format::Unknown;
}

Format by_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return Format::Unknown;
  ext = base::ascii_lower(std::string_view(ext).substr(1));
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif" || ext == "jif") return Format::Jpeg;
  if (ext == "png" || ext == "apng") return Format::Png;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return Format::Pnm;
  return Format::Unknown;
}

Size fit(Size image, std::uint32_t size) {
  if (image.width == 0 || image.height == 0) return image;
  std::uint32_t d = std::min(size, std::max(image.width, image.height));
  double r = std::min(double(d) / image.width, double(d) / image.height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(double(v) * r)));
  };
  return {side(image.width), side(image.height)};
}

std::uint32_t dct_scale(Size stored, Size target) {
  for (std::uint32_t n = 1; n < 8; ++n) {
    std::uint64_t w = (std::uint64_t(stored.width) * n + 7) / 8;
    std::uint64_t h = (std::uint64_t(stored.height) * n + 7) / 8;
    if (w >= target.width && h >= target.height) return n;
  }
  return 8;
}

std::expected<Image, std::string> read_image(const fs::path& path) {
  auto d = decode(path, Turn{}, std::nullopt);
  if (!d) return std::unexpected(d.error());
  orient(d->image, d->orientation);
  return std::move(d->image);
}

std::expected<Image, std::string> decode_preview(const fs::path& source, std::uint32_t size, Turn turn) {
  auto d = decode(source, turn, size);
  if (!d) return std::unexpected(d.error());
  bool swap = swaps_axes(d->orientation);
  Size target = swapped(fit(swapped(d->original, swap), size), swap);
  Image img;
  if (d->scratch.data()) {
    img = reduce(d->image, d->scratch.data(), target);
    d->scratch = Scratch();  // given back before the encoder runs
  } else {
    img = std::move(d->image);
    if (Size{img.width, img.height} != target) img = resize_box(img, target);
  }
  orient(img, d->orientation);
  return to_rgb8(std::move(img));
}

base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Turn turn,
                        std::optional<Size>& written) {
  auto image = decode_preview(source, size, turn);
  if (!image) return std::unexpected(image.error());
  written = Size{image->width, image->height};
  return write_jpeg(destination, *image);
}

}  // namespace imaging
