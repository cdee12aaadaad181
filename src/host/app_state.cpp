#include "host/app_state.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace app {

namespace {
std::mutex release_config_mutex;
std::optional<std::string> release_config_override;
}  // namespace

std::string release_config_text() {
  {
    std::lock_guard lock(release_config_mutex);
    if (release_config_override) return *release_config_override;
  }
#ifdef KAVRO_TEST_HOOKS
  // Test builds: a file named by KAVRO_TEST_RELEASE_CONFIG replaces the
  // built-in configuration, so that an installed copy can be updated from a
  // test's own feed, key and certificate. Release builds never read it.
  if (const char* path = std::getenv("KAVRO_TEST_RELEASE_CONFIG"); path && *path)
    if (auto text = base::read_file(path)) return *text;
#endif
  // Built into the program from the build settings.
  base::OJson config{{"updaterPublicKey", KAVRO_UPDATER_PUBLIC_KEY}, {"updaterEndpoint", KAVRO_UPDATER_ENDPOINT}};
  return base::dump(config);
}

void set_release_config_text(std::string text) {
  std::lock_guard lock(release_config_mutex);
  release_config_override = std::move(text);
}

std::expected<ReleaseConfig, std::string> parse_release_config(const std::string& text) {
  try {
    auto j = base::Json::parse(text);
    ReleaseConfig c;
    c.updaterPublicKey = j.at("updaterPublicKey").get<std::string>();
    c.updaterEndpoint = j.at("updaterEndpoint").get<std::string>();
    if (auto ca = j.find("updaterCaFile"); ca != j.end()) c.updaterCaFile = ca->get<std::string>();
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<fs::path> development_folder() {
#ifdef KAVRO_DEV_TOOLS
  return fs::path(KAVRO_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

fs::path resolve_preview_tool(const fs::path& resources, const std::optional<fs::path>& dev_folder) {
  fs::path tool = resources / "native/glimmet";
  std::error_code ec;
  bool present = fs::exists(fs::symlink_status(tool, ec)) || fs::exists(fs::symlink_status(tool.parent_path() / "tessary.exe", ec));
  if (!present && dev_folder) return *dev_folder / "native/glimmet";
  return tool;
}

}  // namespace app
