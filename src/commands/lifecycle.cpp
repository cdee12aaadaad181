#include "commands/lifecycle.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "layout/export.hpp"
#include "previews/preview.hpp"
#include "library/codes.hpp"
#include "library/store.hpp"
#include "transfer/engine.hpp"
#include "transfer/files.hpp"
#include "transfer/flags.hpp"
#include "sync/xmp.hpp"
#include "updates/updates.hpp"

namespace app {

std::expected<std::shared_ptr<AppState>, std::string> setup(host::Host& host) {
  auto data = host.data_dir();
  if (!data) return std::unexpected(data.error());
  auto cache = host.cache_dir();
  if (!cache) return std::unexpected(cache.error());
  if (auto r = base::create_folder_all(*data); !r) return std::unexpected(r.error());
  if (auto r = base::create_folder_all(*cache); !r) return std::unexpected(r.error());

  auto state = std::make_shared<AppState>();
  state->catalog = *data / "catalog.sqlite";
  // An empty catalogue file is one that lost its marks, not a new one: the
  // database library would silently start it afresh.
  if (auto r = store::check_catalog(state->catalog); !r) return std::unexpected(r.error());
  // Damaged data pages leave the schema readable: start-up would pass and
  // every read of a mark fail. Checked before anything copies it.
  if (auto r = store::check_integrity(state->catalog, std::chrono::seconds(3)); !r) return std::unexpected(r.error());
  // The one-time copy of the catalogue as it stood before this version, then
  // one opening so that its tables exist.
  if (auto r = store::backup_catalog(state->catalog, true); !r) return std::unexpected(r.error());
  if (auto r = store::create_catalog(state->catalog); !r) return std::unexpected(r.error());
  if (auto r = store::connect(state->catalog); !r) return std::unexpected(r.error());
  // What runs that died left behind: half-written catalogue copies, the
  // temporary files and empty name claims of transfers, the staged copies
  // and unrecorded backups of XMP writes.
  store::remove_stale_backups(state->catalog);
  transfer::clear_dead_runs(*data / "transfers");
  transfer::settle_dead_runs(*data / "transfers", state->catalog);
  xmp::clear_dead_writes(state->catalog);
  // And what an update killed half-way left beside the bundle and in the
  // temporary folder.
  updates::sweep_leftovers();

  auto resources = host.resources_dir();
  if (!resources) return std::unexpected(resources.error());
  state->preview_tool = resolve_preview_tool(*resources, development_folder());
  preview::trim(*cache, preview::kCacheLimit);
  state->cache = *cache;
  state->diagnostics_log = *data / "diagnostics.log";
  return state;
}

// The line a failed start has always printed on standard error, kept word for
// word; the window tells the user in plain words (app/startup_failure.cpp).
std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

SetupFailure explain_setup_failure(const fs::path& data, const std::string& error, const FolderFacts& facts) {
  SetupFailure f;
  f.error = error;
  f.catalog = data / "catalog.sqlite";
  // The database library's own words for a file that is not (or no longer)
  // a whole database, and the empty file start-up refuses.
  if (contains(error, "file is not a database") || contains(error, "malformed") ||
      contains(error, store::kCatalogEmpty)) {
    f.problem = SetupProblem::Damaged;
    f.backup = store::newest_backup(f.catalog);
  } else if (facts.read_only || contains(error, "readonly database") || contains(error, "Read-only file system")) {
    f.problem = SetupProblem::ReadOnly;
  } else if (facts.free_bytes < kFullBelow || contains(error, "disk is full") ||
             contains(error, "No space left on device")) {
    // A full disk shows up as "disk I/O error" too: the free room decides.
    f.problem = SetupProblem::Full;
  }
  return f;
}

FolderFacts folder_facts(const fs::path& data) {
  FolderFacts facts;
  struct ::statvfs v {};
  // The folder itself or, when it could not be made, the nearest one above.
  fs::path p = data;
  while (::statvfs(p.c_str(), &v) != 0 && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  facts.free_bytes = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  facts.read_only = (v.f_flag & ST_RDONLY) != 0 || ::access(p.c_str(), W_OK) != 0;
  return facts;
}

SetupFailureText setup_failure_text(const SetupFailure& f, std::string_view language) {
  const bool ro = language.starts_with("ro");
  const std::string where = base::path_text(f.catalog);
  const std::string folder = base::path_text(f.catalog.parent_path());
  SetupFailureText t;
  t.quit = ro ? "Închide" : "Quit";
  switch (f.problem) {
    case SetupProblem::Damaged:
      t.title = ro ? "Catalogul este deteriorat" : "The catalogue is damaged";
      t.body = ro ? "KAVRO Sorvin nu poate citi catalogul cu marcajele fotografiilor:\n" + where +
                        "\n\nCa să nu piardă nimic, nu pornește cu el."
                  : "KAVRO Sorvin cannot read the catalogue that holds your photos' marks:\n" + where +
                        "\n\nSo as to lose nothing, it does not start with it.";
      if (f.backup) {
        t.body += ro ? "\n\nCea mai nouă copie de siguranță: " + base::path_text(*f.backup) +
                           "\nCatalogul deteriorat este păstrat în dosarul copiilor de siguranță."
                     : "\n\nThe newest backup: " + base::path_text(*f.backup) +
                           "\nThe damaged catalogue is kept in the backups folder.";
        t.restore = ro ? "Restaurează copia de siguranță" : "Restore the backup";
      } else {
        t.body += ro ? "\n\nNu există nicio copie de siguranță. Catalogul deteriorat poate fi pus deoparte "
                       "(în dosarul copiilor de siguranță) pentru a porni cu un catalog gol."
                     : "\n\nThere is no backup. The damaged catalogue can be put aside (into the backups "
                       "folder) to start with an empty catalogue.";
        t.restore = ro ? "Pune-l deoparte și pornește" : "Put it aside and start";
      }
      break;
    case SetupProblem::ReadOnly:
      t.title = ro ? "Dosarul de date nu poate fi scris" : "The data folder cannot be written";
      t.body = ro ? "KAVRO Sorvin își păstrează catalogul în\n" + folder +
                        "\niar acest dosar este doar pentru citire. Dați-i drept de scriere (sau remontați "
                        "volumul pentru scriere) și porniți din nou."
                  : "KAVRO Sorvin keeps its catalogue in\n" + folder +
                        "\nand that folder is read-only. Make it writable (or mount its volume for writing) "
                        "and start again.";
      break;
    case SetupProblem::Full:
      t.title = ro ? "Discul este plin" : "The disk is full";
      t.body = ro ? "Nu mai este loc pe volumul dosarului de date:\n" + folder +
                        "\nFaceți loc și porniți din nou; catalogul nu a fost atins."
                  : "There is no room left on the volume of the data folder:\n" + folder +
                        "\nFree some space and start again; the catalogue was not touched.";
      break;
    case SetupProblem::Other:
      t.title = ro ? "KAVRO Sorvin nu a putut porni" : "KAVRO Sorvin could not start";
      t.body = (ro ? "Catalogul: " : "The catalogue: ") + where + "\n\n" + base::lossy_utf8(f.error);
      break;
  }
  return t;
}

base::Status recover_catalog(const SetupFailure& f) {
  if (f.problem != SetupProblem::Damaged) return std::unexpected(std::string("not a damaged catalogue"));
  return store::restore_catalog(f.catalog, f.backup);
}

bool close_requested() {
  if (transfer::TRANSFER.load() == 0 && TRANSFER_TASK.load() == 0) return true;
  std::uint8_t expected = 1;
  transfer::TRANSFER.compare_exchange_strong(expected, 2);
  // A request whose run has not begun yet is stopped as well.
  transfer::requests::cancel(std::nullopt);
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
  transfer::requests::cancel(std::nullopt);
  while (transfer::TRANSFER.load() != 0) waits.sleep(poll);
  while (TRANSFER_TASK.load() != 0) waits.sleep(poll);
  waits.metadata_idle();
  waits.layout_idle();
}

}  // namespace app
