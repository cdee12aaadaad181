/*
 * Pins the text helpers down with small tables: lower-casing, percent coding, UTF-8 checking,
 * decoding and encoding, and decimal text for 128-bit numbers. The rows sit at the edges where a
 * rule changes, such as the last code point of a given length. Loops stream the input into the
 * failure message, so a failing row names itself.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

TEST(Text, UnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A capital sigma ending a word becomes "ς" but one standing alone becomes "σ", so the result
  // depends on the neighbours. "İ" turns from two bytes into three, "i" and a combining dot, so
  // the output can be longer than the input.
  const Case cases[] = {
      {"ABC.Jpg", "abc.jpg"}, {"ΑΣ", "ας"}, {"Σ", "σ"}, {"İ", "i\xCC\x87"}, {"ÉCLAIR", "éclair"}, {"ǅ", "ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::unicode_lower(c.in), c.out) << c.in;
}

TEST(Text, PercentDecodeOnce) {
  EXPECT_EQ(base::percent_decode("/a%20b"), "/a b");
  // "%25" gives "%", which is not read again together with the "2F" behind it; a second pass would
  // turn the result into "//".
  EXPECT_EQ(base::percent_decode("/%252F"), "/%2F");
  EXPECT_EQ(base::percent_decode("/100%"), "/100%");
  EXPECT_EQ(base::percent_decode("/%zz"), "/%zz");
}

TEST(Text, StrictPercentDecodeNamesTheFirstFault) {
  using base::EscapeFault;
  struct Case {
    const char* text;
    std::expected<std::string, EscapeFault> decoded;
  };
  // The text is read from the left and the first fault wins: "/%2F%zz" is Refused for the escaped
  // slash, "/%zz%2F" is Malformed. Lower-case "%2f" counts as a slash too, and "+" stays a plus.
  const Case cases[] = {
      {"/a%20b+c", "/a b+c"},
      {"/%252F", "/%2F"},
      {"/100%", std::unexpected(EscapeFault::Malformed)},
      {"/%2", std::unexpected(EscapeFault::Malformed)},
      {"/a%2fb", std::unexpected(EscapeFault::Refused)},
      {"/%2F%zz", std::unexpected(EscapeFault::Refused)},
      {"/%zz%2F", std::unexpected(EscapeFault::Malformed)},
  };
  for (const auto& c : cases) EXPECT_EQ(base::percent_decode_strict(c.text, "/"), c.decoded) << c.text;
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The literal is split before "b" because a \x escape takes every hex digit that follows, and
  // "b" is one.
  const Case cases[] = {
      {"", true},          {"plain/ä.jpg", true},   {"\xF0\x9F\x98\x80", true},
      {"a\xff" "b", false}, {"\xE2\x82", false},     {"\xED\xA0\x80", false},  // truncated; surrogate
      {"\xC0\xAF", false},  {"\xF4\x90\x80\x80", false},                        // overlong; past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  // "@", "[", "`" and "{" are the direct neighbours of the two letter ranges, so a bound that is
  // off by one shows up here.
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", "img_0001.jpg"}, {"AZaz@[`{", "azaz@[`{"}, {"ÉİΣ", "ÉİΣ"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base::ascii_lower(in), out) << in;
}

TEST(Text, PercentEncodeKeepsItsSet) {
  struct Case {
    std::string text;
    std::string file_set;   // letters, digits and "-._~/"
    std::string asset_set;  // letters, digits and "-_.!~*'()"
  };
  // Encoding works on bytes, not characters: "é" is C3 A9 and becomes "%C3%A9". The last row gives
  // its length so that the NUL is encoded instead of ending the text.
  const Case cases[] = {
      {"/a b/c#1.jpg", "/a%20b/c%231.jpg", "%2Fa%20b%2Fc%231.jpg"},
      {"x~(1)!*'", "x~%281%29%21%2A%27", "x~(1)!*'"},
      {"é%\x7F", "%C3%A9%25%7F", "%C3%A9%25%7F"},
      {std::string("\0\xFF", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::percent_encode(c.text, "-._~/"), c.file_set) << c.text;
    EXPECT_EQ(base::percent_encode(c.text, "-_.!~*'()"), c.asset_set) << c.text;
  }
  // The set can also be a function that returns true for bytes to keep; this one keeps even the
  // quote.
  EXPECT_EQ(base::percent_encode("a b\"c", [](unsigned char c) { return c != ' '; }), "a%20b\"c");
}

TEST(Text, Utf8DecodeTakesWellFormedCharactersOnly) {
  struct Case {
    std::string text;
    std::optional<char32_t> code_point;  // of the character at the start
    size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'é', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", std::nullopt, 0},          // overlong "/"
      {"\xE0\x80\xAF", std::nullopt, 0},      // overlong "/"
      {"\xF0\x80\x80\xAF", std::nullopt, 0},  // overlong "/"
      {"\xED\xA0\x80", std::nullopt, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", std::nullopt, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xE2\x82", std::nullopt, 0},          // truncated
      {"\x80", std::nullopt, 0},              // stray continuation byte
      {"\xFF", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto got = base::utf8_decode(c.text, 0);
    ASSERT_EQ(got.has_value(), c.code_point.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->code_point, *c.code_point) << c.text;
    EXPECT_EQ(got->length, c.length) << c.text;
  }
}

TEST(Text, Utf8EncodeDecodesBack) {
  // The last code point of each encoded length and the first of the next: 0x7F takes one byte and
  // 0x80 two, 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    base::append_utf8(text, cp);
    const auto back = base::utf8_decode(text, 0);
    ASSERT_TRUE(back) << static_cast<unsigned>(cp);
    EXPECT_EQ(back->code_point, cp);
    EXPECT_EQ(back->length, text.size());
  }
  const std::string e = "e\xCC\x81";  // "e" and a combining acute accent
  // The bytes are 65 CC 81. Offset 1 starts the accent, 2 falls inside it and 3 is the end of the
  // text, which counts as a boundary. Boundaries separate code points, so a letter may be parted
  // from its accent.
  EXPECT_TRUE(base::utf8_boundary(e, 1));
  EXPECT_FALSE(base::utf8_boundary(e, 2));
  EXPECT_TRUE(base::utf8_boundary(e, 3));
}

TEST(Text, U128Decimal) {
  const unsigned __int128 max = std::numeric_limits<unsigned __int128>::max();
  EXPECT_EQ(base::u128_text(0), "0");
  // 2^64 is the first value that no longer fits in 64 bits, so a cut to the lower half would print
  // "0".
  EXPECT_EQ(base::u128_text(static_cast<unsigned __int128>(1) << 64), "18446744073709551616");
  EXPECT_EQ(base::u128_text(max), "340282366920938463463374607431768211455");
}

}  // namespace
