// Updates: the channel feed, the bounded archive download, the signature and
// archive checks, and the install of a new application bundle.
#pragma once
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_state.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace updates {

namespace fs = std::filesystem;

// ---- URLs (the WHATWG URL rules, for the schemes an update needs) ----
//
// Special schemes (http, https, ws, wss, ftp) are parsed in full; file URLs
// and other schemes only in their plain forms. Host names must be ASCII
// (internationalised names are refused rather than mapped).
struct Url {
  std::string scheme;                  // lower case, without ":"
  std::string username, password;      // percent-encoded; empty when absent
  std::optional<std::string> host;     // serialised host; none for "mailto:x"
  std::optional<std::uint16_t> port;   // none when absent or the scheme's default
  std::vector<std::string> path;       // segments of a hierarchical path
  std::optional<std::string> opaque;   // the path of "mailto:x" style URLs
  std::optional<std::string> query;    // without "?"; "" for a bare "?"
  std::optional<std::string> fragment; // without "#"; "" for a bare "#"

  bool special() const;
  std::string pathname() const;
  std::string href() const;
};
// Parses `input`, relative to `base` when given. Error: a short reason.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);
// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// Same scheme, host and port (a missing port counts as the default).
// URLs of other than the special network schemes have no comparable origin.
bool same_origin(const Url& a, const Url& b);

// ---- versions ----

// Dotted unsigned 32-bit numbers; error "UPDATE_OS_INVALID".
std::expected<std::vector<std::uint32_t>, std::string> version(std::string_view text);
// Whether `a` is not newer than `b`, both cut or filled to three numbers.
bool not_newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// Semantic versions of offers ("1.2.0", "1.1.0-beta.3"); build metadata is ignored.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare(const SemVer& a, const SemVer& b);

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
};
// From the release configuration, the program's version and its location
// (".../KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin").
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
  // Checks `bytes` against the offer's signature with the configured key.
  base::Status verify(std::string_view bytes, const Offer& offer) const;
  // Replaces the installed bundle with the one in the archive `bytes`.
  base::Status install(std::string_view bytes) const;

 private:
  std::vector<Url> endpoints_;
  std::chrono::seconds timeout_{};
  Settings settings_;
};

// ---- minisign signatures (Ed25519 over the BLAKE2b-512 of the message) ----

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// `text` is the base64 of a public-key file ("untrusted comment: ...", key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// `signature` is the base64 of a signature file (untrusted comment, signature,
// trusted comment, global signature). The key id must match, the signature
// must be the prehashed form, and the trusted comment must be signed too.
base::Status verify_signature(std::string_view message, std::string_view signature, const PublicKey& key);

// ---- download ----

inline constexpr std::size_t kMaxArchive = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxInfoPlist = 262'144;    // 256 KiB
inline constexpr std::size_t kMaxMember = 67'108'864;    // 64 MiB
inline constexpr std::chrono::seconds kDownloadTimeout{180};
inline constexpr std::chrono::seconds kFeedTimeout{15};

// GET without redirects, 180 s, at most kMaxArchive bytes. Errors
// "UPDATE_DOWNLOAD_FAILED", "UPDATE_TOO_LARGE".
std::expected<std::string, std::string> bounded_download(const std::string& url);

// ---- archive checks ----

// Where the bundle's members lie and how the running system is judged.
struct BundleProfile {
  const char* name;
  const char* info_member;
  const char* executable_member;
  bool (*executable_test)(std::string_view bytes);
  // The running system's version text; error "UPDATE_OS_INVALID".
  std::expected<std::string, std::string> (*system_version)();
};
extern const BundleProfile MACOS_PROFILE;  // Mach-O x86-64, "sw_vers"
extern const BundleProfile LINUX_PROFILE;  // ELF x86-64, the C library version (shipped)

// The first 8 bytes are a thin x86-64 Mach-O header.
bool native_macho_architecture(std::string_view bytes);
// An ELF header of a 64-bit little-endian x86-64 object.
bool native_elf_architecture(std::string_view bytes);

// One member of a tar archive (any compression tar reads), by "/usr/bin/tar".
// Errors "UPDATE_ARCHIVE_INVALID", "UPDATE_ARCHIVE_TOO_LARGE".
std::expected<std::string, std::string> member(const fs::path& archive, const std::string& member_path);
// An XML property list as JSON (dictionaries, arrays, strings, numbers and
// booleans; dates and data have no JSON form and fail).
std::expected<base::Json, std::string> plist_json(std::string_view xml);
base::Status validate_profile_info(const base::Json& profile, const std::string& requested,
                                   const std::string& running, bool executable_ok);
base::Status validate_archive(std::string_view bytes, const std::string& requested,
                              const BundleProfile& profile = LINUX_PROFILE);

// ---- install ----

inline constexpr const char* kBundleName = "KAVRO Sorvin.app";

// Extracts the bundle folder of a tar archive into `bundle` (a new folder):
// only members below kBundleName; refuses absolute paths, "..", links that
// lead out of the bundle, extraction through a link, hard links and special
// files. Every file and folder is flushed.
base::Status extract_bundle(std::string_view archive, const fs::path& bundle);
// Extracts into a staging folder beside `install_folder`, then swaps the two
// in one exchange and removes the old tree.
base::Status install_bundle(std::string_view archive, const fs::path& install_folder);

// One install at a time (try, never wait).
extern std::binary_semaphore BUSY;

// The work of `update_check`: null, or {"body", "version"}.
std::expected<base::Json, std::string> check(const std::string& channel);
// The work of `update_install`.
base::Status install(const app::AppState& state, const std::string& channel, const std::string& requested);

}  // namespace updates
