// Lossy UTF-8: every maximal invalid subpart becomes U+FFFD (the Unicode
// "substitution of maximal subparts" rule). Header-only so that tessary,
// which does not link the core library, shares the one rule.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { out += kReplacement; ++i; continue; }
    // Take as many continuation bytes as are valid; a short sequence is one
    // maximal subpart and becomes a single replacement character.
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char b = p[j];
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j; ++got;
    }
    if (got == need) out.append(reinterpret_cast<const char*>(p + i), j - i);
    else out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace base
