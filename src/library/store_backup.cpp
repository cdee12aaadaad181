// Backups of the catalogue: compacted copies made with the database's
// online backup, written under a hidden name and published when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/publish.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/store.hpp"
#include "library/store_health.hpp"
#include "library/store_internal.hpp"

namespace store {

// A regular file that starts with the database header.
bool is_database_file(const fs::path& p) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[sizeof kHeader];
  return ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kHeader, sizeof head) == 0;
}

namespace {

// A failed copy is the catalogue's failure: a text that names the hidden
// copy (the database library names the file it was writing) names the
// catalogue instead.
std::string naming_catalog(std::string text, const fs::path& partial, const fs::path& catalog) {
  const std::string& from = partial.native();
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), catalog.native());
  return base::lossy_utf8(text);
}

// Copies the catalogue into the empty database file `partial` through the
// database library's online backup, page by page while other connections
// keep writing marks (a copy that meets their lock waits and tries again,
// up to about 10 s), then compacts the copy and leaves it in the ordinary
// rollback mode, with nothing beside it.
Status copy_online(const fs::path& catalog, const fs::path& partial) {
  if (closed(catalog)) return std::unexpected(std::string(kCatalogClosed));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection from(raw);
  if (rc != SQLITE_OK) return std::unexpected(from.error());
  sqlite3_busy_timeout(from.get(), 5000);
  // A file that is no database at all fails here with the same text as
  // every other operation on it; a damaged one is named.
  if (auto r = from.exec("SELECT count(*) FROM sqlite_master"); !r) {
    if (sqlite3_errcode(from.get()) == SQLITE_NOTADB) return r;
    return std::unexpected(base::path_text(catalog) + ": " + r.error());
  }
  raw = nullptr;
  rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection to(raw);
  if (rc != SQLITE_OK) return std::unexpected(to.error());
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (backup == nullptr) return std::unexpected(to.error());
  for (int waited_ms = 0;;) {
    rc = sqlite3_backup_step(backup, 256);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waited_ms < 10000) {
      sqlite3_sleep(25);
      waited_ms += 25;
      continue;
    }
    break;
  }
  // Finishing gives the step's failure, if any, on the destination.
  if (sqlite3_backup_finish(backup) != SQLITE_OK || rc != SQLITE_DONE) {
    // Met while reading it page by page (a damaged catalogue): the text
    // names the catalogue.
    std::string text = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? sqlite3_errstr(rc) : to.error();
    return std::unexpected(base::path_text(catalog) + ": " + text);
  }
  return to.exec("PRAGMA journal_mode=DELETE; VACUUM;");
}

}  // namespace

std::expected<std::string, std::string> backup_catalog(const fs::path& catalog, bool pre_upgrade) {
  // No folder to hold "backups": an empty path, or a bare root.
  const auto p = parts(catalog.native());
  if (p.empty() || (p.size() == 1 && p[0] == "/")) return std::unexpected(base::kInvalidPath);
  const fs::path folder = parent_text(catalog).value_or(fs::path()) / "backups";
  if (auto r = base::create_folder_all(folder); !r) return std::unexpected(r.error());

  const fs::path target =
      folder / (pre_upgrade ? std::string(kPreUpgradeBackup) : "catalog-" + base::uuid_v4() + ".sqlite");
  const std::string target_text = base::path_text(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // An empty file is the name claim of a backup interrupted on a volume
    // without exclusive rename or hard links (a database is never empty):
    // it is no backup and gives way to one.
    if (!(S_ISREG(st.st_mode) && st.st_size == 0)) return target_text;  // written before: once only
    if (::unlink(target.c_str()) != 0) return std::unexpected(base::last_os_error());
  }
  if (::stat(catalog.c_str(), &st) != 0) return target_text;  // nothing to copy yet
  // Only a file can hold a database: an empty one, or a device or pipe in
  // the catalogue's place, has nothing to keep, and a copy of it would pass
  // for a backup.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return target_text;

  // The copy goes to a hidden name first and gets its final name only when
  // complete, so an interrupted or failed copy never passes for a backup.
  // The hidden file is held locked while it is written: one left by a run
  // that died is removed at start-up (remove_stale_backups).
  auto temp = base::TempFile::create(folder, kPartialPrefix, kPartialSuffix);
  if (!temp) return std::unexpected(temp.error());
  const fs::path partial = temp->path();
  auto failed = [&](const std::string& text) -> std::unexpected<std::string> {
    temp->dispose();
    std::error_code ec;
    fs::remove(fs::path(partial.native() + "-journal"), ec);
    return std::unexpected(naming_catalog(text, partial, catalog));
  };
  if (auto r = copy_online(catalog, partial); !r) return failed(r.error());
  if (!is_database_file(partial)) return failed(base::path_text(catalog) + ": the copy is not a database");
  if (auto r = base::flush_file(partial); !r) return failed(r.error());
  if (int e = base::publish_noreplace(partial, target); e != 0) {
    (void)failed("");
    // Another call wrote the pre-upgrade copy in the meantime: it stays.
    if (::stat(target.c_str(), &st) == 0) return target_text;
    return std::unexpected(base::os_error(e));
  }
  // The hidden name is gone: the handle is closed, nothing else removed.
  if (int fd = temp->take_handle(); fd >= 0) ::close(fd);
  (void)base::flush_folder(folder);
  return target_text;
}

}  // namespace store
