/*
 * Decides which of the host's own commands the page may call and words the refusal for the rest.
 * The permission set is one fixed table built at compile time, so nothing here changes at run time
 * and the functions can be called from any thread without a lock. A check looks at the caller
 * first and at the table second. The refusal text is built from the identifier alone and does not
 * consult the table.
 */
#include "host/permissions.hpp"

#include <algorithm>
#include <array>

namespace permissions {

namespace {

// The host's core default sets, the dialog component's open and message and
// the window component's set_fullscreen, close and destroy.
constexpr std::array<std::string_view, 98> kAllowed = {
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|framework_version",
    // dialog (2)
    "plugin:dialog|message", "plugin:dialog|open",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (31)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|destroy",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|set_fullscreen", "plugin:window|set_theme", "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

// The span points into the constant table, which has static storage, so a caller may keep it for
// the life of the program.
std::span<const std::string_view> allowed_commands() { return kAllowed; }

// Both conditions on the caller must hold before the name counts at all. A default-made Caller
// meets them, so code that serves another window or page has to fill in both fields.
bool allowed(std::string_view identifier, const Caller& caller) {
  if (caller.window != "main" || !caller.packaged_page) return false;
  // The match is exact and case-sensitive on the whole identifier, prefix included: "window|close"
  // is not found, "plugin:window|close" is.
  return std::find(kAllowed.begin(), kAllowed.end(), identifier) != kAllowed.end();
}

std::string refusal_text(std::string_view identifier) {
  // "plugin:window|set_title" -> permission "window:allow-set-title".
  std::string text = std::string(identifier) + " not allowed";
  // An identifier without this prefix or without a bar gets only the first sentence: "foo" gives
  // "foo not allowed".
  constexpr std::string_view prefix = "plugin:";
  auto bar = identifier.find('|');
  // Once the prefix matches, the first bar lies at index 7 or later, so the length computed below
  // cannot wrap. In "plugin:window|set_title" the bar is at 13, and 13 - 7 = 6 characters give
  // "window".
  if (identifier.substr(0, prefix.size()) == prefix && bar != std::string_view::npos) {
    std::string command(identifier.substr(bar + 1));
    // Only the command part changes its underscores to hyphens; the component keeps its spelling.
    std::replace(command.begin(), command.end(), '_', '-');
    text += ". Permissions associated with this command: " +
            std::string(identifier.substr(prefix.size(), bar - prefix.size())) + ":allow-" + command;
  }
  return text;
}

}  // namespace permissions
