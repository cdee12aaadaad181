#include "updates/plist.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expat.h>

#include "updates/detail.hpp"

namespace updates {

using base::Json;
using detail::ascii_digit;

namespace {

struct PlistReader {
  struct Frame {
    enum Kind { Root, Dict, Array } kind;
    Json value;
    std::optional<std::string> key;
  };
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::optional<Json> root;
  std::string leaf;  // element whose text is being collected
  std::string text;
  std::string error;
  bool seen_plist = false;

  void stop(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void add(Json value) {
    if (stack.empty()) return stop("value outside <plist>");
    Frame& top = stack.back();
    switch (top.kind) {
      case Frame::Root:
        if (root) return stop("more than one top-level value");
        root = std::move(value);
        break;
      case Frame::Dict:
        if (!top.key) return stop("dictionary value without a key");
        top.value[*top.key] = std::move(value);
        top.key.reset();
        break;
      case Frame::Array: top.value.push_back(std::move(value)); break;
    }
  }

  static bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.substr(0, 1))) s.remove_prefix(1);
    while (!s.empty() && blank(s.substr(s.size() - 1))) s.remove_suffix(1);
    return s;
  }

  void start_element(const std::string& name) {
    if (!leaf.empty()) return stop("element inside <" + leaf + ">");
    if (name == "plist") {
      if (seen_plist || !stack.empty()) return stop("nested <plist>");
      seen_plist = true;
      stack.push_back({Frame::Root, Json(), std::nullopt});
      return;
    }
    if (stack.empty()) return stop("document is not a property list");
    if (stack.back().kind == Frame::Dict && name != "key" && !stack.back().key) return stop("dictionary value without a key");
    if (stack.back().kind == Frame::Dict && name == "key" && stack.back().key) return stop("dictionary key without a value");
    if (name == "dict") {
      stack.push_back({Frame::Dict, Json::object(), std::nullopt});
    } else if (name == "array") {
      stack.push_back({Frame::Array, Json::array(), std::nullopt});
    } else if (name == "key" || name == "string" || name == "integer" || name == "real" || name == "true" ||
               name == "false") {
      if (name == "key" && stack.back().kind != Frame::Dict) return stop("<key> outside a dictionary");
      leaf = name;
      text.clear();
    } else if (name == "date" || name == "data") {
      stop("<" + name + "> has no JSON form");
    } else {
      stop("unknown element <" + name + ">");
    }
  }

  void end_element(const std::string& name) {
    if (!leaf.empty()) {
      std::string kind = std::move(leaf);
      leaf.clear();
      if (kind == "key") {
        stack.back().key = text;
      } else if (kind == "string") {
        add(Json(text));
      } else if (kind == "true" || kind == "false") {
        if (!blank(text)) return stop("text inside <" + kind + ">");
        add(Json(kind == "true"));
      } else if (kind == "integer") {
        auto t = trim(text);
        bool negative = !t.empty() && t[0] == '-';
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
        if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return ascii_digit(c); }))
          return stop("invalid <integer>");
        errno = 0;
        std::uint64_t n = std::strtoull(std::string(t).c_str(), nullptr, 10);
        if (errno == ERANGE) return stop("<integer> out of range");
        if (negative) {
          if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return stop("<integer> out of range");
          add(Json(n == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n)));
        } else {
          add(Json(n));
        }
      } else if (kind == "real") {
        std::string t(trim(text));
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(t.c_str(), &end);
        if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) return stop("invalid <real>");
        add(Json(d));
      }
      return;
    }
    if (name == "dict" || name == "array") {
      if (stack.empty()) return stop("unbalanced <" + name + ">");
      Frame done = std::move(stack.back());
      if (done.key) return stop("dictionary key without a value");
      stack.pop_back();
      add(std::move(done.value));
    } else if (name == "plist") {
      if (!root) return stop("empty property list");
      stack.pop_back();
    }
  }

  void characters(std::string_view s) {
    if (!leaf.empty()) text.append(s);
    else if (!blank(s)) stop("text outside a value");
  }
};

}  // namespace

std::expected<Json, std::string> plist_json(std::string_view xml) {
  PlistReader r;
  r.parser = XML_ParserCreate(nullptr);
  if (!r.parser) return std::unexpected(std::string("out of memory"));
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(
      r.parser,
      [](void* u, const XML_Char* name, const XML_Char**) { static_cast<PlistReader*>(u)->start_element(name); },
      [](void* u, const XML_Char* name) { static_cast<PlistReader*>(u)->end_element(name); });
  XML_SetCharacterDataHandler(r.parser, [](void* u, const XML_Char* s, int len) {
    static_cast<PlistReader*>(u)->characters(std::string_view(s, static_cast<size_t>(len)));
  });
  auto status = XML_Parse(r.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (status != XML_STATUS_OK && r.error.empty()) r.error = XML_ErrorString(XML_GetErrorCode(r.parser));
  XML_ParserFree(r.parser);
  if (!r.error.empty()) return std::unexpected(r.error);
  if (!r.root) return std::unexpected(std::string("empty property list"));
  if (!r.root->is_object() && !r.root->is_array()) return std::unexpected(std::string("top-level value is not a collection"));
  return *r.root;
}

}  // namespace updates
