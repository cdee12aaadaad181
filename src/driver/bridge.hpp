// The host side of the page's bridge, without GTK: how one call from the
// page is routed, the envelope every call resolves with, the names of the
// host's own events and the application menu's description.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "host/permissions.hpp"

namespace bridge {

// Every call resolves with {"ok":true,"value":V} or {"ok":false,"error":E};
// the page turns that into resolve or reject, so an error may be a text or
// an object.
std::string envelope(const commands::Reply& reply);

// The refusal of arguments nested deeper than the request reader allows: the
// host's decoding text, naming the argument that holds the deep part (`key`,
// "args" when the arguments themselves are no object) and the reader's fault.
std::string too_deep_text(std::string_view command, std::string_view key, std::string_view fault);

// The host operations the page uses; every other allowed host command
// answers not found.
std::span<const std::string_view> host_operations();

enum class Route {
  Application,  // one of the application's commands (or not found there)
  Host,         // a host operation the host runs
  Answered,     // refused or not found: `answer` holds the rejection
};
struct Routed {
  Route route;
  std::optional<commands::Reply> answer;
};
Routed route(std::string_view name, const permissions::Caller& caller);

// Events the host itself sends to the page.
inline constexpr const char* kCloseRequested = "window:close-requested";
inline constexpr const char* kMenuChosen = "window:menu";
// Payload true or false: the window entered or left full screen, whoever asked.
inline constexpr const char* kFullscreenChanged = "window:fullscreen";

// ---- the application menu ----

struct MenuItem {
  enum Kind { Submenu, Custom, Predefined } kind = Custom;
  std::string id;           // custom items
  std::string text;         // optional for predefined items
  std::string accelerator;  // custom items, GTK form ("<Control>o"); empty for none
  std::string predefined;   // "Separator", "CloseWindow", "Copy", "Cut", "Paste", "Minimize", "Maximize"
  std::vector<MenuItem> items;
};
// Reads the page's nested description: an array of entries, each a submenu
// {text, items}, a custom item {id, text, accelerator?} or a predefined
// item {item, text?}.
std::expected<std::vector<MenuItem>, std::string> parse_menu(const base::Json& items);
// "CmdOrCtrl+Shift+O" -> "<Control><Shift>o"; "CmdOrCtrl" and "Cmd" are
// Ctrl here. Nothing for an unreadable accelerator.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace bridge
