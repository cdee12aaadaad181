// The read-only folder benchmark: fingerprints every photo of a folder and
// its XMP sidecars, makes a cold thumbnail of each and a larger preview of
// the first 200 in a private temporary cache, samples this process's
// resident memory, fingerprints everything again and reports.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/app_state.hpp"
#include "base/json.hpp"
#include "host/host.hpp"

namespace benchmark {

namespace fs = std::filesystem;

// A run is in progress (a second one is refused), and the running one is
// asked to stop. Both false at start-up.
extern std::atomic<bool> RUNNING;
extern std::atomic<bool> CANCEL;

inline constexpr std::uint64_t kMaxLimit = 10000;
inline constexpr std::uint32_t kThumbnailSize = 400;
inline constexpr std::uint32_t kPreviewSize = 1800;
inline constexpr std::size_t kMaxPreviews = 200;
inline constexpr std::size_t kRssEvery = 25;
inline constexpr std::size_t kTrimEvery = 100;
inline constexpr std::uint64_t kTrimLimit = 268435456;  // 256 MiB
inline constexpr const char* kVersion = "1.1.0";
inline constexpr const char* kProgressEvent = "benchmark-progress";
inline constexpr const char* kMethod =
    "Serial native previews, isolated cold application cache; OS disk cache may be warm. RSS sampled after "
    "operations for this process only, not helper/system peak. No UI rendering/keyboard latency claim. Sources "
    "and XMP are read-only; SHA256 before/after. At most 200 distinct preview entries; duplicate content "
    "reported. Folder is not recursive.";

// Lower-cased file stem -> XMP files of the folder with that stem, in
// listing order.
using SidecarMap = std::unordered_map<std::string, std::vector<fs::path>>;
// (file, SHA-256 hex): the photo first, then its sidecars.
using Fingerprints = std::vector<std::pair<fs::path, std::string>>;

// The whole run; the report has its keys in ascending byte order. Errors:
// "BENCHMARK_LIMIT", "BENCHMARK_BUSY", "INVALID_PATH", the listing's text or
// an operating-system error's text. Blocks for the whole run.
std::expected<base::Json, std::string> run(const std::string& folder, std::uint64_t limit, const fs::path& cache_root,
                                           const fs::path& tool, host::Host& host);

// Value at index ceil(p * (n - 1)) of the values sorted ascending (IEEE
// total order); none for an empty list. Sorts `values` in place.
std::optional<double> percentile(std::vector<double>& values, double p);

// Resident memory of this process in bytes, read from "/bin/ps"; none when
// it cannot be started or its answer is not a number.
std::optional<std::uint64_t> rss();

// SHA-256 of a regular file. Opened without blocking, so a named pipe or a
// device in the folder fails at once instead of stalling the run.
std::expected<std::string, std::string> hash(const fs::path& path);

// The XMP files directly inside `folder` (extension "xmp" in any case).
std::expected<SidecarMap, std::string> sidecars(const fs::path& folder);

// The photo's fingerprint and those of its sidecars; the error of the first
// file that cannot be fingerprinted.
std::expected<Fingerprints, std::string> fingerprints_with(const fs::path& photo, const SidecarMap& sidecars);

// The command's work: the run, then the report written to
// "benchmarks/benchmark-{uuid}.json" beside the catalogue. Reply
// {"report": file, "result": report}.
std::expected<base::Json, std::string> run_and_save(app::AppState& state, host::Host& host, const std::string& folder,
                                                    std::uint64_t limit);

}  // namespace benchmark
