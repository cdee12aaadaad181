// URLs (the WHATWG URL rules, for the schemes an update needs).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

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

}  // namespace updates
