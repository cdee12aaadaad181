// Text rules shared by every module: UTF-8 validity and repair
// (base/utf8.hpp), Unicode lower case, percent-decoding.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace base {

// Full Unicode lower case, the same in every locale ("İ" becomes "i" and a
// combining dot, a final "Σ" becomes "ς"). `utf8` is well-formed UTF-8.
std::string unicode_lower(std::string_view utf8);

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

}  // namespace base
