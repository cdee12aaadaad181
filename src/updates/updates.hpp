// Updates: the channel feed, the bounded archive download, the signature and
// archive checks, and the install of a new application bundle. The module's
// face: its parts have their own headers, included here.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "host/app_state.hpp"
#include "updates/archive.hpp"
#include "updates/install.hpp"
#include "updates/semver.hpp"
#include "updates/signature.hpp"
#include "updates/url.hpp"

namespace updates {

namespace fs = std::filesystem;

// ---- configuration ----

// Updating is configured: a public key and an endpoint beginning "https://".
bool configured(const app::ReleaseConfig& config);
// The feed URL of a channel: the endpoint itself for "stable", "beta/latest.json"
// beside it for "beta". Errors "UPDATE_CHANNEL_INVALID", "UPDATE_CONFIGURATION".
std::expected<Url, std::string> feed_endpoint(std::string_view endpoint, std::string_view channel);

// ---- the updater component ----

// What the component is given at start-up.
struct Settings {
  std::string public_key;                 // base64 of a minisign public-key file; empty: none
  std::string current_version;            // offers must be newer than this
  std::string target = "linux-x86_64";    // the feed's platform entry
  std::optional<fs::path> install_folder; // the bundle folder an install replaces
  std::string ca_file;                    // extra TLS trust anchors (empty: the system's)
  fs::path package_query = kPackageQuery;  // a bundle a package holds is not replaced
  // Judges the staged bundle before it replaces the installed one.
  std::function<base::Status(const fs::path& bundle, std::string_view version)> trial =
      [](const fs::path& bundle, std::string_view version) { return trial_bundle(bundle, version); };
};
// From the release configuration, the program's version and its location
// (the installed bundle "<prefix>/lib/kavro-sorvin/", see `installed_bundle`).
Settings default_settings();
void configure(Settings settings);
Settings settings();

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  Url download_url;
  std::string signature;  // base64 of a minisign signature file
};

// The feed file:
//   {"version": "1.2.0", "notes": "...", "platforms": {"linux-x86_64":
//     {"url": "https://...", "signature": "<base64 minisign signature>"}}}
// An offer when its version is newer than `current`.
std::expected<std::optional<Offer>, std::string> parse_feed(std::string_view body, std::string_view current,
                                                            std::string_view target);

class Updater {
 public:
  // Fails when no endpoint is given.
  static std::expected<Updater, std::string> build(std::vector<Url> endpoints, std::chrono::seconds timeout,
                                                   Settings settings);
  // Asks the feed; nothing when no newer version is offered.
  std::expected<std::optional<Offer>, std::string> check() const;
  // Checks `bytes` against the offer's signature with the configured key; the
  // signature's trusted comment must name the offered version.
  base::Status verify(std::string_view bytes, const Offer& offer) const;
  // The installed bundle can be replaced (see `replaceable`); a program run
  // from its build tree has none.
  base::Status replaceable() const;
  // Replaces the installed bundle with the one in the archive `bytes`, once
  // the extracted bundle has passed `trial_bundle` for `version`.
  base::Status install(std::string_view bytes, std::string_view version) const;

 private:
  std::vector<Url> endpoints_;
  std::chrono::seconds timeout_{};
  Settings settings_;
};

// ---- download ----

inline constexpr std::chrono::seconds kDownloadTimeout{180};
inline constexpr std::chrono::seconds kFeedTimeout{15};

// GET without redirects, 180 s, at most `cap` bytes (the application's cap is
// kMaxArchive; tests give a small one). Errors "UPDATE_DOWNLOAD_FAILED",
// "UPDATE_TOO_LARGE".
std::expected<std::string, std::string> bounded_download(const std::string& url, std::size_t cap = kMaxArchive);

// One install at a time (try, never wait).
extern std::binary_semaphore BUSY;

// The work of `update_check`: null, or {"body", "version"}.
std::expected<base::Json, std::string> check(const std::string& channel);
// What this copy can do about updates, for the page (`update_status`):
// {"configured": updating is configured, "installation": "user" (a bundle
// this user can replace), "package" (one the system's package manager
// holds), "system" (one this user cannot write, installed for the whole
// system) or "build" (run from its build tree: no bundle)}.
base::Json status();
// What killed installs of this copy left (see `sweep_leftovers` above),
// removed at start-up.
int sweep_leftovers();
// The work of `update_install`.
base::Status install(const app::AppState& state, const std::string& channel, const std::string& requested);

}  // namespace updates
