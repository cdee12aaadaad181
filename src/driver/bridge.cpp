#include "driver/bridge.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/fields.hpp"
#include "base/text.hpp"

namespace bridge {

namespace {

constexpr std::array<std::string_view, 12> kHostOperations = {
    "plugin:app|version",         "plugin:event|listen",         "plugin:event|unlisten",
    "plugin:dialog|open",         "plugin:dialog|message",       "plugin:window|set_fullscreen",
    "plugin:window|close",        "plugin:window|destroy",       "plugin:menu|new",
    "plugin:menu|set_as_app_menu", "plugin:resources|close",   "plugin:window|set_theme",
};

constexpr std::array<std::string_view, 7> kPredefined = {"Separator", "CloseWindow", "Copy",    "Cut",
                                                          "Paste",     "Minimize",    "Maximize"};

std::expected<std::vector<MenuItem>, std::string> parse_list(const base::Json& items, int depth);

std::expected<MenuItem, std::string> parse_item(const base::Json& j, int depth) {
  if (!j.is_object()) return std::unexpected("menu item is not an object");
  auto text_of = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(std::string("menu item `") + key + "` is not a string");
    return it->get<std::string>();
  };
  MenuItem m;
  auto text = text_of("text");
  if (!text) return std::unexpected(text.error());
  m.text = *text;
  if (j.contains("items")) {
    if (depth > 8) return std::unexpected("menu nested too deeply");
    m.kind = MenuItem::Submenu;
    auto sub = parse_list(j["items"], depth + 1);
    if (!sub) return std::unexpected(sub.error());
    m.items = std::move(*sub);
    return m;
  }
  if (j.contains("item")) {
    auto item = text_of("item");
    if (!item) return std::unexpected(item.error());
    if (std::find(kPredefined.begin(), kPredefined.end(), *item) == kPredefined.end())
      return std::unexpected("unknown predefined menu item " + base::quote(*item));
    m.kind = MenuItem::Predefined;
    m.predefined = *item;
    return m;
  }
  auto id = text_of("id");
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::unexpected("menu item without id");
  m.kind = MenuItem::Custom;
  m.id = *id;
  auto acc = text_of("accelerator");
  if (!acc) return std::unexpected(acc.error());
  if (!acc->empty()) {
    auto g = gtk_accelerator(*acc);
    if (!g) return std::unexpected("invalid accelerator " + base::quote(*acc));
    m.accelerator = *g;
  }
  return m;
}

std::expected<std::vector<MenuItem>, std::string> parse_list(const base::Json& items, int depth) {
  if (!items.is_array()) return std::unexpected("menu items are not a list");
  std::vector<MenuItem> out;
  for (const auto& j : items) {
    auto m = parse_item(j, depth);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

std::string envelope(const commands::Reply& reply) {
  return reply.ok ? "{\"ok\":true,\"value\":" + reply.json + "}" : "{\"ok\":false,\"error\":" + reply.json + "}";
}

std::span<const std::string_view> host_operations() { return kHostOperations; }

Routed route(std::string_view name, const permissions::Caller& caller) {
  if (name.substr(0, 7) != "plugin:") return {Route::Application, std::nullopt};
  if (!permissions::allowed(name, caller)) return {Route::Answered, commands::fail(permissions::refusal_text(name))};
  if (std::find(kHostOperations.begin(), kHostOperations.end(), name) == kHostOperations.end())
    return {Route::Answered, commands::fail(commands::not_found_text(std::string(name)))};
  return {Route::Host, std::nullopt};
}

std::string too_deep_text(std::string_view command, std::string_view key, std::string_view fault) {
  return base::fields::invalid_args(key, command, fault);
}

std::expected<std::vector<MenuItem>, std::string> parse_menu(const base::Json& items) {
  return parse_list(items, 0);
}

std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string mods, key;
  size_t pos = 0;
  std::vector<std::string> parts;
  while (pos <= accelerator.size()) {
    size_t next = accelerator.find('+', pos);
    // A trailing "+" is the plus key itself ("CmdOrCtrl++").
    if (next == pos && next + 1 == accelerator.size()) next = accelerator.size();
    if (next == std::string_view::npos) next = accelerator.size();
    parts.emplace_back(accelerator.substr(pos, next - pos));
    pos = next + 1;
  }
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = base::ascii_lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
        m == "command")
      mods += "<Control>";
    else if (m == "shift")
      mods += "<Shift>";
    else if (m == "alt" || m == "option")
      mods += "<Alt>";
    else if (m == "super" || m == "meta")
      mods += "<Super>";
    else
      return std::nullopt;
  }
  const std::string& k = parts.back();
  static const std::pair<const char*, const char*> named[] = {
      {",", "comma"},     {".", "period"},   {"/", "slash"},       {";", "semicolon"}, {"=", "equal"},
      {"-", "minus"},     {"+", "plus"},     {"[", "bracketleft"}, {"]", "bracketright"},
      {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"},     {"escape", "Escape"},
      {"esc", "Escape"},  {"backspace", "BackSpace"}, {"delete", "Delete"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"},   {"right", "Right"}, {"home", "Home"},    {"end", "End"},
  };
  if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    key = base::ascii_lower(k);
  } else {
    auto lk = base::ascii_lower(k);
    for (auto& [from, to] : named)
      if (lk == from) key = to;
    if (key.empty() && lk.size() >= 2 && lk[0] == 'f' &&
        std::all_of(lk.begin() + 1, lk.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      key = "F" + lk.substr(1);
  }
  if (key.empty()) return std::nullopt;
  return mods + key;
}

}  // namespace bridge
