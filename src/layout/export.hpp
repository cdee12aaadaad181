// Layout working copies: colour-managed JPEG copies of raw photos for album
// layout. The review of a Pagora plan against a print size, the working-copy
// step (render or reuse one copy with its source record), the export loop,
// and the lock and cancel flag that let one export run at a time.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "handoff/workflow.hpp"

namespace layout_export {

namespace fs = std::filesystem;

// Held by a running layout export.
extern base::PoisonMutex LOCK;
// The user's stop: a running export finishes the photo in progress (a
// result like any other) and handles no further one. Cleared by an export
// when it starts.
extern std::atomic<bool> STOP;
// Abandons a running export at its next check, the photo in progress
// included (the application quits). Cleared by an export when it starts.
extern std::atomic<bool> CANCEL;

// Abandons a running export (CANCEL stays set), then returns once none
// runs: takes LOCK (broken or not) and releases it at once.
void wait_idle();

// ---- constants ----

inline constexpr const char* kProfileName = "sRGB IEC61966-2.1";
inline constexpr const char* kRecipe = "kavro-libraw-full-ahd-camera-wb-srgb-jpeg98-v1";
inline constexpr std::uint8_t kQuality = 98;
inline constexpr std::uint32_t kDpi = 300;
inline constexpr const char* kOutputFolder = "KAVRO Working JPEGs";
inline constexpr const char* kRecordExtension = "kavro-source.json";
// The system's sRGB profile (Debian's colord-data).
inline constexpr const char* kSystemProfile = "/usr/share/color/icc/colord/sRGB.icc";
inline constexpr std::chrono::seconds kIdentifyTimeout{30};
inline constexpr std::chrono::seconds kRenderTimeout{180};

// ---- records ----

struct Options {
  std::string destination;
  double widthCm = 0;
  double heightCm = 0;
  std::uint32_t dpi = 0;
  bool operator==(const Options&) const = default;
};

struct Row {
  std::string source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t requiredWidth = 0;
  std::uint32_t requiredHeight = 0;
  double effectiveDpi = 0;
  bool enough = false;
  bool raw = false;
  bool operator==(const Row&) const = default;
};

struct Review {
  std::string id;
  std::string workflowId;
  Options options;
  std::uint64_t count = 0;
  std::vector<Row> rows;
  std::uint64_t requiredBytes = 0;
  std::uint64_t freeBytes = 0;
  std::string profile = kProfileName;
  std::uint8_t quality = kQuality;
  std::string recipe = kRecipe;
  bool operator==(const Review&) const = default;
};

struct Copy {
  std::string source;
  std::string sourceSha256;
  std::string jpeg;
  std::string jpegSha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string profile;
  std::string recipe;
  bool reused = false;
  bool operator==(const Copy&) const = default;
};

struct Report {
  std::string id;
  std::uint64_t count = 0;
  bool cancelled = false;
  std::vector<Copy> copies;
  std::vector<std::string> references;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool operator==(const Report&) const = default;
};

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string file;
  std::string phase;
  bool operator==(const Progress&) const = default;
};

// Wire forms, keys in declared order.
base::OJson to_json(const Options& o);
base::OJson to_json(const Row& r);
base::OJson to_json(const Review& r);
base::OJson to_json(const Copy& c);
base::OJson to_json(const Report& r);
base::OJson to_json(const Progress& p);

// The page's options: all four keys required; widthCm/heightCm any number,
// dpi a non-negative integer within 32 bits. Errors are the reader's texts.
std::expected<Options, std::string> read_options(const base::Json& j);

// The source record's text: two-space indentation, ": " after every key,
// no line feed after the closing brace.
std::string record_text(const Copy& c);
// Reads a source record: the nine keys required, none twice, others ignored.
std::expected<Copy, std::string> read_record(std::string_view text);

// ---- review ----

struct Resolution {
  double effectiveDpi = 0;
  std::uint32_t requiredWidth = 0;
  std::uint32_t requiredHeight = 0;
  bool enough = false;
  bool operator==(const Resolution&) const = default;
};

// The photo measured against the print size ("LAYOUT_INVALID_PRINT_SIZE").
std::expected<Resolution, std::string> resolution(std::uint32_t width, std::uint32_t height, const Options& o);
// An absolute folder, itself not a symbolic link, made canonical
// ("LAYOUT_DESTINATION_REQUIRED", or the system's text).
std::expected<fs::path, std::string> destination(const fs::path& path);
// f_bavail * f_frsize of the volume of `path`, saturating.
std::expected<std::uint64_t, std::string> free_bytes(const fs::path& path);
// Width and height from the header of a JPEG, PNG, WebP or AVIF file
// (format by content, the extension as fall-back); pixels are not decoded.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_size(const fs::path& path);

// Measures every photo of a Pagora plan (raw photos through `tool` in mode
// "identify") and estimates the space an export needs.
std::expected<Review, std::string> review(const workflow::Plan& plan, const Options& options, const fs::path& tool);

// ---- working copies ----

// Turns an error into its display text.
std::string err(int os_errno);
std::string err(const std::exception& json_or_decoder_error);

// The working copy's size after checking its embedded ICC profile equals
// `profile` ("LAYOUT_NOT_JPEG", "LAYOUT_ICC_VERIFICATION_FAILED").
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> verify_jpeg(const fs::path& path,
                                                                               std::string_view profile);
// SHA-256 of a file in 1 MiB reads, 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> digest(const fs::path& path);
// The system sRGB profile, checked ("LAYOUT_SRGB_PROFILE_UNAVAILABLE").
std::expected<std::string, std::string> profile();
std::expected<std::string, std::string> profile(const fs::path& file);
// The path itself (not followed) is a regular file
// ("LAYOUT_REGULAR_SOURCE_REQUIRED").
base::Status regular(const fs::path& path);
// Writes a source record: exclusive create, no link followed, mode 0600,
// flushed.
base::Status private_json(const fs::path& path, const Copy& c);
// The mode a new file in the user's folders normally gets: 0666 less the
// process's umask (read without changing it; 022 when unreadable).
mode_t shared_file_mode();
// Gives a regular file (the path itself, not followed) that mode: working
// copies and their source records are meant for other applications.
base::Status share_file(const fs::path& path);

// Names of one working copy: the cache key of (source, digest, recipe), the
// cleaned stem, and the two paths inside `output`.
std::string cache_key(std::string_view source, std::string_view source_sha256, std::string_view recipe);
std::string clean_stem(const fs::path& source);
struct Names {
  fs::path jpeg;
  fs::path record;
};
Names names(const fs::path& output, const fs::path& source, std::string_view source_sha256);

// One photo of an export: proves it unchanged, then passes a non-raw photo
// through or renders / reuses the raw photo's working copy. Appends to the
// report's copies, references and warnings.
base::Status working_copy(const Row& row, const workflow::Plan& plan, std::size_t position, const fs::path& output,
                          std::string_view profile_bytes, const fs::path& tool, const Review& review,
                          bool allow_low, Report& report);

// ---- export ----

using ProgressSink = std::function<void(const Progress&)>;

// Runs a reviewed export; one at a time in the process.
std::expected<Report, std::string> execute(const workflow::Plan& plan, const Review& review, const fs::path& tool,
                                           bool confirmed, bool allow_low, const ProgressSink& progress);

}  // namespace layout_export
