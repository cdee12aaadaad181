#include "commands/lifecycle.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "layout/export.hpp"
#include "previews/preview.hpp"
#include "library/store.hpp"
#include "transfer/flags.hpp"
#include "sync/xmp.hpp"

namespace app {

namespace {
std::expected<void, std::string> create_folder_all(const fs::path& p) {
  // Every missing parent too, mode 0777 before the umask; existing is fine.
  std::string acc;
  const std::string& s = p.native();
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    acc = s.substr(0, next);
    if (!acc.empty()) {
      if (::mkdir(acc.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(base::last_os_error());
    }
    pos = next + 1;
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error(EEXIST));
  return {};
}
}  // namespace

std::expected<std::shared_ptr<AppState>, std::string> setup(host::Host& host) {
  auto data = host.data_dir();
  if (!data) return std::unexpected(data.error());
  auto cache = host.cache_dir();
  if (!cache) return std::unexpected(cache.error());
  if (auto r = create_folder_all(*data); !r) return std::unexpected(r.error());
  if (auto r = create_folder_all(*cache); !r) return std::unexpected(r.error());

  auto state = std::make_shared<AppState>();
  state->catalog = *data / "catalog.sqlite";
  // The one-time copy of the catalogue as it stood before this version, then
  // one opening so that its tables exist.
  if (auto r = store::backup_catalog(state->catalog, true); !r) return std::unexpected(r.error());
  if (auto r = store::connect(state->catalog); !r) return std::unexpected(r.error());

  auto resources = host.resources_dir();
  if (!resources) return std::unexpected(resources.error());
  state->preview_tool = resolve_preview_tool(*resources, development_folder());
  preview::trim(*cache, preview::kCacheLimit);
  state->cache = *cache;
  state->diagnostics_log = *data / "diagnostics.log";
  return state;
}

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

bool close_requested() {
  if (transfer::TRANSFER.load() == 0 && TRANSFER_TASK.load() == 0) return true;
  std::uint8_t expected = 1;
  transfer::TRANSFER.compare_exchange_strong(expected, 2);
  return false;
}

QuitWaits quit_waits() {
  return {[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, [] { xmp::wait_idle(); },
          [] { layout_export::wait_idle(); }};
}

void wait_for_quit(const QuitWaits& waits) {
  constexpr std::chrono::milliseconds poll{30};
  std::uint8_t running = 1;
  transfer::TRANSFER.compare_exchange_strong(running, 2);
  while (transfer::TRANSFER.load() != 0) waits.sleep(poll);
  while (TRANSFER_TASK.load() != 0) waits.sleep(poll);
  waits.metadata_idle();
  waits.layout_idle();
}

}  // namespace app
