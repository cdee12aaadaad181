#include "base/fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fields = base::fields;
namespace strict = base::strict;
using base::Json;

// One value read as `reader` names it; the fault text, or "" when it reads.
std::string json_fault(const std::string& reader, const Json& v) {
  auto fault = [](const auto& r) { return r ? std::string() : r.error(); };
  if (reader == "text") return fault(fields::text(v));
  if (reader == "flag") return fault(fields::flag(v));
  if (reader == "texts") return fault(fields::texts(v));
  if (reader == "u32") return fault(fields::whole<std::uint32_t>(v));
  if (reader == "i8") return fault(fields::whole<std::int8_t>(v));
  if (reader == "u64") return fault(fields::whole<std::uint64_t>(v));
  return "no such reader";
}

// The same with the strict reader's value; a fault ends where the value at
// fault does (the value read, or the element of a list).
std::string strict_fault(const std::string& reader, const strict::Value& v) {
  auto fault = [&](const auto& r) {
    if (r) return std::string();
    const std::size_t end = r.error().end;
    bool at_a_value_end = end == v.end;
    for (const auto& item : v.items) at_a_value_end = at_a_value_end || end == item.end;
    EXPECT_TRUE(at_a_value_end) << r.error().message << " ends at " << end;
    return r.error().message;
  };
  if (reader == "text") return fault(strict::text(v));
  if (reader == "flag") return fault(strict::flag(v));
  if (reader == "texts") return fault(strict::texts(v));
  if (reader == "u32") return fault(strict::whole<std::uint32_t>(v));
  if (reader == "i8") return fault(strict::whole<std::int8_t>(v));
  if (reader == "u64") return fault(strict::whole<std::uint64_t>(v));
  return "no such reader";
}

TEST(Fields, OneTextPerFaultInBothTrees) {
  struct Case {
    const char* value;
    const char* reader;
    const char* fault;  // "" when the value reads
  };
  const Case cases[] = {
      {R"("a")", "text", ""},
      {"4294967295", "u32", ""},
      {"-128", "i8", ""},
      {"18446744073709551615", "u64", ""},
      {R"(["a","b"])", "texts", ""},
      {R"("a")", "u32", R"(invalid type: string "a", expected u32)"},
      {"1.5", "u32", "invalid type: floating point `1.5`, expected u32"},
      {"true", "u32", "invalid type: boolean `true`, expected u32"},
      {"-1", "u32", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"128", "i8", "invalid value: integer `128`, expected i8"},
      {"-129", "i8", "invalid value: integer `-129`, expected i8"},
      {"null", "text", "invalid type: null, expected a string"},
      {"{}", "flag", "invalid type: map, expected a boolean"},
      {"[]", "text", "invalid type: sequence, expected a string"},
      {"{}", "texts", "invalid type: map, expected a sequence"},
      {R"(["a",1])", "texts", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_fault(c.reader, Json::parse(c.value)), c.fault) << c.value;
    auto v = strict::parse(c.value);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(strict_fault(c.reader, *v), c.fault) << c.value;
  }
  EXPECT_EQ(fields::number(Json("a")).error(), R"(invalid type: string "a", expected f64)");
  EXPECT_EQ(*fields::number(Json(3)), 3.0);
}

TEST(Fields, RecordFaults) {
  static constexpr const char* kKeys[] = {"a", "b"};
  auto json_record = [](const char* text) {
    const Json j = Json::parse(text);
    fields::Record r(j, "struct Pair", kKeys);
    std::string a = r.text("a");
    std::uint32_t b = r.whole<std::uint32_t>("b");
    return r.result(a + "/" + std::to_string(b));
  };
  EXPECT_EQ(*json_record(R"({"b":2,"a":"x","c":null})"), "x/2");
  EXPECT_EQ(*json_record(R"(["x",2])"), "x/2");
  EXPECT_EQ(json_record(R"({"a":1})").error(), "missing field `b`");
  EXPECT_EQ(json_record(R"(["x"])").error(), "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(json_record(R"("x")").error(), R"(invalid type: string "x", expected struct Pair)");
  // The first fault stays; later reads yield empty values.
  EXPECT_EQ(json_record(R"({"a":1,"b":"y"})").error(), "invalid type: integer `1`, expected a string");

  const Json j = Json::parse(R"({"n":null,"s":"x"})");
  fields::Record r(j, "struct R");
  EXPECT_EQ(r.optional_text("n"), std::nullopt);
  EXPECT_EQ(r.optional_text("absent"), std::nullopt);
  EXPECT_EQ(r.optional_text("s"), "x");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text("absent"), "");
  EXPECT_EQ(r.fault(), "missing field `absent`");

  static constexpr std::string_view kNames[] = {"a", "b"};
  EXPECT_EQ(*fields::variant(Json("b"), "enum E", kNames), 1u);
  EXPECT_EQ(fields::variant(Json("c"), "enum E", kNames).error(), "unknown variant `c`, expected one of `a`, `b`");
  EXPECT_EQ(fields::variant(Json(1), "enum E", kNames).error(), "invalid type: integer `1`, expected enum E");

  auto strict_record = [](const std::string& text) {
    auto v = strict::parse(text);
    EXPECT_TRUE(v) << text;
    std::string a;
    std::uint64_t b = 0;
    auto read = strict::read_fields(*v, "struct Pair",
                                    {strict::field("a", true, a, strict::text),
                                     strict::field("b", false, b, strict::whole<std::uint64_t>)});
    return read ? std::string("ok") : strict::located(text, read.error());
  };
  EXPECT_EQ(strict_record(R"({"a":"x","c":1,"c":2})"), "ok");
  EXPECT_EQ(strict_record(R"({"b":1})"), "missing field `a` at line 1 column 7");
  EXPECT_EQ(strict_record(R"({"a":"x","a":"y"})"), "duplicate field `a` at line 1 column 12");
  EXPECT_EQ(strict_record(R"({"a":"x","b":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 15");
  EXPECT_EQ(strict_record("[]"), "invalid type: sequence, expected struct Pair at line 1 column 2");
  auto pair = strict::parse(R"([1])");
  EXPECT_EQ(strict::tuple(*pair, 2).error().message, "invalid length 1, expected a tuple of size 2");
}

}  // namespace
