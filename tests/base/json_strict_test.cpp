#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::strict::Literals;
using base::strict::Options;
using base::strict::Value;

std::string error_of(const std::string& text, Options options = {}) {
  auto v = base::strict::parse(text, options);
  return v ? std::string() : base::strict::located(text, v.error());
}

TEST(StrictJson, Faults) {
  struct Case {
    std::string text;
    const char* error;  // the whole located text; "" when the text is valid
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,"x",true,null,{}]})", ""},
      {" \"\\ud83d\\ude00\" ", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"nul", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(StrictJson, SpelledLiteralsAndDepthLimit) {
  const Options letter{.literals = Literals::Letter};
  EXPECT_EQ(error_of("nope", letter), "expected ident at line 1 column 2");
  EXPECT_EQ(error_of("nul", letter), "EOF while parsing a value at line 1 column 3");

  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const Options two{.max_depth = 2};
  EXPECT_EQ(error_of(nested(3), two), "");
  EXPECT_EQ(error_of(nested(4), two), "recursion limit exceeded at line 1 column 4");
  EXPECT_EQ(error_of(nested(513)), "");
  EXPECT_EQ(error_of(nested(514)), "recursion limit exceeded at line 1 column 514");
}

TEST(StrictJson, TreeKeepsRepeatedKeysWithTheirPlaces) {
  const std::string text = "{\"a\": \"\\u00e9\\ud83d\\ude00\",\n \"a\": 2}";
  auto v = base::strict::parse(text);
  ASSERT_TRUE(v) << base::strict::located(text, v.error());
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].value.text, "é😀");
  const auto& again = v->members[1];
  EXPECT_EQ(base::strict::located(text, {"duplicate field `" + again.key + "`", again.key_end}),
            "duplicate field `a` at line 2 column 4");
  EXPECT_EQ(base::strict::describe(again.value), "integer `2`");
  EXPECT_EQ(again.value.end, text.size() - 1);
}

}  // namespace
