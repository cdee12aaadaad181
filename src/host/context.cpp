#include "host/context.hpp"

#include <regex>
#include <stdexcept>

#include "base/version.hpp"
#include "host/app_state.hpp"
#include "host/host.hpp"

namespace context {

namespace {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release part.
void check_version(const std::string& v) {
  static const std::regex semver(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(v, semver)) throw std::runtime_error("invalid version " + v);
}

}  // namespace

ApplicationContext build_context(const assets::AssetTable& assets) {
  ApplicationContext c;
  c.product_name = "KAVRO Sorvin";
  c.version = std::string(base::program_version());
  c.identifier = host::kIdentifier;

  WindowConfig w{};
  w.label = "main";
  w.url = "index.html";
  w.title = "KAVRO Sorvin";
  w.width = 1440;
  w.height = 920;
  w.min_width = 720;
  w.min_height = 480;
  w.resizable = w.closable = w.decorations = w.focus = true;
  w.fullscreen = w.maximized = w.transparent = w.always_on_top = false;
  w.file_drop = true;
  w.zoom_hotkeys = false;
  c.windows.push_back(w);

  // The page reaches the core through WebKit's message handler and the
  // cache through the asset: scheme; it fetches nothing else. No loop-back
  // host names: nothing of this program serves them, so they could only
  // reach whatever else listens on this machine.
  c.csp =
      "default-src 'self'; img-src 'self' asset: data:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'self'";
  c.asset_scope = "$APPCACHE/**";

  // The updater settings are the release configuration's key and feed.
  auto release = app::parse_release_config(app::release_config_text());
  if (!release) throw std::runtime_error("release config: " + release.error());
  c.updater.endpoints = {release->updaterEndpoint};
  c.updater.pubkey = release->updaterPublicKey;
  c.updater.require_signed_version = true;

  check_version(c.version);
  c.assets = &assets;
  c.window_icons = assets.icons;
  return c;
}

}  // namespace context
