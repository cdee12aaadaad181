#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, UnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC.Jpg", "abc.jpg"}, {"ΑΣ", "ας"}, {"Σ", "σ"}, {"İ", "i\xCC\x87"}, {"ÉCLAIR", "éclair"}, {"ǅ", "ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::unicode_lower(c.in), c.out) << c.in;
}

TEST(Text, PercentDecodeOnce) {
  EXPECT_EQ(base::percent_decode("/a%20b"), "/a b");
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
  const Case cases[] = {
      {"", true},          {"plain/ä.jpg", true},   {"\xF0\x9F\x98\x80", true},
      {"a\xff" "b", false}, {"\xE2\x82", false},     {"\xED\xA0\x80", false},  // truncated; surrogate
      {"\xC0\xAF", false},  {"\xF4\x90\x80\x80", false},                        // overlong; past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
