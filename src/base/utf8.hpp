// UTF-8 validity, decoding and encoding, and lossy UTF-8: every maximal
// invalid subpart becomes U+FFFD (the Unicode "substitution of maximal
// subparts" rule). Header-only so that tessary, which does not link the core
// library, shares the one rule.
#pragma once
#include <cstddef>
#include <optional>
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

// The well-formed character that starts at `s[i]`; none where an ill-formed
// subpart starts there (an overlong form, a surrogate, a code point past
// U+10FFFF, a stray or missing continuation byte).
struct Utf8Char {
  char32_t code_point;
  size_t length;
};

inline std::optional<Utf8Char> utf8_decode(std::string_view s, size_t i) {
  const Utf8Step step = utf8_step(s, i);
  if (!step.valid) return std::nullopt;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  static constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadBits[step.length - 1];
  for (size_t k = 1; k < step.length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return Utf8Char{cp, step.length};
}

// Whether `s[i]` starts a character or is the end of the text, that is, is
// no continuation byte: where UTF-8 text may be cut.
inline bool utf8_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
