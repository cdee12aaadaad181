#include "updates/updates.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <expat.h>
#include <fcntl.h>
#include <future>
#include <gnu/libc-version.h>
#include <linux/openat2.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>

#include "base/pool.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "host/host.hpp"
#include "library/store.hpp"
#include "transfer/flags.hpp"
#include "sync/xmp.hpp"

namespace updates {

using base::Json;

// =====================================================================
// URLs
// =====================================================================

namespace {

bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(unsigned char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

void encode_into(std::string& out, std::string_view s, Set set) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}
std::string encode(std::string_view s, Set set) {
  std::string out;
  encode_into(out, s, set);
  return out;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- hosts ----

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) d = hex_value(c);
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n > (1ull << 40)) n = 1ull << 40;  // far beyond any valid part; keeps it from wrapping
  }
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return ascii_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t limit = 1;
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (size_t k = 0; k < 3 - i; ++k) factor *= 256;
    address += numbers[i] * factor;
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::expected<std::string, std::string> ipv6(std::string_view in) {
  const auto bad = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<size_t>(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (at(p) == -1 || !ascii_digit(static_cast<unsigned char>(at(p)))) return bad();
        while (at(p) != -1 && ascii_digit(static_cast<unsigned char>(at(p)))) {
          int digit = at(p) - '0';
          if (part == -1) part = digit;
          else if (part == 0) return bad();
          else part = part * 10 + digit;
          if (part > 255) return bad();
          ++p;
        }
        address[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", address[static_cast<size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return "[" + out + "]";
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    return ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) {
    for (unsigned char c : in)
      if (forbidden_host(c)) return std::unexpected(std::string("invalid host"));
    return encode(in, Set::C0);
  }
  std::string host = base::percent_decode(in);
  for (unsigned char c : host)
    if (c >= 0x80) return std::unexpected(std::string("international host names are not supported"));
  host = lower(host);
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : host)
    if (forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f) return std::unexpected(std::string("invalid host"));
  if (ends_in_number(host)) return ipv4(host);
  return host;
}

// ---- the parser ----

void shorten(Url& url) {
  if (!url.path.empty()) url.path.pop_back();
}

// The path state: `p` begins after the separator that started the path.
void parse_path(Url& url, std::string_view p) {
  const bool special = url.special();
  std::string buffer;
  for (size_t i = 0;; ++i) {
    bool end = i == p.size();
    char c = end ? '\0' : p[i];
    bool sep = !end && (c == '/' || (special && c == '\\'));
    if (end || sep) {
      if (double_dot(buffer)) {
        shorten(url);
        if (!sep) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!sep) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (end) return;
    } else {
      encode_into(buffer, std::string_view(&p[i], 1), Set::Path);
    }
  }
}

// Splits `rest` into its path part and sets query and fragment.
std::string_view take_query_fragment(Url& url, std::string_view rest) {
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  } else {
    url.fragment.reset();
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), url.special() ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, q);
  } else {
    url.query.reset();
  }
  return rest;
}

bool separator(const Url& url, char c) { return c == '/' || (url.special() && c == '\\'); }

// `rest` begins with the authority (slashes already skipped).
std::expected<Url, std::string> parse_authority(Url url, std::string_view rest) {
  const bool special = url.special();
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' && !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  rest = rest.substr(end);

  url.username.clear();
  url.password.clear();
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
    if (authority.empty()) return std::unexpected(std::string("missing host"));
  }
  // The port begins at the first ":" outside brackets.
  size_t colon = std::string_view::npos;
  bool bracket = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    else if (authority[i] == ']') bracket = false;
    else if (authority[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  url.port.reset();
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (host_text.empty()) return std::unexpected(std::string("missing host"));
    std::uint32_t value = 0;
    for (unsigned char c : port) {
      if (!ascii_digit(c)) return std::unexpected(std::string("invalid port"));
      value = value * 10 + (c - '0');
      if (value > 65535) return std::unexpected(std::string("invalid port"));
    }
    if (!port.empty() && default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)))
      url.port = static_cast<std::uint16_t>(value);
  }
  if (host_text.empty()) {
    if (special) return std::unexpected(std::string("missing host"));
    if (at != std::string_view::npos) return std::unexpected(std::string("missing host"));
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
  }
  url.path.clear();
  url.opaque.reset();
  rest = take_query_fragment(url, rest);
  if (!rest.empty()) parse_path(url, rest.substr(1));
  else if (special) url.path.emplace_back();
  return url;
}

std::expected<Url, std::string> parse_file(Url url, std::string_view rest) {
  if (rest.size() >= 2 && separator(url, rest[0]) && separator(url, rest[1])) {
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view host = rest.substr(0, end);
    rest = rest.substr(end);
    if (host.empty()) {
      url.host = "";
    } else {
      auto h = parse_host(host, true);
      if (!h) return std::unexpected(h.error());
      url.host = *h == "localhost" ? "" : *h;
    }
  } else {
    url.host = "";
  }
  rest = take_query_fragment(url, rest);
  if (!rest.empty() && separator(url, rest[0])) rest.remove_prefix(1);
  parse_path(url, rest);
  return url;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque) return *opaque;
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool same_origin(const Url& a, const Url& b) {
  if (!default_port(a.scheme) || !a.host || !b.host) return false;  // opaque origins
  auto port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
  return a.scheme == b.scheme && *a.host == *b.host && port(a) == port(b);
}

std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text = base::lossy_utf8(raw);
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string_view s = text;

  Url url;
  size_t colon = std::string_view::npos;
  if (!s.empty() && ascii_alpha(static_cast<unsigned char>(s[0]))) {
    size_t i = 1;
    while (i < s.size() && (ascii_alpha(static_cast<unsigned char>(s[i])) || ascii_digit(static_cast<unsigned char>(s[i])) ||
                            s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') colon = i;
  }

  if (colon != std::string_view::npos) {
    url.scheme = lower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    if (url.scheme == "file") return parse_file(url, rest);
    if (url.special()) {
      bool slashes = rest.size() >= 2 && separator(url, rest[0]) && separator(url, rest[1]);
      if (base && base->scheme == url.scheme && !slashes) {
        s = rest;  // "https:path" against an https base: relative
      } else {
        while (!rest.empty() && separator(url, rest[0])) rest.remove_prefix(1);
        return parse_authority(url, rest);
      }
    } else {
      if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') return parse_authority(url, rest.substr(2));
      rest = take_query_fragment(url, rest);
      if (!rest.empty() && rest[0] == '/') {
        parse_path(url, rest.substr(1));
      } else {
        url.opaque = encode(rest, Set::C0);
      }
      return url;
    }
  } else {
    if (!base) return std::unexpected(std::string("relative URL without a base"));
    if (base->opaque) {
      if (s.empty() || s[0] != '#') return std::unexpected(std::string("relative URL against an opaque base"));
      url = *base;
      take_query_fragment(url, s);
      url.query = base->query;
      return url;
    }
    if (base->scheme == "file") return std::unexpected(std::string("relative file URLs are not supported"));
  }

  // Relative to `base` (same scheme).
  url = *base;
  url.fragment.reset();
  if (s.empty()) return url;
  if (separator(url, s[0])) {
    if (s.size() >= 2 && separator(url, s[1])) {
      std::string_view rest = s.substr(2);
      if (url.special())
        while (!rest.empty() && separator(url, rest[0])) rest.remove_prefix(1);
      return parse_authority(url, rest);
    }
    url.path.clear();
    std::string_view rest = take_query_fragment(url, s);
    parse_path(url, rest.substr(1));
    return url;
  }
  if (s[0] == '?') {
    take_query_fragment(url, s);
    return url;
  }
  if (s[0] == '#') {
    url.fragment = encode(s.substr(1), Set::Fragment);
    return url;
  }
  shorten(url);
  std::string_view rest = take_query_fragment(url, s);
  parse_path(url, rest);
  return url;
}

// =====================================================================
// Versions
// =====================================================================

std::expected<std::vector<std::uint32_t>, std::string> version(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("UPDATE_OS_INVALID")); };
  std::vector<std::uint32_t> out;
  for (auto piece : split(text, '.')) {
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return invalid();
    std::uint64_t n = 0;
    for (unsigned char c : piece) {
      if (!ascii_digit(c)) return invalid();
      n = n * 10 + (c - '0');
      if (n > 0xffffffffull) return invalid();
    }
    out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

bool not_newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (size_t i = 0; i < 3; ++i) {
    std::uint32_t x = i < a.size() ? a[i] : 0;
    std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return true;
}

namespace {
bool numeric_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return ascii_digit(c); });
}
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return ascii_alpha(c) || ascii_digit(c) || c == '-';
  });
}
std::optional<std::uint64_t> semver_number(std::string_view s) {
  if (!numeric_identifier(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}
}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (numeric_identifier(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = semver_number(core[0]), b = semver_number(core[1]), c = semver_number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool nx = numeric_identifier(x), ny = numeric_identifier(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
    else if (nx) c = std::strong_ordering::less;
    else if (ny) c = std::strong_ordering::greater;
    else c = x <=> y;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

// =====================================================================
// Configuration
// =====================================================================

bool configured(const app::ReleaseConfig& config) {
  return !config.updaterPublicKey.empty() && config.updaterEndpoint.size() >= 8 &&
         config.updaterEndpoint.compare(0, 8, "https://") == 0;
}

std::expected<Url, std::string> feed_endpoint(std::string_view endpoint, std::string_view channel) {
  const auto configuration = [] { return std::unexpected(std::string("UPDATE_CONFIGURATION")); };
  if (channel != "stable" && channel != "beta") return std::unexpected(std::string("UPDATE_CHANNEL_INVALID"));
  auto url = parse_url(endpoint);
  if (!url || url->scheme != "https") return configuration();
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return configuration();
  if (channel == "stable") return *url;
  auto beta = parse_url("beta/latest.json", &*url);
  if (!beta) return configuration();
  return *beta;
}

// =====================================================================
// The updater component
// =====================================================================

namespace {
std::mutex settings_mutex;
std::optional<Settings> configured_settings;

std::once_flag curl_once;
void init_curl() { std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); }); }

struct Fetched {
  long status = 0;
  std::string body;
};
enum class FetchError { Failed, TooLarge };

struct FetchState {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  bool checked = false;
  bool refused = false;    // status or declared length refused before the body
  bool too_large = false;  // the body went past the cap
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  size_t n = size * count;
  if (!st->checked) {
    st->checked = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(st->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status < 200 || status > 299 || (length >= 0 && static_cast<std::uint64_t>(length) > st->cap)) {
      st->refused = true;
      return 0;
    }
  }
  size_t room = st->cap + 1 - st->body.size();
  st->body.append(data, std::min(n, room));
  if (st->body.size() > st->cap) {
    st->too_large = true;
    return 0;
  }
  return n;
}

// GET without redirects; a status outside 200-299 or a declared length over
// `cap` stops before the body; the body is read to at most cap + 1 bytes.
std::expected<Fetched, FetchError> fetch(const std::string& url, std::chrono::seconds timeout, std::size_t cap,
                                         const std::string& ca_file) {
  init_curl();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(FetchError::Failed);
  FetchState st;
  st.handle = h;
  st.cap = cap;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "KAVRO Sorvin");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(h);
  if (st.too_large) return std::unexpected(FetchError::TooLarge);
  if (rc != CURLE_OK || st.refused) return std::unexpected(FetchError::Failed);
  if (status < 200 || status > 299 || (length >= 0 && static_cast<std::uint64_t>(length) > cap))
    return std::unexpected(FetchError::Failed);
  return Fetched{status, std::move(st.body)};
}

constexpr std::size_t kMaxFeed = 1 << 20;

std::optional<fs::path> bundle_of(const fs::path& program) {
  // ".../KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin"
  fs::path macos = program.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (program.filename() == "kavro-sorvin" && macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.filename() == kBundleName)
    return bundle;
  return std::nullopt;
}
}  // namespace

Settings default_settings() {
  Settings s;
  if (auto config = app::parse_release_config(app::release_config_text())) s.public_key = config->updaterPublicKey;
  s.current_version = KAVRO_VERSION;
  s.install_folder = bundle_of(host::installed_program());
  return s;
}

void configure(Settings s) {
  std::lock_guard lock(settings_mutex);
  configured_settings = std::move(s);
}

Settings settings() {
  {
    std::lock_guard lock(settings_mutex);
    if (configured_settings) return *configured_settings;
  }
  return default_settings();
}

std::expected<std::optional<Offer>, std::string> parse_feed(std::string_view body, std::string_view current,
                                                            std::string_view target) {
  Json feed;
  try {
    feed = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("feed is not JSON: ") + e.what());
  }
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return std::unexpected(std::string("feed without a version"));
  std::string offered = feed["version"].get<std::string>();
  auto remote = parse_semver(offered);
  if (!remote) return std::unexpected("feed version is not a semantic version: " + offered);
  auto running = parse_semver(current);
  if (!running) return std::unexpected("running version is not a semantic version: " + std::string(current));
  if (compare(*remote, *running) != std::strong_ordering::greater) return std::optional<Offer>();

  Offer offer;
  offer.version = offered;
  if (feed.contains("notes") && !feed["notes"].is_null()) {
    if (!feed["notes"].is_string()) return std::unexpected(std::string("feed notes are not text"));
    offer.notes = feed["notes"].get<std::string>();
  }
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::unexpected(std::string("feed without platforms"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("feed has no entry for " + std::string(target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(std::string("feed entry without url or signature"));
  auto parsed = parse_url(url->get<std::string>());
  if (!parsed) return std::unexpected("feed download URL: " + parsed.error());
  offer.download_url = *parsed;
  offer.signature = signature->get<std::string>();
  return std::optional<Offer>(std::move(offer));
}

std::expected<Updater, std::string> Updater::build(std::vector<Url> endpoints, std::chrono::seconds timeout,
                                                   Settings s) {
  if (endpoints.empty()) return std::unexpected(std::string("no update endpoint"));
  if (timeout.count() <= 0) return std::unexpected(std::string("no request time-out"));
  Updater u;
  u.endpoints_ = std::move(endpoints);
  u.timeout_ = timeout;
  u.settings_ = std::move(s);
  return u;
}

std::expected<std::optional<Offer>, std::string> Updater::check() const {
  std::string last = "no update endpoint";
  for (const auto& endpoint : endpoints_) {
    auto got = fetch(endpoint.href(), timeout_, kMaxFeed, settings_.ca_file);
    if (!got) {
      last = got.error() == FetchError::TooLarge ? "feed too large" : "feed request failed: " + endpoint.href();
      continue;
    }
    if (got->status == 204) return std::optional<Offer>();  // nothing new
    return parse_feed(got->body, settings_.current_version, settings_.target);
  }
  return std::unexpected(last);
}

base::Status Updater::verify(std::string_view bytes, const Offer& offer) const {
  if (settings_.public_key.empty()) return std::unexpected(std::string("no update-signature public key"));
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  return verify_signature(bytes, offer.signature, *key);
}

base::Status Updater::install(std::string_view bytes) const {
  if (!settings_.install_folder) return std::unexpected(std::string("no installation folder"));
  return install_bundle(bytes, *settings_.install_folder);
}

// =====================================================================
// minisign
// =====================================================================

namespace {
std::once_flag sodium_once;
bool sodium_ready() {
  static bool ok = false;
  std::call_once(sodium_once, [] { ok = sodium_init() >= 0; });
  return ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}
}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return std::unexpected(std::string("public key is not base64"));
  auto l = lines(*file);
  if (l.size() != 2 || l[0].rfind("untrusted comment:", 0) != 0)
    return std::unexpected(std::string("public key is not a minisign key file"));
  auto raw = base64_decode(l[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Status verify_signature(std::string_view message, std::string_view signature, const PublicKey& key) {
  const auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  if (!sodium_ready()) return fail("signature library unavailable");
  auto file = base64_decode(signature);
  if (!file) return fail("signature is not base64");
  auto l = lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (l.size() != 4 || l[0].rfind("untrusted comment:", 0) != 0 || l[2].rfind(kTrusted, 0) != 0)
    return fail("signature is not a minisign signature file");
  auto sig = base64_decode(l[1]);
  auto global = base64_decode(l[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return fail("malformed signature");
  if (sig->compare(0, 2, "ED") != 0) return fail("signature is not of the prehashed kind");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("signature made with another key");

  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  const auto* detached = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  if (crypto_sign_verify_detached(detached, hash, sizeof hash, key.key.data()) != 0) return fail("signature does not match");

  std::string trusted = l[2].substr(kTrusted.size());
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("trusted comment signature does not match");
  return {};
}

// =====================================================================
// Download
// =====================================================================

std::expected<std::string, std::string> bounded_download(const std::string& url) {
  auto got = fetch(url, kDownloadTimeout, kMaxArchive, settings().ca_file);
  if (!got) return std::unexpected(std::string(got.error() == FetchError::TooLarge ? "UPDATE_TOO_LARGE" : "UPDATE_DOWNLOAD_FAILED"));
  return std::move(got->body);
}

// =====================================================================
// Archive checks
// =====================================================================

namespace {

// Runs `argv` (no shell) with standard error discarded; a child found to
// have written more than `cap` bytes is stopped (it and whatever it started).
base::RunResult capture(const std::vector<std::string>& argv, std::size_t cap) {
  base::RunLimits limits;
  limits.err = base::Stream::Discard;
  limits.out_keep = cap + 1;
  limits.out_stop = cap;
  return base::run(argv, limits);
}

std::expected<std::string, std::string> libc_version() { return std::string(gnu_get_libc_version()); }

std::expected<std::string, std::string> sw_vers_version() {
  auto child = capture({"/usr/bin/sw_vers", "-productVersion"}, 65536);
  if (child.error != 0) return std::unexpected(std::string("UPDATE_OS_INVALID"));
  std::string text = base::lossy_utf8(child.out);
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::string();
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

const BundleProfile MACOS_PROFILE{"macos", "KAVRO Sorvin.app/Contents/Info.plist",
                                  "KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin", native_macho_architecture,
                                  sw_vers_version};
const BundleProfile LINUX_PROFILE{"linux", "KAVRO Sorvin.app/Contents/Info.plist",
                                  "KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin", native_elf_architecture, libc_version};

bool native_macho_architecture(std::string_view b) {
  static constexpr unsigned char magic[8] = {0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01};
  return b.size() >= 8 && std::memcmp(b.data(), magic, 8) == 0;
}

bool native_elf_architecture(std::string_view b) {
  // "\x7fELF", 64-bit, little-endian, version 1; e_machine (offset 18) = x86-64 (62).
  static constexpr unsigned char ident[7] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  return b.size() >= 20 && std::memcmp(b.data(), ident, 7) == 0 && static_cast<unsigned char>(b[18]) == 62 &&
         static_cast<unsigned char>(b[19]) == 0;
}

std::expected<std::string, std::string> member(const fs::path& archive, const std::string& member_path) {
  const std::size_t cap = member_path.ends_with("Info.plist") ? kMaxInfoPlist : kMaxMember;
  auto child = capture({"/usr/bin/tar", "-xOf", archive.native(), member_path}, cap);
  if (child.error != 0) return std::unexpected(std::string("UPDATE_ARCHIVE_INVALID"));
  // Stopped: tar and a decompressor it may have started.
  if (child.over_limit || child.out_total > cap) return std::unexpected(std::string("UPDATE_ARCHIVE_TOO_LARGE"));
  if (child.exit_code != 0) return std::unexpected(std::string("UPDATE_ARCHIVE_INVALID"));
  return std::move(child.out);
}

// ---- XML property lists ----

namespace {

struct PlistReader {
  struct Frame {
    enum Kind { Root, Dict, Array } kind;
    Json value;
    std::optional<std::string> key;
  };
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::optional<Json> root;
  std::string leaf;  // element whose text is being collected
  std::string text;
  std::string error;
  bool seen_plist = false;

  void stop(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void add(Json value) {
    if (stack.empty()) return stop("value outside <plist>");
    Frame& top = stack.back();
    switch (top.kind) {
      case Frame::Root:
        if (root) return stop("more than one top-level value");
        root = std::move(value);
        break;
      case Frame::Dict:
        if (!top.key) return stop("dictionary value without a key");
        top.value[*top.key] = std::move(value);
        top.key.reset();
        break;
      case Frame::Array: top.value.push_back(std::move(value)); break;
    }
  }

  static bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.substr(0, 1))) s.remove_prefix(1);
    while (!s.empty() && blank(s.substr(s.size() - 1))) s.remove_suffix(1);
    return s;
  }

  void start_element(const std::string& name) {
    if (!leaf.empty()) return stop("element inside <" + leaf + ">");
    if (name == "plist") {
      if (seen_plist || !stack.empty()) return stop("nested <plist>");
      seen_plist = true;
      stack.push_back({Frame::Root, Json(), std::nullopt});
      return;
    }
    if (stack.empty()) return stop("document is not a property list");
    if (stack.back().kind == Frame::Dict && name != "key" && !stack.back().key) return stop("dictionary value without a key");
    if (stack.back().kind == Frame::Dict && name == "key" && stack.back().key) return stop("dictionary key without a value");
    if (name == "dict") {
      stack.push_back({Frame::Dict, Json::object(), std::nullopt});
    } else if (name == "array") {
      stack.push_back({Frame::Array, Json::array(), std::nullopt});
    } else if (name == "key" || name == "string" || name == "integer" || name == "real" || name == "true" ||
               name == "false") {
      if (name == "key" && stack.back().kind != Frame::Dict) return stop("<key> outside a dictionary");
      leaf = name;
      text.clear();
    } else if (name == "date" || name == "data") {
      stop("<" + name + "> has no JSON form");
    } else {
      stop("unknown element <" + name + ">");
    }
  }

  void end_element(const std::string& name) {
    if (!leaf.empty()) {
      std::string kind = std::move(leaf);
      leaf.clear();
      if (kind == "key") {
        stack.back().key = text;
      } else if (kind == "string") {
        add(Json(text));
      } else if (kind == "true" || kind == "false") {
        if (!blank(text)) return stop("text inside <" + kind + ">");
        add(Json(kind == "true"));
      } else if (kind == "integer") {
        auto t = trim(text);
        bool negative = !t.empty() && t[0] == '-';
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
        if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return ascii_digit(c); }))
          return stop("invalid <integer>");
        errno = 0;
        std::uint64_t n = std::strtoull(std::string(t).c_str(), nullptr, 10);
        if (errno == ERANGE) return stop("<integer> out of range");
        if (negative) {
          if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return stop("<integer> out of range");
          add(Json(n == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n)));
        } else {
          add(Json(n));
        }
      } else if (kind == "real") {
        std::string t(trim(text));
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(t.c_str(), &end);
        if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) return stop("invalid <real>");
        add(Json(d));
      }
      return;
    }
    if (name == "dict" || name == "array") {
      if (stack.empty()) return stop("unbalanced <" + name + ">");
      Frame done = std::move(stack.back());
      if (done.key) return stop("dictionary key without a value");
      stack.pop_back();
      add(std::move(done.value));
    } else if (name == "plist") {
      if (!root) return stop("empty property list");
      stack.pop_back();
    }
  }

  void characters(std::string_view s) {
    if (!leaf.empty()) text.append(s);
    else if (!blank(s)) stop("text outside a value");
  }
};

}  // namespace

std::expected<Json, std::string> plist_json(std::string_view xml) {
  PlistReader r;
  r.parser = XML_ParserCreate(nullptr);
  if (!r.parser) return std::unexpected(std::string("out of memory"));
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(
      r.parser,
      [](void* u, const XML_Char* name, const XML_Char**) { static_cast<PlistReader*>(u)->start_element(name); },
      [](void* u, const XML_Char* name) { static_cast<PlistReader*>(u)->end_element(name); });
  XML_SetCharacterDataHandler(r.parser, [](void* u, const XML_Char* s, int len) {
    static_cast<PlistReader*>(u)->characters(std::string_view(s, static_cast<size_t>(len)));
  });
  auto status = XML_Parse(r.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (status != XML_STATUS_OK && r.error.empty()) r.error = XML_ErrorString(XML_GetErrorCode(r.parser));
  XML_ParserFree(r.parser);
  if (!r.error.empty()) return std::unexpected(r.error);
  if (!r.root) return std::unexpected(std::string("empty property list"));
  if (!r.root->is_object() && !r.root->is_array()) return std::unexpected(std::string("top-level value is not a collection"));
  return *r.root;
}

base::Status validate_profile_info(const Json& profile, const std::string& requested, const std::string& running,
                                   bool executable_ok) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  const auto text = [&](const char* key) -> const std::string* {
    if (!profile.is_object()) return nullptr;
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  auto distribution = text("KavroDistribution");
  if (!distribution || *distribution != "COMMERCIAL") return fail("UPDATE_DISTRIBUTION_MISMATCH");
  auto identifier = text("CFBundleIdentifier");
  if (!identifier || *identifier != "com.kavro.sorvin") return fail("UPDATE_INCOMPATIBLE_BUNDLE");
  auto short_version = text("CFBundleShortVersionString");
  if (!short_version || *short_version != requested || !executable_ok) return fail("UPDATE_INCOMPATIBLE_BUNDLE");
  auto minimum_text = text("LSMinimumSystemVersion");
  if (!minimum_text) return fail("UPDATE_OS_INVALID");
  auto minimum = version(*minimum_text);
  if (!minimum) return fail("UPDATE_OS_INVALID");
  auto system = version(running);
  if (!system) return fail("UPDATE_OS_INVALID");
  if (!not_newer(*minimum, *system)) return fail("UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG");
  auto reader = profile.find("KavroMinimumCatalogReader");
  if (reader == profile.end() || !reader->is_number_integer() || reader->get<std::int64_t>() != 1)
    return fail("UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG");
  return {};
}

base::Status validate_archive(std::string_view bytes, const std::string& requested, const BundleProfile& profile) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) return fail("UPDATE_TEMP_UNAVAILABLE");
  TempFile temp;
  std::string name = (folder / "kavro-update-XXXXXX").native();
  base::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail("UPDATE_TEMP_UNAVAILABLE");
  temp.path = name;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("UPDATE_TEMP_UNAVAILABLE");
    off += static_cast<size_t>(n);
  }
  if (fd.close() != 0) return fail("UPDATE_TEMP_UNAVAILABLE");

  auto info = member(temp.path, profile.info_member);
  if (!info) return std::unexpected(info.error());
  auto plist = plist_json(*info);
  if (!plist) return fail("UPDATE_ARCHIVE_INVALID");
  auto executable = member(temp.path, profile.executable_member);
  if (!executable) return std::unexpected(executable.error());
  bool executable_ok = profile.executable_test(*executable);
  auto running = profile.system_version();
  if (!running) return fail("UPDATE_OS_INVALID");
  return validate_profile_info(*plist, requested, *running, executable_ok);
}

// =====================================================================
// Install
// =====================================================================

namespace {

using Parts = std::vector<std::string>;

std::string describe(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The components of an archive path; absolute paths and ".." are refused.
std::expected<Parts, std::string> components(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty member path"));
  if (path[0] == '/') return std::unexpected("absolute member path: " + base::lossy_utf8(path));
  Parts out;
  for (auto p : split(path, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::unexpected("member path with \"..\": " + base::lossy_utf8(path));
    out.emplace_back(p);
  }
  return out;
}

// Opens the folder `parts[0, count)` below `root`, creating what is missing,
// never following a link.
std::expected<base::UniqueFd, std::string> open_folder(int root, const Parts& parts, size_t count, bool create) {
  base::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(base::last_os_error());
  for (size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(cur.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(describe(parts) + ": " + base::last_os_error());
    base::UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(describe(parts) + ": " + base::last_os_error());
    cur = std::move(next);
  }
  return cur;
}

// The link stays inside the bundle when read as a path from its own folder.
bool link_stays_inside(const Parts& link, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  Parts at(link.begin(), link.end() - 1);
  for (auto p : split(target, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.emplace_back(p);
    }
  }
  return true;
}

base::Status write_entry_data(archive* a, int fd) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(a) ? archive_error_string(a) : "read error"));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(base::last_os_error());
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
}

}  // namespace

base::Status extract_bundle(std::string_view bytes, const fs::path& bundle) {
  if (::mkdir(bundle.c_str(), 0700) != 0) return std::unexpected(bundle.native() + ": " + base::last_os_error());
  base::UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(base::last_os_error());

  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get())));

  std::vector<std::pair<Parts, mode_t>> folders{{Parts{}, 0755}};
  std::vector<Parts> links;
  size_t extracted = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(a.get())));
    const char* name = archive_entry_pathname(e);
    auto parts = components(name ? name : "");
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty() || (*parts)[0] != kBundleName) continue;  // not part of the bundle
    parts->erase(parts->begin());
    const std::string what = describe(*parts);
    mode_t mode = archive_entry_perm(e);

    if (archive_entry_hardlink(e)) return std::unexpected("hard link in archive: " + what);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        auto dir = open_folder(root.get(), *parts, parts->size(), true);
        if (!dir) return std::unexpected(dir.error());
        folders.emplace_back(*parts, (mode & 0755) | 0700);
        break;
      }
      case AE_IFREG: {
        if (parts->empty()) return std::unexpected(std::string("the bundle is not a folder"));
        auto dir = open_folder(root.get(), *parts, parts->size() - 1, true);
        if (!dir) return std::unexpected(dir.error());
        base::UniqueFd file(::openat(dir->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return std::unexpected(what + ": " + base::last_os_error());
        if (auto w = write_entry_data(a.get(), file.get()); !w) return std::unexpected(what + ": " + w.error());
        if (archive_entry_size_is_set(e) && ::ftruncate(file.get(), archive_entry_size(e)) != 0)
          return std::unexpected(what + ": " + base::last_os_error());
        if (::fchmod(file.get(), mode & 0755) != 0) return std::unexpected(what + ": " + base::last_os_error());
        if (archive_entry_mtime_is_set(e)) {
          timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
          ::futimens(file.get(), times);
        }
        if (::fsync(file.get()) != 0) return std::unexpected(what + ": " + base::last_os_error());
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (parts->empty() || !target || !link_stays_inside(*parts, target))
          return std::unexpected("link leads out of the bundle: " + what);
        auto dir = open_folder(root.get(), *parts, parts->size() - 1, true);
        if (!dir) return std::unexpected(dir.error());
        if (::symlinkat(target, dir->get(), parts->back().c_str()) != 0)
          return std::unexpected(what + ": " + base::last_os_error());
        links.push_back(*parts);
        break;
      }
      default: return std::unexpected("special file in archive: " + what);
    }
    ++extracted;
  }
  if (extracted == 0) return std::unexpected(std::string("the archive holds no bundle"));

  // Links through links: each must still resolve inside the bundle.
  for (const auto& link : links) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root.get(), describe(link).c_str(), &how, sizeof how)));
    if (!fd && errno != ENOENT) return std::unexpected("link leads out of the bundle: " + describe(link));
  }
  // Folder modes last (a read-only folder must not stop its own extraction),
  // deepest first; then every folder is flushed.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [parts, mode] : folders) {
    auto dir = open_folder(root.get(), parts, parts.size(), false);
    if (!dir) return std::unexpected(dir.error());
    if (::fchmod(dir->get(), mode) != 0 || ::fsync(dir->get()) != 0) return std::unexpected(base::last_os_error());
  }
  return {};
}

base::Status install_bundle(std::string_view archive_bytes, const fs::path& install_folder) {
  std::error_code ec;
  fs::path installed = fs::canonical(install_folder, ec);
  if (ec) return std::unexpected(install_folder.native() + ": " + base::os_error(ec));
  if (!fs::is_directory(installed, ec)) return std::unexpected(installed.native() + ": not a folder");
  fs::path parent = installed.parent_path();

  std::string staging_name = (parent / ".kavro-update-XXXXXX").native();
  if (!::mkdtemp(staging_name.data())) return std::unexpected(parent.native() + ": " + base::last_os_error());
  const fs::path staging = staging_name;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      // Folders the archive made read-only are made writable again first.
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, e);
           it != fs::recursive_directory_iterator(); it.increment(e))
        if (it->is_directory(e) && !it->is_symlink(e))
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
      fs::remove_all(path, e);
    }
  } cleanup{staging};

  const fs::path fresh = staging / kBundleName;
  if (auto r = extract_bundle(archive_bytes, fresh); !r) return r;
  if (auto r = base::flush_folder(staging); !r) return r;
  if (int e = base::rename_exchange(fresh, installed); e != 0)
    return std::unexpected(installed.native() + ": " + base::os_error(e));
  base::flush_folder(parent);
  return {};  // the old tree, now in the staging folder, goes with it
}

// ---- the install command's work ----

std::binary_semaphore BUSY{1};

namespace {
bool valid_channel(const std::string& channel) { return channel == "stable" || channel == "beta"; }

// Steps shared by check and install: configuration, feed URL, updater.
std::expected<std::pair<Updater, Url>, std::string> make_updater(const std::string& channel) {
  auto config = app::parse_release_config(app::release_config_text());
  if (!config || !configured(*config)) return std::unexpected(std::string("UPDATES_NOT_CONFIGURED"));
  auto feed = feed_endpoint(config->updaterEndpoint, channel);
  if (!feed) return std::unexpected(feed.error());
  auto updater = Updater::build({*feed}, kFeedTimeout, settings());
  if (!updater) return std::unexpected(std::string("UPDATE_CONFIGURATION"));
  return std::pair{std::move(*updater), std::move(*feed)};
}
}  // namespace

std::expected<Json, std::string> check(const std::string& channel) {
  auto made = make_updater(channel);
  if (!made) return std::unexpected(made.error());
  auto offer = made->first.check();
  if (!offer) return std::unexpected(std::string("UPDATE_CHECK_FAILED"));
  if (!*offer) return Json(nullptr);
  const Offer& o = **offer;
  return Json{{"body", o.notes ? Json(*o.notes) : Json(nullptr)}, {"version", o.version}};
}

base::Status install(const app::AppState& state, const std::string& channel, const std::string& requested) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  if (!valid_channel(channel)) return fail("UPDATE_CHANNEL_INVALID");
  if (!BUSY.try_acquire()) return fail("UPDATE_BUSY");
  struct Permit {
    ~Permit() { BUSY.release(); }
  } permit;

  auto made = make_updater(channel);
  if (!made) return std::unexpected(made.error());
  const Updater& updater = made->first;
  const Url& feed = made->second;

  auto offer = updater.check();
  if (!offer) return fail("UPDATE_CHECK_FAILED");
  if (!*offer) return fail("UPDATE_UNAVAILABLE");
  const Offer& o = **offer;
  if (o.version != requested) return fail("UPDATE_CHANGED_RECHECK");
  if (!same_origin(o.download_url, feed)) return fail("UPDATE_DOWNLOAD_ORIGIN");

  // The download occupies a pool thread of its own.
  auto task = std::make_shared<std::packaged_task<std::expected<std::string, std::string>()>>(
      [url = o.download_url.href()] { return bounded_download(url); });
  auto pending = task->get_future();
  base::Pool::shared().submit([task] { (*task)(); });
  std::expected<std::string, std::string> bytes = std::unexpected(std::string("UPDATE_DOWNLOAD_FAILED"));
  try {
    bytes = pending.get();
  } catch (...) {
    return fail("UPDATE_DOWNLOAD_FAILED");
  }
  if (!bytes) return std::unexpected(bytes.error());

  if (!updater.verify(*bytes, o)) return fail("UPDATE_SIGNATURE_OR_DOWNLOAD");
  if (auto valid = validate_archive(*bytes, requested); !valid) return valid;

  std::uint8_t idle = 0;
  if (!TRANSFER_TASK.compare_exchange_strong(idle, 1)) return fail("UPDATE_TRANSFER_BUSY");
  struct Exclusive {
    ~Exclusive() { TRANSFER_TASK.store(0); }
  } exclusive;

  xmp::wait_idle();
  if (auto backup = store::backup_catalog(state.catalog, false); !backup) return std::unexpected(backup.error());
  if (!updater.install(*bytes)) return fail("UPDATE_INSTALL_FAILED");
  return {};
}

}  // namespace updates
