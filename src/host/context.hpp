// The application context: the constant configuration the window host is
// built from (product, window, security policy, asset scope, updater
// settings, the page's permissions and the packaged page). Built once at
// start-up on its own thread and read-only afterwards.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace context {

struct WindowConfig {
  std::string label;
  std::string url;  // the packaged page to show
  std::string title;
  double width, height;
  double min_width, min_height;
  bool resizable, maximizable, minimizable, closable, decorations, visible, focus;
  bool fullscreen, maximized, transparent, always_on_top;
  bool file_drop;  // drops are taken by the host, never opened as a page
  bool zoom_hotkeys, browser_extensions, incognito;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;                    // the policy sent with every HTML answer
  std::string asset_scope;            // "$APPCACHE/**"
  std::string frontend_dist;          // where the page build came from
  std::vector<std::string> icons;  // the bundle's icon files, as the build names them
  // The window icons, smallest first; the first is the default window icon
  // (32 x 32 RGBA, decoded at build time from icons/32x32.png).
  std::span<const assets::Icon> window_icons;
  UpdaterConfig updater;
  std::string package_name;
  const assets::AssetTable* assets;

  const WindowConfig& main_window() const { return windows.front(); }
};

// Straight construction of the constants around the packaged page. Throws
// only when a packaged constant does not read (the program then stops with
// status 101).
ApplicationContext build_context(const assets::AssetTable& assets);

// The origin the packaged page is served from, and the asset scheme.
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kAssetOrigin = "asset://localhost";

}  // namespace context
