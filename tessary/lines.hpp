// The answer lines of tessary: JSON quoting of LibRaw's texts, the numbers
// and capture time of the metadata line, and the two lines themselves.
// Pure functions with no LibRaw dependency, so the test suite can use them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace tessary {

// Replaces every maximal invalid UTF-8 subpart with U+FFFD, so a name with
// stray bytes still gives a valid JSON line.
inline std::string lossy_utf8(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1, got = 0;
    while (got < need && j < n) {
      unsigned char b = p[j];
      if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(s.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

// A text up to its first zero byte (or the end of its buffer) as a JSON
// string: '"' and '\' get a backslash, control bytes 0x01-0x1F are dropped,
// everything else passes; invalid UTF-8 becomes U+FFFD. Never any \u escape.
inline std::string json(std::string_view text) {
  if (auto z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
  std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (char ch : valid) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b >= 0x01 && b <= 0x1F) {
      continue;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// A text held in a fixed-size char array (LibRaw's names), read no further
// than the array even when it is not zero-terminated.
template <size_t N>
std::string json(const char (&buffer)[N]) {
  size_t n = 0;
  while (n < N && buffer[n]) ++n;
  return json(std::string_view(buffer, n));
}

// A shooting value: null unless a positive normal number, else "%f" (six
// decimals, C locale, never an exponent).
inline std::string number(float value) {
  double v = value;
  if (std::signbit(v) || !std::isnormal(v)) return "null";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The capture time as local time "YYYY-MM-DDTHH:MM:SS"; "" for 0 (no time)
// or a time the C library cannot convert.
inline std::string local_time_text(int64_t timestamp) {
  char buf[32] = {};
  if (timestamp == 0) return "";
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
  return buf;
}

// What the result line reports; the texts are JSON-quoted here, except the
// version, which LibRaw gives as plain ASCII and goes in unchanged.
struct Result {
  std::string_view version;  // LibRaw's version text
  std::string_view method;   // "identify", "embedded", "decoded-half", "decoded-full-srgb"
  std::string make, model, decoder;
  unsigned width = 0, height = 0;
  int flip = 0;
  unsigned bits = 0;
};

inline std::string result_line(const Result& r) {
  std::string s = "{\"engine\":\"LibRaw ";
  s += r.version;
  s += "\",\"method\":" + json(r.method);
  s += ",\"make\":" + json(r.make);
  s += ",\"model\":" + json(r.model);
  s += ",\"decoder\":" + json(r.decoder);
  s += ",\"rawWidth\":" + std::to_string(r.width);
  s += ",\"rawHeight\":" + std::to_string(r.height);
  s += ",\"flip\":" + std::to_string(r.flip);
  s += ",\"bits\":" + std::to_string(r.bits);
  s += "}\n";
  return s;
}

// What the metadata line reports.
struct Shooting {
  std::string make, model;
  std::string lens, maker_note_lens;  // the first non-empty one is reported
  float iso = 0, aperture = 0, shutter = 0;
  int64_t timestamp = 0;
  unsigned width = 0, height = 0;
};

inline std::string metadata_line(const Shooting& m) {
  std::string s = "{\"camera\":" + json(m.make + " " + m.model);
  s += ",\"lens\":" + json(m.lens.empty() ? m.maker_note_lens : m.lens);
  s += ",\"iso\":" + number(m.iso);
  s += ",\"aperture\":" + number(m.aperture);
  s += ",\"exposure\":" + number(m.shutter);
  s += ",\"capturedAt\":" + json(local_time_text(m.timestamp));
  s += ",\"width\":" + std::to_string(m.width);
  s += ",\"height\":" + std::to_string(m.height);
  s += ",\"source\":\"LibRaw\"}\n";
  return s;
}

}  // namespace tessary
