/*
 * Checks the kind and range of parsed values and hands back either a typed value or a fault. The
 * Json readers give the fault's text alone; the strict ones borrow that wording and add the offset
 * where the fault ends. Record looks fields up by key, or by position when the record is an array,
 * and a fault found while constructing it makes the later typed reads yield empty values.
 * read_fields works the other way round: it walks the members as they stand and passes each known
 * one to its field.
 */
#include "base/fields.hpp"

#include <charconv>

namespace base::fields {

// ---- texts

std::string shown::boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string shown::string(std::string_view utf8) { return "string " + quote(utf8); }
std::string shown::integer(std::string_view written) { return "integer `" + std::string(written) + "`"; }
std::string shown::floating(std::string_view written) { return "floating point `" + std::string(written) + "`"; }

std::string invalid_type(std::string_view shown, std::string_view expected) {
  return "invalid type: " + std::string(shown) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view shown, std::string_view expected) {
  return "invalid value: " + std::string(shown) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The separator depends on whether the list is still empty: variants a and b give "`a`, `b`".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  std::string list;
  for (auto v : variants) list += (list.empty() ? "`" : ", `") + std::string(v) + "`";
  return "unknown variant `" + std::string(value) + "`, expected one of " + list;
}

// ---- Json values

Read<std::string> text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), kString));
  return v.get<std::string>();
}

Read<bool> flag(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(describe(v), kBoolean));
  return v.get<bool>();
}

Read<double> number(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(describe(v), kF64));
  return v.get<double>();
}

Read<std::vector<std::string>> texts(const Json& v) { return list(v, text); }

Read<std::int64_t> signed_in(const Json& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  // Unsigned storage is tested first because is_number_integer holds for it too:
  // 18446744073709551615 fetched as a signed value would turn into -1 and pass the range of an
  // i32.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // A negative `hi` is ruled out before the cast, which would turn it into a huge bound.
    if (hi < 0 || n > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(describe(v), name));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::unexpected(invalid_value(describe(v), name));
    return n;
  }
  return std::unexpected(invalid_type(describe(v), name));
}

Read<std::uint64_t> unsigned_in(const Json& v, std::uint64_t hi, std::string_view name) {
  // Goes by how the number is stored, so 3.0 is a wrong type even though its value is whole.
  if (!v.is_number_integer()) return std::unexpected(invalid_type(describe(v), name));
  // Either storage: a value built in code keeps a positive integer signed.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::unexpected(invalid_value(describe(v), name));
  const auto n = v.get<std::uint64_t>();
  if (n > hi) return std::unexpected(invalid_value(describe(v), name));
  return n;
}

Read<std::size_t> variant(const Json& v, std::string_view expected, std::span<const std::string_view> variants) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), expected));
  // get_ref borrows the string without a copy; it throws on another type, hence the check above.
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (s == variants[i]) return i;
  return std::unexpected(unknown_variant(s, variants));
}

// ---- records

std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault) {
  std::string out = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
  if (!fault.empty()) out += ": " + std::string(fault);
  return out;
}

Record::Record(const Json& j, std::string_view expected) : j_(j) {
  if (!j.is_object()) fault_ = invalid_type(describe(j), expected);
}

// In an object the first absent key in the order of `keys` is the fault; a key holding null counts
// as present and extra keys are ignored.
Record::Record(const Json& j, std::string_view expected, std::span<const char* const> keys) : j_(j) {
  if (j.is_object()) {
    for (const char* key : keys)
      if (!j.contains(key)) {
        fault_ = missing_field(key);
        return;
      }
  } else if (j.is_array()) {
    // The span is kept, not copied, so the array of keys must outlive the record. The object form
    // leaves it empty, since find then goes by name.
    keys_ = keys;
    if (j.size() != keys.size())
      fault_ = invalid_length(j.size(), std::string(expected) + " with " + std::to_string(keys.size()) + " elements");
  } else {
    fault_ = invalid_type(describe(j), expected);
  }
}

const Json* Record::find(const char* key) const {
  if (j_.is_array()) {
    // Both bounds matter: find does not look at the fault, so with 4 keys and 3 elements the last
    // key gives nullptr instead of reading past the array.
    for (std::size_t i = 0; i < keys_.size() && i < j_.size(); ++i)
      if (std::string_view(keys_[i]) == key) return &j_[i];
    return nullptr;
  }
  if (!j_.is_object()) return nullptr;
  auto it = j_.find(key);
  return it == j_.end() ? nullptr : &*it;
}

}  // namespace base::fields

namespace base::strict {

std::unexpected<Fault> wrong_type(const Value& v, std::string_view expected) {
  return std::unexpected(Fault{fields::invalid_type(describe(v), expected), v.end});
}

std::unexpected<Fault> wrong_value(const Value& v, std::string_view expected) {
  return std::unexpected(Fault{fields::invalid_value(describe(v), expected), v.end});
}

Result<std::string> text(const Value& v) {
  if (v.kind != Value::Kind::String) return wrong_type(v, fields::kString);
  return v.text;
}

Result<bool> flag(const Value& v) {
  if (v.kind != Value::Kind::Bool) return wrong_type(v, fields::kBoolean);
  return v.boolean;
}

Result<std::vector<std::string>> texts(const Value& v) { return list(v, text); }

// The strict reader checked the digits; from_chars fails only when the
// number does not fit 64 bits, which is outside every range.
Result<std::int64_t> signed_in(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (v.kind != Value::Kind::Number || !v.integral) return wrong_type(v, name);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // Stopping before the end of the text counts as a wrong value too, so a partly read number is
  // not returned.
  if (ec != std::errc() || end != v.text.data() + v.text.size() || n < lo || n > hi) return wrong_value(v, name);
  return n;
}

Result<std::uint64_t> unsigned_in(const Value& v, std::uint64_t hi, std::string_view name) {
  if (v.kind != Value::Kind::Number || !v.integral) return wrong_type(v, name);
  // The sign alone decides, so even `-0` is refused. front() needs the number's text to be
  // non-empty.
  if (v.text.front() == '-') return wrong_value(v, name);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size() || n > hi) return wrong_value(v, name);
  return n;
}

// The pointer leads into `v` itself, so it holds only while `v` lives and its items stay
// unchanged.
Result<const std::vector<Value>*> tuple(const Value& v, std::size_t n) {
  const std::string what = "a tuple of size " + std::to_string(n);
  if (v.kind != Value::Kind::Array) return wrong_type(v, what);
  if (v.items.size() != n) return std::unexpected(Fault{fields::invalid_length(v.items.size(), what), v.end});
  return &v.items;
}

// Faults in members come in the order of the object, missing keys afterwards in the order of
// `known`. Slots filled before a fault keep their new values.
Result<void> read_fields(const Value& v, std::string_view expected, std::vector<Field> known) {
  if (v.kind != Value::Kind::Object) return wrong_type(v, expected);
  std::vector<bool> seen(known.size(), false);
  for (const auto& m : v.members) {
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (known[k].key != m.key) continue;
      // Tested before the value is read, so a repeated key is reported as a duplicate even if its
      // second value also has the wrong type.
      if (seen[k]) return std::unexpected(Fault{fields::duplicate_field(m.key), m.key_end});
      seen[k] = true;
      if (auto r = known[k].take(m.value); !r) return r;
      break;
    }
  }
  // Absence is certain only once all members have been seen. An optional field that is absent
  // never has its take called, so its slot keeps what the caller put there.
  for (std::size_t k = 0; k < known.size(); ++k)
    if (known[k].required && !seen[k]) return std::unexpected(Fault{fields::missing_field(known[k].key), v.end});
  return {};
}

}  // namespace base::strict
