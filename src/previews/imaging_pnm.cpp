// Binary PNM decoding (P5 grey, P6 RGB; our own reader): 8-bit samples, or
// 16-bit big-endian ones turned into native order, scaled to the full range
// when the maximum value is another.
#include <algorithm>
#include <cstring>

#include "previews/imaging_internal.hpp"

namespace imaging::detail {

namespace {

// A small buffered reader for the header.
struct Reader {
  int fd;
  unsigned char buf[4096];
  std::size_t pos = 0, len = 0;
  int error = 0;
  int get() {
    if (pos == len) {
      ssize_t n = read_full(fd, buf, sizeof buf);
      if (n < 0) {
        error = errno;
        return -1;
      }
      pos = 0;
      len = static_cast<std::size_t>(n);
      if (len == 0) return -1;
    }
    return buf[pos++];
  }
};

std::expected<std::uint32_t, std::string> pnm_number(Reader& r, int& c) {
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = r.get();
    if (c != '#') break;
    while (c != '\n' && c != '\r' && c >= 0) c = r.get();
  }
  if (c < '0' || c > '9') {
    if (r.error) return std::unexpected(base::os_error(r.error));
    return std::unexpected(std::string(c < 0 ? "PNM header is cut short" : "bad PNM header"));
  }
  std::uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + unsigned(c - '0');
    if (v > UINT32_MAX) return std::unexpected(std::string("PNM header number out of range"));
    c = r.get();
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<Decoded, std::string> decode_pnm(int fd) {
  Reader r;
  r.fd = fd;
  int p = r.get(), kind = r.get();
  if (p != 'P' || (kind != '5' && kind != '6'))
    return std::unexpected(std::string("unsupported PNM variant (only binary P5 and P6 are read)"));
  int c = r.get();
  auto w = pnm_number(r, c);
  if (!w) return std::unexpected(w.error());
  auto h = pnm_number(r, c);
  if (!h) return std::unexpected(h.error());
  auto maxval = pnm_number(r, c);
  if (!maxval) return std::unexpected(maxval.error());
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::unexpected(std::string("bad PNM header"));
  if (*w == 0 || *h == 0) return std::unexpected(std::string("PNM image has no pixels"));
  if (*maxval == 0 || *maxval > 65535) return std::unexpected(std::string("bad PNM maximum value"));

  Decoded out;
  Image& img = out.image;
  img.width = *w;
  img.height = *h;
  img.channels = kind == '6' ? 3 : 1;
  img.depth = *maxval > 255 ? 16 : 8;
  out.original = {img.width, img.height};
  std::uint64_t bytes = picture_bytes(img.width, img.height, img.pixel_bytes());
  if (bytes > kMemoryLimit) return std::unexpected(limit_text(bytes));
  try {
    img.pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  std::size_t have = std::min<std::size_t>(r.len - r.pos, bytes);
  std::memcpy(img.pixels.data(), r.buf + r.pos, have);
  ssize_t n = read_full(fd, img.pixels.data() + have, bytes - have);
  if (n < 0) return std::unexpected(base::last_os_error());
  if (have + static_cast<std::size_t>(n) < bytes) return std::unexpected(std::string("PNM pixel data is cut short"));

  std::size_t samples = bytes / (img.depth / 8);
  if (img.depth == 16) {
    auto* s = reinterpret_cast<std::uint16_t*>(img.pixels.data());
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint32_t v = std::uint32_t(img.pixels[2 * i]) << 8 | img.pixels[2 * i + 1];
      if (*maxval != 65535) v = std::min<std::uint32_t>((v * 65535 + *maxval / 2) / *maxval, 65535);
      s[i] = static_cast<std::uint16_t>(v);
    }
  } else if (*maxval != 255) {
    for (auto& v : img.pixels) v = static_cast<std::uint8_t>(std::min<std::uint32_t>((v * 255u + *maxval / 2) / *maxval, 255));
  }
  return out;
}

}  // namespace imaging::detail
