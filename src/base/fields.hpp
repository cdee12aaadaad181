// Readers of the fields of requests and records, and the one place where
// their faults are worded, so that one fault reads the same whichever
// command or record meets it:
//   invalid type: string "a", expected f64
//   invalid value: integer `-1`, expected u32
//   invalid length 3, expected struct Mark with 4 elements
//   missing field `key`
//   duplicate field `key`
//   unknown variant `x`, expected one of `a`, `b`
//
// Two kinds of tree are read with the same words:
//  - `Json` (requests, catalogue entries, marks, crop guides, hand-off and
//    layout records): the readers in `base::fields`, returning the fault text;
//  - `strict::Value` (records read back with the place of each fault): the
//    readers in `base::strict` below; a fault of a value ends where that
//    value ends, the offsets the located texts have always named.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace base::fields {

// ---- how a fault names the value it met

namespace shown {
inline constexpr std::string_view null = "null";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
std::string boolean(bool value);             // boolean `true`
std::string string(std::string_view utf8);   // string "a" (JSON-quoted)
std::string integer(std::string_view written);   // integer `3`
std::string floating(std::string_view written);  // floating point `1.5`
}  // namespace shown

// ---- how a fault names what was expected

inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kF64 = "f64";

// "u8", "i32", "u64", ... for an integer type.
template <std::integral T>
  requires(!std::same_as<T, bool>)
constexpr std::string_view type_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  else if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  else if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}

// ---- the fault texts

std::string invalid_type(std::string_view shown, std::string_view expected);
std::string invalid_value(std::string_view shown, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants);
// How the host refuses one argument of a command:
// "invalid args `KEY` for command `CMD`", then ": " and the fault if there is one.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault = {});

// ---- readers of one Json value

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> text(const Json& v);
Read<bool> flag(const Json& v);
Read<double> number(const Json& v);  // any JSON number, as f64
Read<std::vector<std::string>> texts(const Json& v);

// An integer within [lo, hi]; `name` names the type ("i32"). A number that
// is not an integer is of the wrong type, an integer outside is a wrong value.
Read<std::int64_t> signed_in(const Json& v, std::int64_t lo, std::int64_t hi, std::string_view name);
Read<std::uint64_t> unsigned_in(const Json& v, std::uint64_t hi, std::string_view name);

template <std::integral T>
Read<T> whole(const Json& v) {
  using L = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<T>) {
    auto n = signed_in(v, L::min(), L::max(), type_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  } else {
    auto n = unsigned_in(v, L::max(), type_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
}

// The value type a reader yields (`reader(v)` is a Read<T> or a strict::Result<T>).
template <class F, class V>
using read_value_t = typename std::invoke_result_t<F, const V&>::value_type;

// A sequence, each element read by `reader`; the first fault is the list's.
template <class F>
Read<std::vector<read_value_t<F, Json>>> list(const Json& v, F&& reader) {
  if (!v.is_array()) return std::unexpected(invalid_type(describe(v), kSequence));
  std::vector<read_value_t<F, Json>> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = reader(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A string naming one of `variants`: its index. `expected` names the type
// ("enum Target") when the value is not a string.
Read<std::size_t> variant(const Json& v, std::string_view expected, std::span<const std::string_view> variants);

// ---- a record's fields
//
// Reads the fields of one object in the caller's order; the first fault is
// kept and every later read yields an empty value, so a reader is a line per
// field and one `result` at the end:
//   fields::Record r(j, "struct Crop");
//   c.x = r.number("x");
//   ...
//   return r.result(std::move(c));
class Record {
 public:
  // `expected` names the record when `j` is no object ("struct Crop").
  Record(const Json& j, std::string_view expected);
  // A record that may also be written as a sequence of its fields in the
  // order of `keys`; every key must be present before any value is read.
  Record(const Json& j, std::string_view expected, std::span<const char* const> keys);
  // The record is read in place: it must outlive the reader.
  Record(const Json&&, std::string_view) = delete;
  Record(const Json&&, std::string_view, std::span<const char* const>) = delete;

  bool ok() const { return !fault_; }
  const std::string& fault() const { return *fault_; }
  template <class T>
  Read<T> result(T value) const {
    if (fault_) return std::unexpected(*fault_);
    return value;
  }

  // The value under `key` (any type), or nullptr; no fault.
  const Json* find(const char* key) const;

  // The value under `key` read by `reader`; a missing key is a fault.
  template <class F>
  read_value_t<F, Json> get(const char* key, F&& reader) {
    if (fault_) return {};
    const Json* v = find(key);
    if (!v) {
      fault_ = missing_field(key);
      return {};
    }
    return take(*v, reader);
  }
  // Absent or null: nullopt.
  template <class F>
  std::optional<read_value_t<F, Json>> optional(const char* key, F&& reader) {
    if (fault_) return std::nullopt;
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto out = take(*v, reader);
    if (fault_) return std::nullopt;
    return out;
  }
  template <class F>
  std::vector<read_value_t<F, Json>> list(const char* key, F&& reader) {
    return get(key, [&](const Json& v) { return fields::list(v, reader); });
  }

  std::string text(const char* key) { return get(key, fields::text); }
  std::vector<std::string> texts(const char* key) { return get(key, fields::texts); }
  bool flag(const char* key) { return get(key, fields::flag); }
  double number(const char* key) { return get(key, fields::number); }
  template <std::integral T>
  T whole(const char* key) {
    return get(key, fields::whole<T>);
  }
  std::optional<std::string> optional_text(const char* key) { return optional(key, fields::text); }

 private:
  template <class F>
  read_value_t<F, Json> take(const Json& v, F& reader) {
    auto r = reader(v);
    if (!r) {
      fault_ = std::move(r.error());
      return {};
    }
    return std::move(*r);
  }

  const Json& j_;
  std::span<const char* const> keys_;  // the sequence form's order
  std::optional<std::string> fault_;
};

}  // namespace base::fields

// ---- readers of the strict reader's values
//
// Same words; each fault ends where the value at fault ends (`Value::end`).
namespace base::strict {

std::unexpected<Fault> wrong_type(const Value& v, std::string_view expected);
std::unexpected<Fault> wrong_value(const Value& v, std::string_view expected);

Result<std::string> text(const Value& v);
Result<bool> flag(const Value& v);

// An integer as written within [lo, hi]; a number with a fraction or an
// exponent is of the wrong type, an integer outside is a wrong value.
Result<std::int64_t> signed_in(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view name);
Result<std::uint64_t> unsigned_in(const Value& v, std::uint64_t hi, std::string_view name);

template <std::integral T>
Result<T> whole(const Value& v) {
  using L = std::numeric_limits<T>;
  constexpr std::string_view name = fields::type_name<T>();
  if constexpr (std::is_signed_v<T>) {
    auto n = signed_in(v, L::min(), L::max(), name);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  } else {
    auto n = unsigned_in(v, L::max(), name);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
}

template <class F>
Result<std::vector<fields::read_value_t<F, Value>>> list(const Value& v, F&& reader) {
  if (v.kind != Value::Kind::Array) return wrong_type(v, fields::kSequence);
  std::vector<fields::read_value_t<F, Value>> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = reader(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A sequence of exactly `n` values ("a tuple of size N").
Result<const std::vector<Value>*> tuple(const Value& v, std::size_t n);

Result<std::vector<std::string>> texts(const Value& v);

// One field of a record: its key, whether it must be present, and how its
// value is stored.
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(const Value&)> take;
};

// A field stored into `slot` by `reader`.
template <class T, class R>
Field field(std::string_view key, bool required, T& slot, R reader) {
  return Field{key, required, [&slot, reader](const Value& v) -> Result<void> {
                 auto r = reader(v);
                 if (!r) return std::unexpected(std::move(r.error()));
                 slot = std::move(*r);
                 return {};
               }};
}

// Reads an object's known fields: any order, unknown keys ignored; a known
// key given twice is a fault at that key, a required key missing is one at
// the end of the object. `expected` names the record ("struct Item").
Result<void> read_fields(const Value& v, std::string_view expected, std::vector<Field> known);
}  // namespace base::strict
