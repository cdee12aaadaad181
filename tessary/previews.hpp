// Choosing and writing embedded previews: the order in which the listed
// previews are tried, what an in-memory image may be written as, and the
// binary PPM header. Pure functions with no LibRaw dependency.
#pragma once
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace tessary {

struct PreviewSize {
  uint16_t width = 0;
  uint16_t height = 0;
};

// The indices of the listed previews, largest area (width x height as an
// unsigned 32-bit product) first; equal areas keep list order.
inline std::vector<int32_t> preview_order(std::span<const PreviewSize> list) {
  std::vector<int32_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  auto area = [&](int32_t i) { return uint32_t{list[i].width} * uint32_t{list[i].height}; };
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return area(a) > area(b); });
  return order;
}

// How an in-memory image (LibRaw's type, bits, colours, size and data size)
// may be written.
enum class Output { Jpeg, Ppm, Unusable };

inline constexpr int kJpegImage = 1;    // LIBRAW_IMAGE_JPEG
inline constexpr int kBitmapImage = 2;  // LIBRAW_IMAGE_BITMAP

// A bitmap is written as PPM only when it is 8-bit, three-colour and its data
// really holds width x height x 3 bytes: a one-channel preview that is
// reported as three colours would otherwise be read past its end.
inline Output output_kind(int type, unsigned bits, unsigned colors, unsigned width, unsigned height,
                          uint64_t data_size) {
  if (type == kJpegImage) return Output::Jpeg;
  if (type == kBitmapImage && bits == 8 && colors == 3 &&
      data_size >= uint64_t{width} * uint64_t{height} * 3)
    return Output::Ppm;
  return Output::Unusable;
}

// "P6\n<width> <height>\n255\n"
inline std::string ppm_header(unsigned width, unsigned height) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

// Bytes of PPM pixel data: width x height x 3.
inline uint64_t ppm_data_size(unsigned width, unsigned height) {
  return uint64_t{width} * uint64_t{height} * 3;
}

}  // namespace tessary
