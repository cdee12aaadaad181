// Start-up: the empty-catalogue check, the removal of hidden copies left
// by a backup that died, and the restore of a damaged catalogue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <cstring>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/publish.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/codes.hpp"
#include "library/store.hpp"
#include "library/store_health.hpp"
#include "library/store_internal.hpp"

namespace store {

void remove_stale_backups(const fs::path& catalog) {
  const auto parent = parent_text(catalog);
  if (!parent) return;
  const fs::path folder = *parent / "backups";
  base::remove_stale_temporaries(folder, kPartialPrefix, kPartialSuffix);
  base::remove_stale_temporaries(*parent, kRestorePrefix);
  base::remove_stale_temporaries(*parent, kNewPrefix);
  // The log and shared memory of a catalogue whose making died: gone with
  // it, once nothing of the hidden catalogue itself is left.
  {
    std::error_code e;
    std::vector<fs::path> left;
    const std::size_t stem = std::strlen(kNewPrefix) + 6;
    for (fs::directory_iterator it(*parent, e), end; !e && it != end; it.increment(e)) {
      const std::string name = it->path().filename().native();
      if (name.size() != stem + 4 || !name.starts_with(kNewPrefix)) continue;
      if (!name.ends_with("-wal") && !name.ends_with("-shm")) continue;
      const std::string made = it->path().native().substr(0, it->path().native().size() - 4);
      if (::access(made.c_str(), F_OK) != 0 && errno == ENOENT) left.push_back(it->path());
    }
    for (const auto& p : left) ::unlink(p.c_str());
  }
  // The journal of a copy that died while it was compacted, once its copy
  // is gone; and the hidden copies of earlier versions, which were named by
  // a UUID and never held locked.
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kPartialPrefix)) continue;
    const std::string_view middle = std::string_view(name).substr(std::strlen(kPartialPrefix));
    if (name.ends_with(std::string(kPartialSuffix) + "-journal")) {
      const std::string copy = it->path().native().substr(0, it->path().native().size() - 8);
      if (::access(copy.c_str(), F_OK) != 0) gone.push_back(it->path());
    } else if (middle.size() == 36 + std::strlen(kPartialSuffix) && name.ends_with(kPartialSuffix)) {
      gone.push_back(it->path());
    }
  }
  for (const auto& p : gone) ::unlink(p.c_str());
}

// ---- start-up ----

namespace {

// Something of the data folder beside the catalogue's own files: a backup,
// a transfer's record, a write's trace, settings. An empty catalogue with
// such company once held marks; without, it is a first start that died.
bool used_before(const fs::path& catalog) {
  const auto parent = parent_text(catalog);
  if (!parent) return true;
  const std::string own = catalog.filename().native();
  std::error_code ec;
  for (fs::directory_iterator it(*parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == own || name == own + "-shm") continue;
    // A log or journal that holds anything may hold the marks themselves.
    if (name == own + "-wal" || name == own + "-journal") {
      std::error_code e;
      if (fs::file_size(it->path(), e) == 0 && !e) continue;
      return true;
    }
    if (name.starts_with(kNewPrefix)) continue;
    // The window's web storage is made before the catalogue on every start,
    // the first one too.
    if (name == "webview") continue;
    std::error_code e;
    if (it->is_directory(e) && fs::is_empty(it->path(), e) && !e) continue;
    return true;
  }
  return ec ? true : false;
}

}  // namespace

Status check_catalog(const fs::path& catalog) {
  // Judged by the file itself, never through a link: another start may
  // remove this empty file and put a whole catalogue in its place meanwhile.
  base::UniqueFd fd(::open(catalog.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0) return {};
  if (!used_before(catalog)) {
    // A first start killed, or made on a full disk, before the catalogue
    // was written: it never held a mark, and it starts as new. Removed only
    // while the name still holds this very file; its side files only after,
    // so those of a catalogue another start has just made stay.
    struct stat named {};
    if (::lstat(catalog.c_str(), &named) != 0) return {};
    if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return {};
    if (::unlink(catalog.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::path_text(catalog) + ": " + kCatalogEmpty);
    for (const char* part : {"-wal", "-shm", "-journal"}) ::unlink((catalog.native() + part).c_str());
    return {};
  }
  return std::unexpected(base::path_text(catalog) + ": " + kCatalogEmpty);
}

Status create_catalog(const fs::path& catalog) {
  struct stat st {};
  if (::lstat(catalog.c_str(), &st) == 0) return {};
  const auto parent = parent_text(catalog);
  if (!parent) return std::unexpected(base::kInvalidPath);
  // Written under a hidden name and given the catalogue's name complete, so
  // a start that dies (or a disk that fills) meanwhile leaves no catalogue
  // at all, never an empty one.
  auto temp = base::TempFile::create(*parent, kNewPrefix);
  if (!temp) return std::unexpected(temp.error());
  {
    auto c = connect(temp->path());
    if (!c) {
      temp->dispose();
      return std::unexpected(c.error());
    }
    // The tables into the file itself: the log beside it is not kept.
    if (auto r = c->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
      temp->dispose();
      return std::unexpected(r.error());
    }
  }
  for (const char* part : {"-wal", "-shm"}) ::unlink((temp->path().native() + part).c_str());
  if (int e = base::flush_fd(temp->fd()); e != 0) {
    temp->dispose();
    return std::unexpected(base::os_error(e));
  }
  // A file the disk took nothing of is no catalogue.
  if (struct stat made {}; ::fstat(temp->fd(), &made) != 0 || made.st_size == 0) {
    temp->dispose();
    return std::unexpected(base::path_text(catalog) + ": database or disk is full");
  }
#ifdef KAVRO_FAULT_HOOKS
  // Test builds: a start told to dies here, its catalogue made but not yet named.
  if (const char* at = std::getenv("KAVRO_TEST_KILL_AT"); at && std::string_view(at) == "catalog-made")
    ::kill(::getpid(), SIGKILL);
#endif
  if (int e = base::publish_noreplace(temp->path(), catalog); e != 0) {
    temp->dispose();
    // Another start made it meanwhile: that one stands.
    if (e == EEXIST) return {};
    return std::unexpected(base::os_error(e));
  }
  if (int fd = temp->take_handle(); fd >= 0) ::close(fd);
  (void)base::flush_folder(*parent);
  return {};
}

Status check_integrity(const fs::path& catalog, std::chrono::milliseconds limit) {
  // No catalogue yet: nothing to check, it is made new.
  if (struct stat st {}; ::stat(catalog.c_str(), &st) != 0 && errno == ENOENT) return {};
  const auto damaged = [&](std::string finding) -> Status {
    // One line: the finding is told inside the start-up failure's line.
    for (auto at = finding.find("\n"); at != std::string::npos; at = finding.find("\n", at)) finding.replace(at, 1, " ");
    return std::unexpected(base::path_text(catalog) + ": database disk image is malformed (" + finding + ")");
  };
  // Only damage is told here: a file that cannot be opened or is no
  // database at all is told, in the database's words, by the steps after.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Connection c(raw);
  if (rc != SQLITE_OK) return {};
  sqlite3_busy_timeout(raw, 5000);
  // A large catalogue is checked for so long only; what is left unchecked
  // is met (and told) when it is read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sqlite3_progress_handler(
      raw, 1000,
      [](void* d) -> int { return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(d); },
      const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  auto st = c.prepare("PRAGMA quick_check(1)");
  if (!st) return sqlite3_errcode(raw) == SQLITE_CORRUPT ? damaged(st.error()) : Status{};
  auto row = st->step();
  // Damage the check itself trips over (a page it cannot follow).
  if (!row) return sqlite3_errcode(raw) == SQLITE_CORRUPT ? damaged(row.error()) : Status{};
  if (*row && st->column_text(0) != "ok") return damaged(base::lossy_utf8(st->column_text(0)));
  return {};
}

std::optional<fs::path> newest_backup(const fs::path& catalog) {
  const auto parent = parent_text(catalog);
  if (!parent) return std::nullopt;
  std::optional<fs::path> best;
  struct timespec best_time {};
  std::error_code ec;
  for (fs::directory_iterator it(*parent / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("catalog-") || !name.ends_with(".sqlite") || !is_database_file(it->path())) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (!best || st.st_mtim.tv_sec > best_time.tv_sec ||
        (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec)) {
      best = it->path();
      best_time = st.st_mtim;
    }
  }
  return best;
}

BackupFacts backup_facts(const fs::path& backup) {
  BackupFacts facts;
  struct stat st {};
  if (::stat(backup.c_str(), &st) == 0) facts.written = st.st_mtim.tv_sec;
  // Read as it lies, without a journal or a lock: a backup is written once
  // and never changed.
  const std::string uri = "file:" + base::percent_encode(backup.native(), "/-._~") + "?mode=ro&immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Connection c(raw);
  if (rc != SQLITE_OK) return facts;
  auto count = c.prepare("SELECT count(*) FROM marks");
  if (count && count->step().value_or(false)) facts.marks = count->column_int(0);
  return facts;
}

Status check_writable(const fs::path& catalog) {
  for (const char* part : {"", "-wal", "-shm"}) {
    const std::string p = catalog.native() + part;
    if (::access(p.c_str(), F_OK) == 0 && ::access(p.c_str(), W_OK) != 0)
      return std::unexpected(base::path_text(catalog) + ": attempt to write a readonly database");
  }
  return {};
}

Status restore_catalog(const fs::path& catalog, const std::optional<fs::path>& backup) {
  const auto parent = parent_text(catalog);
  if (!parent) return std::unexpected(base::kInvalidPath);
  const fs::path folder = *parent / "backups";
  if (auto r = base::create_folder_all(folder); !r) return r;
  // The backup is copied in first, under a hidden name beside the catalogue:
  // if that fails, the damaged catalogue is still where it was.
  std::optional<base::TempFile> copy;
  if (backup) {
    auto temp = base::TempFile::create(*parent, kRestorePrefix);
    if (!temp) return std::unexpected(temp.error());
    auto bytes = base::read_file(*backup);
    if (!bytes) return std::unexpected(bytes.error());
    if (int e = base::write_all(temp->fd(), bytes->data(), bytes->size()); e != 0) return std::unexpected(base::os_error(e));
    if (int e = base::flush_fd(temp->fd()); e != 0) return std::unexpected(base::os_error(e));
    if (!is_database_file(temp->path())) return std::unexpected(base::path_text(*backup) + ": not a database");
    copy = std::move(*temp);
  }
  const std::string aside = "damaged-" + base::uuid_v4() + "-" + catalog.filename().native();
  auto put_aside = [&](const char* part) -> Status {
    const fs::path from = catalog.native() + part;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return {};
    if (int e = base::publish_noreplace(from, folder / (aside + part)); e != 0) return std::unexpected(base::os_error(e));
    return {};
  };
  // The journal files first: they belong to the damaged file and must never
  // be read together with the restored one.
  for (const char* part : {"-wal", "-shm"})
    if (auto r = put_aside(part); !r) return r;
  // The damaged file gets its second name in "backups" first and the copy
  // then replaces it in one rename, so the catalogue's name never stands
  // empty (a start in between would begin a new, empty catalogue). Where
  // the volume makes no hard links, it is moved aside instead.
  struct stat st {};
  if (!copy) {
    // No backup to restore: the damaged file is only put aside (the user chose
    // that at start-up) and an empty catalogue begins; nothing is deleted.
    if (auto r = put_aside(""); !r) return r;
  } else if (::lstat(catalog.c_str(), &st) == 0) {
    const fs::path kept = folder / aside;
    if (::link(catalog.c_str(), kept.c_str()) != 0) {
      const int e = errno;
      if (e != EPERM && e != ENOTSUP && e != EXDEV && e != EMLINK && e != ENOSYS) return std::unexpected(base::os_error(e));
      if (auto r = put_aside(""); !r) return r;
    }
  }
  if (copy) {
    if (::rename(copy->path().c_str(), catalog.c_str()) != 0) return std::unexpected(base::last_os_error());
    if (int fd = copy->take_handle(); fd >= 0) ::close(fd);
  }
  (void)base::flush_folder(*parent);
  (void)base::flush_folder(folder);
  return {};
}

}  // namespace store
