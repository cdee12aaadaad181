// The packaged page: a constant table of brotli-compressed files keyed by
// their absolute path ("/index.html", "/assets/index-XXXXXXXX.js"), the
// content-security hashes that go with it, and the lookup the `app` scheme
// answers with. The table itself is generated at build time from ui/dist
// (app/asset_pack.cpp) and compiled into the program.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Asset {
  std::string_view key;          // "/" + path inside the page build
  const unsigned char* data;     // brotli stream
  std::size_t size;              // stored (compressed) bytes
};

// Hashes of the inline scripts and styles of one HTML file.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// A window icon: 8-bit RGBA rows, top to bottom (width * height * 4 bytes).
struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

struct AssetTable {
  std::span<const Asset> entries;
  // "'sha256-<base64>'" for every script file of the build.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
  // The window icons decoded at build time, smallest first; the first is the
  // default window icon (32 x 32).
  std::span<const Icon> icons = {};
};

// The decompressed bytes of `key`, or nothing (absent, or a broken stream).
std::optional<std::string> lookup(const AssetTable& table, std::string_view key);

// What the `app` scheme answers for one request path (percent-encoded, as
// the web view hands it over).
struct Served {
  std::string key;
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // on HTML answers only
};
// Lookup order: drop a trailing "/", percent-decode, empty means
// "index.html"; then the path, path + ".html", path + "/index.html", and
// finally "index.html". Nothing when none of them is packaged.
std::optional<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

// The content type by the key's extension.
std::string content_type(std::string_view key);

// The policy as sent with `key`: the base policy with the packaged script
// hashes and the page's own inline hashes added to "default-src" (scripts
// fall under it, since the policy names no script directive).
std::string policy_for(const AssetTable& table, std::string_view key, std::string_view policy);

// ---- building the table (used by the packer and by tests) ----

// One brotli stream (RFC 7932) of `bytes`.
std::string compress(std::string_view bytes);
// "'sha256-" + standard base64 of the SHA-256 digest + "'".
std::string csp_hash(std::string_view bytes);
// The hashes of the inline <script> and <style> elements of an HTML file.
std::vector<std::string> inline_hashes(std::string_view html);

}  // namespace assets

namespace assets {
// The page compiled into the program (generated from ui/dist at build time;
// only the program links it).
const AssetTable& packaged();
}  // namespace assets
