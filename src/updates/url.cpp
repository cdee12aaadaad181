/*
 * Turns URL text into the normalised parts of a Url and writes those parts back as text. parse_url
 * cleans the input, reads the scheme and picks a route: parse_authority for URLs with a host,
 * parse_file for file URLs, or a copy of the base whose parts the reference replaces. The routes
 * share take_query_fragment, which cuts the tail off first, and parse_path, which resolves dot
 * segments while it appends to url.path. The scheme must be set before these helpers run, because
 * it decides whether a backslash separates and which bytes are escaped. Parts are stored encoded,
 * so href just joins them.
 */
#include "updates/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "updates/detail.hpp"

namespace updates {

using detail::ascii_alpha;
using detail::ascii_digit;
using detail::split;

namespace {

using base::ascii_lower;
using base::hex_value;
bool ascii_hex(unsigned char c) { return hex_value(static_cast<char>(c)) >= 0; }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and non-ASCII bytes are in each set. Userinfo builds on Path and Path on Query;
// the single quote belongs to SpecialQuery alone. "%" is in none, so escapes already present are
// kept and not encoded twice.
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

std::string encode(std::string_view s, Set set) {
  return base::percent_encode(s, [set](unsigned char c) { return !in_set(c, set); });
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// An escaped dot counts as a dot, so "%2e%2E" climbs a level just as ".." does.
bool double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- hosts ----

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A leading "0x" means hexadecimal and a leading "0" octal: "0x7f" is 127 and "010" is 8. A lone
  // "0" stays decimal, and "0x" with no digits gives 0.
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
    if (radix == 16 && ascii_hex(c)) d = hex_value(static_cast<char>(c));
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n > (1ull << 40)) n = 1ull << 40;  // far beyond any valid part; keeps it from wrapping
  }
  return n;
}

// Decides whether a host must be an IPv4 address, by its last part after one optional trailing
// dot.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Digits alone are enough, even where they form no valid number: "1.09" is sent to ipv4, which
  // refuses it, and cannot pass as a name.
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

// Reads the text between the brackets into eight 16-bit pieces and returns it in brackets, as
// lower-case hex without leading zeros. `piece` is the next slot to fill and `compress` the slot
// after "::", or -1 while none was seen.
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
    // The "::" takes one zero slot itself, so it stands for at least one piece.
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
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex belong to a dotted IPv4 tail; go back and read them as
      // decimal.
      p -= static_cast<size_t>(length);
      // The tail fills two pieces, so it can start no later than piece 6.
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
          // A part that is already 0 takes no further digit, so "01" is refused.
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
    // Move the pieces read after "::" to the end, leaving zeros in the gap. For "::1", compress is
    // 1 and piece is 2, so one swap takes slot 1 to slot 7.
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
      // The piece before has already written one colon, so a run further in adds just the second;
      // at the start both are needed.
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

// "%" is absent because a host of a non-special scheme keeps its escapes; parse_host refuses it
// for special ones.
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
  // Decode before checking, so an escaped "/" or "@" is refused like a plain one.
  std::string host = base::percent_decode(in);
  for (unsigned char c : host)
    if (c >= 0x80) return std::unexpected(std::string("international host names are not supported"));
  host = ascii_lower(host);
  if (host.empty()) return std::unexpected(std::string("empty host"));
  // A "%" left here, as from "%2541", is refused rather than decoded a second time.
  for (unsigned char c : host)
    if (forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f) return std::unexpected(std::string("invalid host"));
  if (ends_in_number(host)) return ipv4(host);
  return host;
}

// ---- the parser ----

void shorten(Url& url) {
  // Climbing above the root is no error: ".." on an empty path removes nothing.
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
        // A dot segment at the end stands for a folder; the empty segment keeps its slash, so
        // "a/b/.." gives "/a/" and "a/.." gives "/".
        if (!sep) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!sep) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (end) return;
    } else {
      buffer += encode(std::string_view(&p[i], 1), Set::Path);
    }
  }
}

// Splits `rest` into its path part and sets query and fragment.
std::string_view take_query_fragment(Url& url, std::string_view rest) {
  // The fragment goes first, so a "?" after the "#" stays part of it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  } else {
    // An absent part is reset, since url may be a copy of a base.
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
  // `url` may be a copy of the base; its scheme alone survives, and each other part is replaced
  // below.
  const bool special = url.special();
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' && !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  rest = rest.substr(end);

  url.username.clear();
  url.password.clear();
  // The last "@" ends the user information: "a@b@host" has the user name "a%40b" and the host
  // "host".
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
      // Checked after each digit, so a long run of digits cannot overflow.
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
  // rest is empty or starts with the separator that ended the authority, and that one character is
  // dropped. A missing path becomes "/" for special schemes and stays empty for others.
  if (!rest.empty()) parse_path(url, rest.substr(1));
  else if (special) url.path.emplace_back();
  return url;
}

// No user information or port is split off here; a ":" outside a bracketed IPv6 address makes
// parse_host fail.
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
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque && path.size() > 1 && path[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//x" and read back as
    // a host. "/." in front prevents this, and parsing drops it again.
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
  // A scheme starts with a letter and ends at the first ":"; "1a:b" and "a/b:c" have none and are
  // taken as relative.
  if (!s.empty() && ascii_alpha(static_cast<unsigned char>(s[0]))) {
    size_t i = 1;
    while (i < s.size() && (ascii_alpha(static_cast<unsigned char>(s[i])) || ascii_digit(static_cast<unsigned char>(s[i])) ||
                            s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') colon = i;
  }

  if (colon != std::string_view::npos) {
    url.scheme = ascii_lower(s.substr(0, colon));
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
        // A path that does not start with "/" is kept whole as opaque text; its dot segments are
        // not resolved.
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
      // take_query_fragment cleared the query, so the base's is put back.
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
    // An absolute path keeps the base's host, port and user information but not its query.
    std::string_view rest = take_query_fragment(url, s);
    parse_path(url, rest.substr(1));
    return url;
  }
  if (s[0] == '?') {
    // "?x" keeps the whole path, so it must be handled before shorten below drops the last
    // segment.
    take_query_fragment(url, s);
    return url;
  }
  if (s[0] == '#') {
    url.fragment = encode(s.substr(1), Set::Fragment);
    return url;
  }
  // The last segment of the base is its file name: "beta/latest.json" against "/app/latest.json"
  // gives "/app/beta/latest.json". A base path ending in "/" loses just its empty last segment, so
  // the folder stays.
  shorten(url);
  std::string_view rest = take_query_fragment(url, s);
  parse_path(url, rest);
  return url;
}

}  // namespace updates
