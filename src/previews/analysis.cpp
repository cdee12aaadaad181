/*
 * Measures the clipping of a cached preview and draws it as a transparent PNG. analyze checks the
 * thresholds, takes the process-wide lock, derives the file names from the preview key and loads
 * the small sample, or makes it from the preview. calculate then fills histogram, counts and
 * overlay in one pass over that sample. The sample depends on the key alone, so new thresholds
 * reuse it, while the overlay's name carries both thresholds.
 */
#include "previews/analysis.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "previews/codes.hpp"
#include "previews/preview.hpp"

namespace analysis {

base::OJson to_json(const Analysis& a) {
  base::OJson j = base::OJson::object();
  j["red"] = a.red;
  j["green"] = a.green;
  j["blue"] = a.blue;
  j["pixels"] = a.pixels;
  j["highlights"] = a.highlights;
  j["shadows"] = a.shadows;
  j["width"] = a.width;
  j["height"] = a.height;
  j["overlay"] = base::lossy_utf8(a.overlay);
  return j;
}

imaging::Size sample_size(imaging::Size preview) { return imaging::fit(preview, kSampleSide); }

namespace {
// "<64 digits>.jpg" -> "<64 digits>." + tail
std::string beside(const std::string& key, const std::string& tail) {
  // Only the three letters go and the dot stays: "12.jpg" with "sample.png" gives "12.sample.png".
  std::string stem = key;
  if (stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "jpg") == 0) stem.resize(stem.size() - 3);
  return stem + tail;
}
}  // namespace

std::string sample_name(const std::string& key) { return beside(key, "sample.png"); }

// std::to_string sees the bytes as integers, so 250 and 5 give "clipping-250-5.png", one file for
// each pair of thresholds.
std::string overlay_name(const std::string& key, std::uint8_t high, std::uint8_t low) {
  return beside(key, "clipping-" + std::to_string(high) + "-" + std::to_string(low) + ".png");
}

// Needs `rgb` tightly packed with three bytes a pixel; the depth and buffer length are not checked
// here.
Analysis calculate(const imaging::Image& rgb, std::uint8_t high, std::uint8_t low, imaging::Image& overlay) {
  Analysis a;
  a.width = rgb.width;
  a.height = rgb.height;
  a.pixels = rgb.width * rgb.height;
  overlay = imaging::Image{};
  overlay.width = rgb.width;
  overlay.height = rgb.height;
  overlay.channels = 4;
  overlay.depth = 8;
  // Zero alpha leaves unmarked pixels transparent, as the loop writes clipped ones only.
  overlay.pixels.assign(static_cast<size_t>(rgb.width) * rgb.height * 4, 0);
  const std::uint8_t* p = rgb.pixels.data();
  std::uint8_t* o = overlay.pixels.data();
  const size_t n = static_cast<size_t>(rgb.width) * rgb.height;
  for (size_t k = 0; k < n; ++k, p += 3, o += 4) {
    const std::uint8_t r = p[0], g = p[1], b = p[2];
    ++a.red[r];
    ++a.green[g];
    ++a.blue[b];
    // The brightest channel decides. With high 250 and low 5, (255, 0, 0) is a highlight, (5, 3,
    // 0) a shadow and (6, 0, 0) neither.
    const std::uint8_t v = std::max({r, g, b});
    if (v >= high) {
      ++a.highlights;
      std::copy(kHighlight.begin(), kHighlight.end(), o);
    } else if (v <= low) {
      ++a.shadows;
      std::copy(kShadow.begin(), kShadow.end(), o);
    }
  }
  return a;
}

namespace {

// The sample made from the preview JPEG, written under a temporary name and
// moved into place, so that a sample that exists is always whole.
std::expected<imaging::Image, std::string> make_sample(const fs::path& preview_path, const fs::path& sample_path) {
  auto picture = imaging::read_image(preview_path);
  if (!picture) return std::unexpected(picture.error());
  const imaging::Size to = sample_size({picture->width, picture->height});
  imaging::Image sample = imaging::to_rgb8(imaging::resize_box(*picture, to));
  picture->pixels = {};

  // "<64 digits>.sample.<pid>.tmp": not a "tmp-" name, so a leftover is trimmed.
  fs::path tmp = sample_path;
  // The process id keeps two processes apart; within one process the lock held by analyze does.
  tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
  if (auto w = imaging::write_png(tmp, sample); !w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  if (::rename(tmp.c_str(), sample_path.c_str()) != 0) {
    // Read before unlink, which may set errno anew.
    std::string err = base::last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return sample;
}

}  // namespace

std::expected<Analysis, std::string> analyze(const fs::path& photo, const fs::path& cache, std::uint32_t size,
                                             std::uint8_t high, std::uint8_t low) {
  // Equal thresholds are refused too: a pixel at that value would be highlight and shadow at once.
  if (low >= high) return std::unexpected(std::string(kInvalidThresholds));
  // Held until return, so two calls cannot make the same sample together.
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(guard.error());

  auto key = preview::key(photo, size);
  if (!key) return std::unexpected(key.error());
  const fs::path preview_path = cache / *key;
  const fs::path sample_path = cache / sample_name(*key);
  const fs::path overlay_path = cache / overlay_name(*key, high, low);

  // A sample that exists is trusted; one that cannot be decoded is made
  // again from the preview rather than failing until the cache is trimmed.
  std::optional<imaging::Image> sample;
  struct stat st {};
  if (::stat(sample_path.c_str(), &st) == 0) {
    // A failed decode leaves `sample` empty, which leads to make_sample below.
    if (auto s = imaging::read_image(sample_path)) sample = imaging::to_rgb8(std::move(*s));
  }
  if (!sample) {
    auto made = make_sample(preview_path, sample_path);
    if (!made) return std::unexpected(made.error());
    sample = std::move(*made);
  }

  imaging::Image overlay;
  Analysis a = calculate(*sample, high, low, overlay);
  if (auto w = imaging::write_png(overlay_path, overlay); !w) return std::unexpected(w.error());
  a.overlay = base::path_text(overlay_path);
  return a;
}

}  // namespace analysis
