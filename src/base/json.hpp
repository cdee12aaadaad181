// JSON output rules shared by every module.
//  - typed records: `OJson` (keys in declared order);
//  - free-form maps: `Json` (keys in ascending byte order);
//  - always compact (`dump()` without indent);
//  - texts that may not be UTF-8 (paths, tool output) go through `lossy_utf8`
//    before they reach a JSON value.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace base {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;


// A path as UTF-8 text for the page.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Compact text of a JSON value; never throws on texts built with lossy_utf8.
template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// How a decoding error names a value: "null", "boolean `true`",
// "string \"400\"", "integer `3`", "floating point `1.5`", "sequence", "map".
std::string describe(const Json& value);

// A JSON text read for a request from outside: containers may nest at most
// `max_depth` levels below the top value (which is at depth 0). A deeper
// container is passed over without entering the tree, so the result can be
// copied and written out without deep recursion; `too_deep` then holds
// "recursion limit exceeded at line L column C" (the column of its opening
// bracket) and `keys` the member keys of the objects around it, outermost
// first (an array contributes an empty key). Syntax errors throw
// `Json::parse_error` as `Json::parse` does.
// The text's size in the tree is bounded too: at most `kMaxRequestValues`
// values, of which at most `kMaxRequestContainers` objects and arrays (a
// line of a few bytes per container would otherwise cost a hundred times
// its length). Past either the reading stops, and `too_large` holds
// "more than N values" or "more than N objects and arrays".
inline constexpr int kMaxRequestDepth = 512;
inline constexpr std::size_t kMaxRequestValues = 1000000;
inline constexpr std::size_t kMaxRequestContainers = 100000;
struct BoundedJson {
  Json value;
  std::optional<std::string> too_deep;
  std::vector<std::string> keys;
  std::optional<std::string> too_large;
};
BoundedJson parse_bounded(std::string_view text, int max_depth = kMaxRequestDepth);

// A JSON string literal for `text` (quotes included).
inline std::string quote(std::string_view text) { return dump(Json(lossy_utf8(text))); }

}  // namespace base
