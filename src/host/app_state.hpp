// The application's shared state: the record made at start-up, the
// compiled-in release configuration and where the preview tool lies.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app {

namespace fs = std::filesystem;

// Concurrency limit of preview generation: a count of generations in
// progress under a mutex, with a condition variable for waiters. Work that
// found every slot taken waits in `waiting`, holding no thread; whoever
// frees a slot runs the next of it (preview::admit).
struct Limiter {
  std::mutex mutex;
  std::condition_variable cv;
  size_t count = 0;
  std::deque<std::function<void()>> waiting;
};

// preview::kCacheLimit, for those who cannot include the previews.
inline constexpr std::uint64_t kDefaultCacheLimit = std::uint64_t{1} << 30;

// The one record of shared state, made by the setup hook. Paths never
// change after start-up; only the limiter is mutable.
struct AppState {
  fs::path catalog;          // catalog.sqlite in the data folder
  fs::path cache;            // the application cache folder
  fs::path preview_tool;     // native/glimmet; tessary lies beside it
  fs::path diagnostics_log;  // diagnostics.log in the data folder
  // How much the previews in `cache` may take: preview::kCacheLimit, or far
  // less when they are kept in memory (a session's runtime folder).
  std::uint64_t cache_limit = kDefaultCacheLimit;
  Limiter preview_limiter;
};

// The embedded release configuration.
struct ReleaseConfig {
  std::string updaterPublicKey;
  std::string updaterEndpoint;
  std::string updaterCaFile;  // extra TLS trust anchors: only a test's configuration names one
};
// The compiled-in text (made from the build settings), and its reader
// (error: the JSON reader's text).
std::string release_config_text();
std::expected<ReleaseConfig, std::string> parse_release_config(const std::string& text);
// Replaces the compiled-in text for the rest of the process. Only test
// drivers call it; the program never does.
void set_release_config_text(std::string text);

// Where the preview tool is looked up: "native/glimmet" in the resources
// folder; when neither it nor "tessary.exe" beside it exists and a
// development folder is given, "native/glimmet" under that folder.
fs::path resolve_preview_tool(const fs::path& resources, const std::optional<fs::path>& dev_folder);
// The development folder of this build (only in development builds).
std::optional<fs::path> development_folder();

}  // namespace app
