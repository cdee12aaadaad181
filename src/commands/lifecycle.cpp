#include "commands/lifecycle.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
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
#include "library/store_health.hpp"
#include "transfer/bookkeeping.hpp"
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
  if (auto r = store::check_writable(state->catalog); !r) return std::unexpected(r.error());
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
    if (f.backup) {
      const auto b = store::backup_facts(*f.backup);
      f.backup_written = b.written;
      f.backup_marks = b.marks;
    }
  } else if (!facts.read_only && contains(error, "readonly database")) {
    // The folder takes files: the catalogue itself is read-only.
    f.problem = SetupProblem::CatalogReadOnly;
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

namespace {

// A backup's time as the user's clock shows it.
std::string local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  char text[32] = "";
  if (::localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// "1 mark", "2,950 marks"; Romanian: "1 marcaj", "5 marcaje", "20 de marcaje".
std::string mark_count(std::int64_t n, bool ro) {
  std::string digits = std::to_string(n), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ro ? "." : ",";
    grouped += digits[i];
  }
  if (!ro) return grouped + (n == 1 ? " mark" : " marks");
  if (n == 1) return "1 marcaj";
  const std::int64_t rest = n % 100;
  return grouped + (n != 0 && (rest == 0 || rest >= 20) ? " de marcaje" : " marcaje");
}

}  // namespace

std::string problem_name(SetupProblem problem) {
  switch (problem) {
    case SetupProblem::Damaged: return "damaged";
    case SetupProblem::ReadOnly: return "readOnly";
    case SetupProblem::CatalogReadOnly: return "catalogReadOnly";
    case SetupProblem::Full: return "full";
    case SetupProblem::Other: break;
  }
  return "other";
}

SetupFailureText setup_failure_text(const SetupFailure& f, std::string_view language, bool running) {
  const bool ro = language.starts_with("ro");
  const std::string where = base::path_text(f.catalog);
  const std::string folder = base::path_text(f.catalog.parent_path());
  SetupFailureText t;
  t.quit = ro ? "Închide" : "Quit";
  t.without = running ? (ro ? "Continuă fără a salva marcajele" : "Continue without saving marks")
                      : (ro ? "Pornește fără a salva marcajele" : "Start without saving marks");
  switch (f.problem) {
    case SetupProblem::Damaged:
      t.title = ro ? "Catalogul este deteriorat" : "The catalogue is damaged";
      if (running) {
        t.body = ro ? "KAVRO Sorvin nu mai poate citi catalogul cu marcajele fotografiilor:\n" + where +
                          "\n\nCa să nu piardă nimic, nu mai scrie în el."
                    : "KAVRO Sorvin can no longer read the catalogue that holds your photos' marks:\n" + where +
                          "\n\nSo as to lose nothing, it writes nothing more into it.";
      } else {
        t.body = ro ? "KAVRO Sorvin nu poate citi catalogul cu marcajele fotografiilor:\n" + where +
                          "\n\nCa să nu piardă nimic, nu pornește cu el."
                    : "KAVRO Sorvin cannot read the catalogue that holds your photos' marks:\n" + where +
                          "\n\nSo as to lose nothing, it does not start with it.";
      }
      if (f.backup) {
        const std::string when = local_time(f.backup_written);
        if (ro) {
          t.body += "\n\nCea mai nouă copie de siguranță a fost scrisă la " + when;
          if (f.backup_marks) t.body += " și are " + mark_count(*f.backup_marks, true);
          t.body += ":\n" + base::path_text(*f.backup) +
                    "\nMarcajele date după ea nu sunt în ea. Catalogul deteriorat este păstrat în dosarul "
                    "copiilor de siguranță și poate conține mai multe.";
        } else {
          t.body += "\n\nThe newest backup was written on " + when;
          if (f.backup_marks) t.body += " and holds " + mark_count(*f.backup_marks, false);
          t.body += ":\n" + base::path_text(*f.backup) +
                    "\nMarks given after it are not in it. The damaged catalogue is kept in the backups folder "
                    "and may hold more.";
        }
        t.restore = ro ? "Restaurează copia de siguranță" : "Restore the backup";
      } else {
        t.body += ro ? "\n\nNu există nicio copie de siguranță. Catalogul deteriorat poate fi pus deoparte "
                       "(în dosarul copiilor de siguranță) pentru a porni cu un catalog gol."
                     : "\n\nThere is no backup. The damaged catalogue can be put aside (into the backups "
                       "folder) to start with an empty catalogue.";
        t.restore = ro ? "Pune-l deoparte și pornește" : "Put it aside and start";
      }
      if (running)
        t.body += ro ? "\nKAVRO Sorvin pornește din nou după aceea; o copiere sau mutare în curs este oprită și "
                       "poate fi reluată."
                     : "\nKAVRO Sorvin then starts again; a copy or move under way is stopped and can be resumed.";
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
    case SetupProblem::CatalogReadOnly:
      t.title = ro ? "Catalogul nu poate fi scris" : "The catalogue cannot be written";
      if (::access(f.catalog.c_str(), W_OK) == 0) {
        // The file itself takes writes: one of its two companions does not.
        t.body = ro ? "KAVRO Sorvin păstrează marcajele fotografiilor în\n" + where +
                          "\niar fișierele de lângă el (" + where + "-wal, -shm) nu pot fi scrise: niciun marcaj nu "
                          "ar fi salvat. Dați-le drept de scriere și porniți din nou."
                    : "KAVRO Sorvin keeps your photos' marks in\n" + where + "\nand the files beside it (" + where +
                          "-wal, -shm) cannot be written: no mark would be saved. Make them writable and start again.";
      } else {
        t.body = ro ? "KAVRO Sorvin păstrează marcajele fotografiilor în\n" + where +
                          "\niar acest fișier este doar pentru citire: niciun marcaj nu ar fi salvat. Dați-i drept "
                          "de scriere și porniți din nou."
                    : "KAVRO Sorvin keeps your photos' marks in\n" + where +
                          "\nand that file is read-only: no mark would be saved. Make it writable and start again.";
      }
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
  // Settings live in the data folder: they are lost only where it takes nothing.
  const bool settings_lost = f.problem == SetupProblem::ReadOnly || f.problem == SetupProblem::Full;
  if (ro)
    t.body += std::string("\n\nPuteți lucra și fără a salva marcajele: navigarea, Previzualizarea și copierea "
                          "funcționează, o mutare își păstrează originalele; ") +
              (settings_lost ? "marcajele și setările schimbate nu sunt păstrate." : "marcajele date nu sunt păstrate.");
  else
    t.body += std::string("\n\nYou can also go on without saving marks: browsing, Preview and copies work, a move "
                          "keeps its originals; ") +
              (settings_lost ? "marks and settings you change are not kept." : "the marks you give are not kept.");
  return t;
}

namespace {

fs::path session_folder_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return fs::path(runtime) / "com.kavro.sorvin";
  std::error_code ec;
  return fs::temp_directory_path(ec) / ("com.kavro.sorvin-" + std::to_string(::getuid()));
}

// The session folder when it is there already and is this user's own.
std::optional<fs::path> session_folder_if_any() {
  const fs::path folder = session_folder_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return folder;
}

}  // namespace

std::expected<fs::path, std::string> session_folder() {
  const fs::path folder = session_folder_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::last_os_error());
  // Only a real folder of this user, never one another user put there.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(base::path_text(folder) + ": " + base::os_error(EPERM));
  return folder;
}

std::expected<std::shared_ptr<AppState>, std::string> setup_without_catalog(host::Host& host,
                                                                            const SetupFailure& failure) {
  auto data = host.data_dir();
  if (!data) return std::unexpected(data.error());
  auto cache = host.cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto resources = host.resources_dir();
  if (!resources) return std::unexpected(resources.error());
  // A folder that takes files: it exists (or can be made), is writable and
  // has room for more than a few pages.
  auto takes_files = [](const fs::path& folder) {
    if (!base::create_folder_all(folder)) return false;
    const auto facts = folder_facts(folder);
    return !facts.read_only && facts.free_bytes >= kFullBelow;
  };
  auto state = std::make_shared<AppState>();
  state->catalog = *data / "catalog.sqlite";
  state->diagnostics_log = *data / "diagnostics.log";
  state->cache = *cache;
  const bool data_ok = takes_files(*data);
  const bool cache_ok = takes_files(*cache);
  std::optional<fs::path> records;
  if (!data_ok || !cache_ok) {
    auto session = session_folder();
    if (!session) return std::unexpected(session.error());
    sweep_unsaved_catalogs(*session);
    if (!data_ok) {
      records = *session;
      state->diagnostics_log = *session / "diagnostics.log";
    }
    if (!cache_ok) {
      state->cache = *session / "cache";
      if (auto r = base::create_folder_all(state->cache); !r) return std::unexpected(r.error());
      // Previews kept in memory: a small share of it.
      state->cache_limit = session_cache_limit(folder_facts(state->cache).free_bytes);
    }
  } else if (auto session = session_folder_if_any()) {
    sweep_unsaved_catalogs(*session);
  }
  state->preview_tool = resolve_preview_tool(*resources, development_folder());
  preview::trim(state->cache, state->cache_limit);
  // Last, once nothing can fail any more: the process-wide switches.
  transfer::use_bookkeeping_folder(records);
  store::keep_read_only(state->catalog, {problem_name(failure.problem), base::lossy_utf8(failure.error)});
  return state;
}

std::uint64_t session_cache_limit(std::uint64_t free_bytes) {
  return std::min<std::uint64_t>(kSessionCacheLimit, free_bytes / 4);
}

namespace {

fs::path unsaved_catalog_name(pid_t pid) { return "unsaved-" + std::to_string(pid) + ".sqlite"; }

}  // namespace

void sweep_unsaved_catalogs(const fs::path& session) {
  std::error_code ec;
  for (fs::directory_iterator it(session, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("unsaved-")) continue;
    const std::size_t digits_end = name.find_first_not_of("0123456789", 8);
    if (digits_end == 8 || digits_end == std::string::npos) continue;
    const std::string rest = name.substr(digits_end);
    if (rest != ".sqlite" && rest != ".sqlite-wal" && rest != ".sqlite-shm" && rest != ".sqlite-journal") continue;
    const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    // A process that still runs (or one of another user's, which this
    // user's folder never holds) keeps its own.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    ::unlink(it->path().c_str());
  }
}

void remove_unsaved_catalog() {
  auto session = session_folder_if_any();
  if (!session) return;
  const std::string base = (*session / unsaved_catalog_name(::getpid())).native();
  for (const char* part : {"", "-wal", "-shm", "-journal"}) ::unlink((base + part).c_str());
}

fs::path transfer_catalog(const AppState& state, bool moving) {
  if (moving || !store::unsaved(state.catalog)) return state.catalog;
  auto session = session_folder();
  // No folder for it: the run meets the read-only catalogue and says so.
  return session ? *session / unsaved_catalog_name(::getpid()) : state.catalog;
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
