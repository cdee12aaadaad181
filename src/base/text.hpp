// Text rules shared by every module: UTF-8 validity and repair
// (base/utf8.hpp), Unicode and ASCII lower case, percent-encoding and
// -decoding, decimal digits of 128-bit integers.
#pragma once
#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace base {

// Full Unicode lower case, the same in every locale ("İ" becomes "i" and a
// combining dot, a final "Σ" becomes "ς"). `utf8` is well-formed UTF-8.
std::string unicode_lower(std::string_view utf8);

// ASCII lower case: "A"-"Z" become "a"-"z", every other byte stays. For
// extensions, URL schemes, header and format names, which are matched
// without regard to ASCII case only.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// Percent-decoding, exactly once: each "%" followed by two hexadecimal digits
// becomes that byte; every other byte ("+" included) stays as it is.
//  - `percent_decode` keeps a "%" without two digits as it is;
//  - `percent_decode_strict` refuses it (Malformed), and refuses an escape
//    that decodes to one of the `refused` bytes (Refused), whichever comes
//    first.
std::string percent_decode(std::string_view text);
enum class EscapeFault { Malformed, Refused };
std::expected<std::string, EscapeFault> percent_decode_strict(std::string_view text, std::string_view refused = {});

// Percent-encoding: every byte for which `keep` is false becomes "%" and two
// upper-case hexadecimal digits.
template <class Keep>
  requires std::predicate<const Keep&, unsigned char>
std::string percent_encode(std::string_view text, const Keep& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
// Keeps ASCII letters and digits and the bytes of `also`.
std::string percent_encode(std::string_view text, std::string_view also);

// The decimal digits of `value`, without leading zeros ("0" for zero).
std::string u128_text(unsigned __int128 value);

}  // namespace base
