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

#include "base/utf8.hpp"

namespace tessary {

using base::lossy_utf8;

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
