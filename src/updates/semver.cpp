#include "updates/semver.hpp"

#include <algorithm>
#include <tuple>

#include "updates/codes.hpp"
#include "updates/detail.hpp"

namespace updates {

using detail::ascii_alpha;
using detail::ascii_digit;
using detail::split;

std::expected<std::vector<std::uint32_t>, std::string> version(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string(kUpdateOsInvalid)); };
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

}  // namespace updates
