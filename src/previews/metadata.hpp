// Camera facts of a photo: camera, lens, exposure, capture time, size.
//
// `read` asks its sources in a fixed order (the metadata cache file, the raw
// tool "tessary", the photo's own EXIF block, the native preview tool
// "glimmet") and keeps the first answer as a small JSON file beside the
// photo's cached previews.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace metadata {

namespace fs = std::filesystem;

struct Metadata {
  std::string camera;                 // "camera": make and model
  std::string lens;                   // "lens"
  std::optional<double> iso;          // "iso"
  std::optional<double> aperture;     // "aperture": f-number
  std::optional<double> exposure;     // "exposure": seconds
  std::string capturedAt;             // "capturedAt": YYYY-MM-DDTHH:MM:SS or empty
  std::uint32_t width = 0;            // "width"
  std::uint32_t height = 0;           // "height"
  std::string source;                 // "source": "LibRaw", "EXIF" or the tool's word
};

// The record as JSON, keys in declared order; optional numbers that are
// absent or not finite are null.
base::OJson to_json(const Metadata& m);
// The written form: one compact JSON object (reply and cache file).
std::string write(const Metadata& m);
// The read form (cache file, tools' standard output): one JSON object with
// optional keys; a duplicate key or a value of the wrong kind is invalid.
// Error: the reader's description of the fault with line and column.
std::expected<Metadata, std::string> parse(std::string_view text);

// The camera's name from its EXIF make and model: the model alone where it
// begins with the make's first word ("Canon" and "Canon EOS 5D" make
// "Canon EOS 5D"; "NIKON CORPORATION" and "NIKON D850" make "NIKON D850"),
// else both. White space at the ends is dropped.
std::string camera_name(const std::string& make, const std::string& model);

// Time limit of each tool run.
inline constexpr std::chrono::seconds kToolTimeout{15};

// The cache file of a photo: the 400-pixel preview key with "jpg" replaced
// by "exif.json".
fs::path cache_file(const fs::path& cache, const std::string& key);
// Its temporary file: "<64 digits>.exif.<pid>.tmp".
fs::path temporary_file(const fs::path& cache_file);

// Camera facts of `photo`: cache file, tessary, EXIF block, glimmet.
// `glimmet` is the native preview tool; tessary lies beside it.
std::expected<Metadata, std::string> read(const fs::path& photo, const fs::path& cache, const fs::path& glimmet);

// Capture times of many photos at once, in their order ("" where none is
// known), read on several threads: the cache file of `read` where there is
// one, else only the capture time of the photo's own EXIF block (no tool
// started), else `read` itself.
std::vector<std::string> capture_times(const std::vector<std::string>& photos, const fs::path& cache,
                                       const fs::path& glimmet);

// The photo's own EXIF block (IFD0 and the Exif IFD of a TIFF, JPEG, PNG,
// WebP or HEIF file) and its header's dimensions; "source" is "EXIF".
// Error: the system's text when the photo cannot be opened, or the EXIF
// reader's text when it has no EXIF block or a damaged one.
std::expected<Metadata, std::string> raster(const fs::path& photo);

// Width and height stored in the image header, chosen by the name: the
// usual names and the variants of JPEG, PNG, TIFF and PNM (jpg jpeg jfif
// png apng tif tiff pbm pam ppm pgm pnm); 0 x 0 otherwise.
std::pair<std::uint32_t, std::uint32_t> header_dimensions(const fs::path& photo);

// "2024:05:06 14:03:22" -> "2024-05-06T14:03:22"; shorter texts and texts
// that are no date ("    :  :     :  :  ", "0000:00:00 00:00:00") -> "".
std::string capture_time(std::string_view text);
// True for a real date and time in the form YYYY-MM-DDTHH:MM:SS.
bool is_capture_time(std::string_view text);

}  // namespace metadata
