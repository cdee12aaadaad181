// The application's lifecycle: the setup hook, the window-close guard and
// what quit waits for.
#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

#include "host/app_state.hpp"
#include "host/host.hpp"

namespace app {

namespace fs = std::filesystem;

// The setup hook: prepares folders, catalogue and cache and makes AppState.
std::expected<std::shared_ptr<AppState>, std::string> setup(host::Host& host);
// The text a host prints when the hook failed.
std::string setup_failure_text(const std::string& error);

// Why start-up failed, as the window tells the user. CatalogReadOnly: the
// catalogue file (not its folder) may not be written.
enum class SetupProblem { Damaged, ReadOnly, Full, Other, CatalogReadOnly };
struct SetupFailure {
  SetupProblem problem = SetupProblem::Other;
  std::string error;                 // the hook's own text
  fs::path catalog;                  // <data folder>/catalog.sqlite
  std::optional<fs::path> backup;    // the newest backup (damaged catalogue only)
  std::int64_t backup_written = 0;   // its modification time (seconds since the epoch)
  std::optional<std::int64_t> backup_marks;  // how many marks it holds, when it can be read
};
// What the data folder's volume says of itself.
struct FolderFacts {
  bool read_only = false;
  std::uint64_t free_bytes = UINT64_MAX;
};
// Below this much room the data folder counts as full (the database library
// needs a few pages to open a catalogue).
inline constexpr std::uint64_t kFullBelow = 256 * 1024;
FolderFacts folder_facts(const fs::path& data);
SetupFailure explain_setup_failure(const fs::path& data, const std::string& error, const FolderFacts& facts);

// The window's texts for a failed start, in English or (a language code
// starting "ro") Romanian. `restore` is empty unless the catalogue is damaged;
// `without` names going on without saving marks. `running`: the catalogue
// turned out damaged while the program was in use, not at its start.
struct SetupFailureText {
  std::string title, body, restore, without, quit;
};
SetupFailureText setup_failure_text(const SetupFailure& failure, std::string_view language, bool running = false);

// The page's name of a problem ("damaged", "readOnly", "catalogReadOnly",
// "full", "other").
std::string problem_name(SetupProblem problem);

// Start-up when the user chose to go on without saving marks: no catalogue
// step runs, the catalogue is only ever read (store::keep_read_only), and
// what must still be written (transfer bookkeeping, previews, the
// diagnostics log) goes to this session's own folder where the data or
// cache folder takes nothing. The state says why marks are not saved.
std::expected<std::shared_ptr<AppState>, std::string> setup_without_catalog(host::Host& host,
                                                                            const SetupFailure& failure);
// The previews' limit in a session's folder kept in memory: 128 MiB, or a
// quarter of the room left there when that is less.
inline constexpr std::uint64_t kSessionCacheLimit = 128ull * 1024 * 1024;
std::uint64_t session_cache_limit(std::uint64_t free_bytes);
// Removes the throwaway catalogues (see transfer_catalog) of processes that
// are gone from a session folder; this process's own at its exit.
void sweep_unsaved_catalogs(const fs::path& session);
void remove_unsaved_catalog();
// This session's own folder for that: "com.kavro.sorvin" in
// $XDG_RUNTIME_DIR (memory the user owns), else a private folder in the
// temporary folder; created 0700.
std::expected<fs::path, std::string> session_folder();

// The catalogue a transfer carries marks in. A copy in a session that saves
// nothing carries them into a throwaway one in the session's folder (the
// copy's marks last as long as the session). A move always uses the real
// catalogue: there the carrying over fails, and since a source is removed
// only after its marks were carried, the originals stay where they are.
fs::path transfer_catalog(const AppState& state, bool moving);

// For a damaged catalogue: puts it aside and restores the newest backup (or,
// with none, leaves the place free for an empty one); start-up may then be
// tried again.
base::Status recover_catalog(const SetupFailure& failure);

// Window-close guard: true when the window may close. While a transfer or an
// exclusive task runs the close is refused and a running transfer is asked
// to cancel (TRANSFER 1 -> 2).
bool close_requested();

// What quit waits for, in this order: a running transfer is asked to cancel
// (TRANSFER 1 -> 2) and waited for, then the exclusive task, polling every
// 30 ms; then the metadata writer; then a layout export, which is asked to
// stop first. No overall time limit.
struct QuitWaits {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> metadata_idle;  // xmp::wait_idle
  std::function<void()> layout_idle;    // layout_export::wait_idle
};
QuitWaits quit_waits();
void wait_for_quit(const QuitWaits& waits);

}  // namespace app
