// XML property lists, as the bundle metadata of an update archive.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace updates {

// An XML property list as JSON (dictionaries, arrays, strings, numbers and
// booleans; dates and data have no JSON form and fail).
std::expected<base::Json, std::string> plist_json(std::string_view xml);

}  // namespace updates
