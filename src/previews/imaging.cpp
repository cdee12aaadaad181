// The public entry of imaging: orientation tables, the format by magic
// number or name, preview sizes, and the decode dispatch with what every
// decoder shares. The decoders, the reduction and the encoders live in the
// imaging_*.cpp files beside it.
#include "previews/imaging.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/formats.hpp"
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

std::uint8_t* Buffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_ && data_) return data_;
  release();
  // Rounded up to whole huge pages: a picture a little larger than the last
  // one does not need a new mapping.
  const std::size_t want = (std::max<std::size_t>(bytes, 1) + kHugePage - 1) & ~(kHugePage - 1);
  data_ = static_cast<std::uint8_t*>(map_huge(want, map_, length_));
  capacity_ = data_ ? want : 0;
  return data_;
}

void Buffer::release() {
  if (map_) ::munmap(map_, length_);
  map_ = nullptr;
  length_ = 0;
  data_ = nullptr;
  capacity_ = 0;
}

namespace {

// The workspaces of the process. A lease takes an idle one or makes one; an
// idle timer frees the idle ones once no preview has been made for kIdleTime,
// so a window left open holds no picture memory.
constexpr auto kIdleTime = std::chrono::seconds(10);

struct Workspaces {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Workspace>> idle;
  std::size_t leased = 0;
  std::uint64_t returns = 0;  // counts give-backs, so the timer sees activity
  bool timer = false;

  // Waits for kIdleTime without a lease; then frees the idle workspaces.
  void run_timer() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return leased == 0 && !idle.empty(); });
      const std::uint64_t seen = returns;
      if (cv.wait_for(lk, kIdleTime, [&] { return leased != 0 || returns != seen; })) continue;
      auto freed = std::move(idle);
      idle.clear();
      lk.unlock();
      freed.clear();
      lk.lock();
    }
  }
};

// Never destroyed: the timer thread may still wait on it as the process ends.
Workspaces& workspaces() {
  static Workspaces* w = new Workspaces();
  return *w;
}

}  // namespace

Lease::Lease() {
  Workspaces& w = workspaces();
  std::lock_guard lk(w.m);
  if (!w.idle.empty()) {
    ws_ = w.idle.back().release();
    w.idle.pop_back();
  } else {
    ws_ = new Workspace();
  }
  ++w.leased;
}

Lease::~Lease() {
  Workspaces& w = workspaces();
  std::lock_guard lk(w.m);
  w.idle.emplace_back(ws_);
  --w.leased;
  ++w.returns;
  if (!w.timer) {
    try {
      std::thread([&w] { w.run_timer(); }).detach();
      w.timer = true;
    } catch (...) {
      // No timer: the idle workspaces stay until a later lease starts one.
    }
  }
  w.cv.notify_all();
}

std::size_t trim_idle_workspaces() {
  Workspaces& w = workspaces();
  std::vector<std::unique_ptr<Workspace>> freed;
  {
    std::lock_guard lk(w.m);
    freed.swap(w.idle);
  }
  return freed.size();
}

std::size_t workspace_count() {
  Workspaces& w = workspaces();
  std::lock_guard lk(w.m);
  return w.idle.size() + w.leased;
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

std::expected<Decoded, std::string> decode(const fs::path& path, const Turn& turn, std::optional<std::uint32_t> size,
                                           Workspace* ws = nullptr) {
  if (turn.stop && turn.stop->load()) return std::unexpected(std::string(kStoppedText));
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  unsigned char head[16] = {0};
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  if (n < 0) return std::unexpected(base::last_os_error());
  Format format = sniff({head, static_cast<std::size_t>(n)});
  if (format == Format::Unknown) format = by_extension(path);
  switch (format) {
    case Format::Jpeg: return decode_jpeg(fd->get(), turn, size, ws);
    case Format::Png: return decode_png(std::move(*fd), turn);
    case Format::Tiff: return decode_tiff(std::move(*fd), path, turn, size ? ws : nullptr);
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
  // Every spelling: the bytes were looked at first.
  switch (formats::kind_by_name(path).kind) {
    case formats::Kind::Jpeg: return Format::Jpeg;
    case formats::Kind::Png: return Format::Png;
    case formats::Kind::Tiff: return Format::Tiff;
    case formats::Kind::Pnm: return Format::Pnm;
    default: return Format::Unknown;
  }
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

namespace {

// A preview picture in a workspace (or in the decoded picture): upright, at
// its final size, in the decoder's sample format.
struct Prepared {
  Image like;  // dimensions and sample format; no pixels
  const std::uint8_t* pixels = nullptr;
};

std::expected<Prepared, std::string> prepare(const fs::path& source, std::uint32_t size, Turn turn, Workspace& ws,
                                             Decoded& d) {
  auto decoded = decode(source, turn, size, &ws);
  if (!decoded) return std::unexpected(decoded.error());
  d = std::move(*decoded);
  bool swap = swaps_axes(d.orientation);
  Size target = swapped(fit(swapped(d.original, swap), size), swap);
  Prepared p;
  p.like.width = d.image.width;
  p.like.height = d.image.height;
  p.like.channels = d.image.channels;
  p.like.depth = d.image.depth;
  p.pixels = d.pixels ? d.pixels : d.image.pixels.data();
  auto out_of_memory = [] { return std::unexpected(std::string("out of memory")); };
  if (Size{p.like.width, p.like.height} != target) {
    Image small = p.like;
    small.width = target.width;
    small.height = target.height;
    std::uint8_t* out = ws.reduced.reserve(small.row_bytes() * small.height);
    if (!out) return out_of_memory();
    reduce(p.like, p.pixels, target, out);
    p = {small, out};
  }
  if (d.orientation != Orientation::None) {
    Image turned = p.like;
    if (swaps_axes(d.orientation)) std::swap(turned.width, turned.height);
    // Into whichever buffer does not hold the picture: the decoded one is
    // free once the reduction has read it.
    Buffer& into = p.pixels == ws.reduced.data() ? ws.decoded : ws.reduced;
    std::uint8_t* out = into.reserve(turned.row_bytes() * turned.height);
    if (!out) return out_of_memory();
    orient_into(p.like, p.pixels, d.orientation, out);
    p = {turned, out};
  }
  return p;
}

Image copy_of(const Prepared& p) {
  Image img = p.like;
  img.pixels.assign(p.pixels, p.pixels + img.row_bytes() * img.height);
  return img;
}

}  // namespace

std::expected<Image, std::string> decode_preview(const fs::path& source, std::uint32_t size, Turn turn) {
  Lease ws;
  Decoded d;
  auto p = prepare(source, size, turn, *ws, d);
  if (!p) return std::unexpected(p.error());
  return to_rgb8(copy_of(*p));
}

base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Turn turn,
                        std::optional<Size>& written, bool* refused_for_good) {
  Lease ws;
  Decoded d;
  ws->refused_for_good = false;
  auto p = prepare(source, size, turn, *ws, d);
  if (refused_for_good) *refused_for_good = !p && ws->refused_for_good;
  ws->refused_for_good = false;
  if (!p) return std::unexpected(p.error());
  written = Size{p->like.width, p->like.height};
  // 8-bit RGB, what camera JPEGs give, is encoded where it lies; anything
  // else is converted first.
  if (p->like.channels == 3 && p->like.depth == 8) {
    if (auto e = encode_jpeg_into(p->pixels, p->like.width, p->like.height, ws->encoded); !e)
      return std::unexpected(e.error());
  } else {
    auto e = encode_jpeg(to_rgb8(copy_of(*p)));
    if (!e) return std::unexpected(e.error());
    ws->encoded = std::move(*e);
  }
  return base::write_file(destination, ws->encoded);
}

}  // namespace imaging
