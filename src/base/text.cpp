#include "base/text.hpp"

#include <algorithm>
#include <unicode/ucasemap.h>

namespace base {

std::string unicode_lower(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(utf8);
  }
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out(utf8.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::expected<std::string, EscapeFault> decode(std::string_view text, bool strict, std::string_view refused) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (strict) return std::unexpected(EscapeFault::Malformed);
      out.push_back('%');
      continue;
    }
    const char byte = static_cast<char>(hi * 16 + lo);
    if (refused.find(byte) != std::string_view::npos) return std::unexpected(EscapeFault::Refused);
    out.push_back(byte);
    i += 2;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return *decode(text, false, {}); }

std::expected<std::string, EscapeFault> percent_decode_strict(std::string_view text, std::string_view refused) {
  return decode(text, true, refused);
}

std::string percent_encode(std::string_view text, std::string_view also) {
  return percent_encode(text, [also](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           also.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string u128_text(unsigned __int128 value) {
  char digits[40];  // 2^128 - 1 has 39
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value > 0);
  return std::string(digits + at, sizeof digits - at);
}

}  // namespace base
