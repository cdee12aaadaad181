// UTF-8 validity and lossy UTF-8: every maximal invalid subpart becomes
// U+FFFD (the Unicode "substitution of maximal subparts" rule). Header-only
// so that tessary, which does not link the core library, shares the one rule.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// At `s[i]`: the length of the well-formed character that starts there
// (`valid`), or of the maximal ill-formed subpart that does (never 0).
struct Utf8Step {
  size_t length;
  bool valid;
};

inline Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {1, true};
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
  else return {1, false};
  // Take as many continuation bytes as are valid; a short sequence is one
  // maximal subpart.
  size_t j = i + 1;
  size_t got = 0;
  while (got < need && j < n) {
    unsigned char b = p[j];
    unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++j; ++got;
  }
  return {j - i, got == need};
}

inline bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else out += kReplacement;
    i += step.length;
  }
  return out;
}

}  // namespace base
