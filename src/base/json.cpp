#include "base/json.hpp"

namespace base {


std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + dump(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::int64_t, std::string> integer_in(const Json& v, std::int64_t lo, std::int64_t hi,
                                                    const char* type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return std::unexpected("invalid value: " + describe(v) + ", expected " + type);
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::unexpected("invalid value: " + describe(v) + ", expected " + type);
    return n;
  }
  return std::unexpected("invalid type: " + describe(v) + ", expected " + type);
}

}  // namespace base
