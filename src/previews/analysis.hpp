// Exposure analysis of a cached preview: RGB histogram, highlight and shadow
// counts, and a transparent overlay that marks the clipped pixels.
//
// The preview is reduced once to a small sample kept in the cache folder;
// every analysis (any thresholds) then costs one pass over the sample and
// one small PNG.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "previews/imaging.hpp"

namespace analysis {

namespace fs = std::filesystem;

struct Analysis {
  std::array<std::uint32_t, 256> red{};    // "red": pixels per red value
  std::array<std::uint32_t, 256> green{};  // "green"
  std::array<std::uint32_t, 256> blue{};   // "blue"
  std::uint32_t pixels = 0;                // "pixels": width x height
  std::uint32_t highlights = 0;            // "highlights": brightest channel >= high
  std::uint32_t shadows = 0;               // "shadows": brightest channel <= low
  std::uint32_t width = 0;                 // "width": of the sample and the overlay
  std::uint32_t height = 0;                // "height"
  std::string overlay;                     // "overlay": path of the overlay PNG
};

base::OJson to_json(const Analysis& a);

// Longer side of a sample, pixels.
inline constexpr std::uint32_t kSampleSide = 384;

// Overlay colours (R, G, B, A).
inline constexpr std::array<std::uint8_t, 4> kHighlight{255, 55, 65, 175};
inline constexpr std::array<std::uint8_t, 4> kShadow{45, 110, 255, 180};

// One analysis at a time in the whole process.
inline base::PoisonMutex LOCK;

// The sample's size for a preview: longer side min(384, longer side), the
// other side scaled and rounded half away from zero, at least 1.
imaging::Size sample_size(imaging::Size preview);

// File names beside the preview `key` ("<64 digits>.jpg").
std::string sample_name(const std::string& key);
std::string overlay_name(const std::string& key, std::uint8_t high, std::uint8_t low);

// Counts and overlay of an 8-bit RGB picture. `overlay` becomes an 8-bit
// RGBA picture of the same size.
Analysis calculate(const imaging::Image& rgb, std::uint8_t high, std::uint8_t low, imaging::Image& overlay);

// The analysis of the cached preview of `photo` at `size`, under LOCK.
// Errors: "INVALID_THRESHOLDS" (low >= high), the poisoned lock's text, the
// cache key's text, the system's text for a missing preview, the image
// library's decoding and encoding texts.
std::expected<Analysis, std::string> analyze(const fs::path& photo, const fs::path& cache, std::uint32_t size,
                                             std::uint8_t high, std::uint8_t low);

}  // namespace analysis
