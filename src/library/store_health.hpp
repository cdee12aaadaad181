// The catalogue as the user meets it when something is wrong: a full volume
// said as such, answers that find the file damaged told to one listener, a
// session that only reads the catalogue (and why), and what start-up and the
// restore dialog need to know of the file and its backups.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace store {

namespace fs = std::filesystem;
using base::Status;

// The text of a failed database call: the library's own message, except that
// an input/output failure whose system reason is a full volume (ENOSPC,
// EDQUOT) says so, in the library's words for it ("database or disk is full").
std::string error_text(int extended_code, int system_errno, std::string_view message);

// The one listener (any thread) of answers that find a catalogue damaged
// (not a database, or a malformed page); an empty function removes it.
void on_damage(std::function<void(const std::string&)> listener);

// Why marks are not being saved: the user went on without the catalogue.
struct Unsaved {
  std::string problem;  // "readOnly", "catalogReadOnly", "full", "damaged" or "other"
  std::string detail;   // the failure's own text
};
// From now on `connect` opens this catalogue read-only: nothing is created
// or changed, reads work where the file can be read, and every write fails
// with the database's "attempt to write a readonly database". The first
// reason given stays.
void keep_read_only(const fs::path& catalog, Unsaved why);
// The reason, for a catalogue kept read-only; none otherwise.
std::optional<Unsaved> unsaved(const fs::path& catalog);

// While a catalogue is swapped for its backup: from `close_catalog` on, every
// `connect` to it (and the online backup) fails with kCatalogClosed, so that
// nothing is written into the file being put aside; `reopen_catalog` ends that.
inline constexpr const char* kCatalogClosed = "the catalogue is closed while it is restored";
void close_catalog(const fs::path& catalog);
void reopen_catalog(const fs::path& catalog);
bool closed(const fs::path& catalog);

// What a backup holds, for the user choosing to restore it: when it was
// written and how many marks it has (none when it cannot be read).
struct BackupFacts {
  std::int64_t written = 0;  // modification time, seconds since the epoch
  std::optional<std::int64_t> marks;
};
BackupFacts backup_facts(const fs::path& backup);

// Start-up: a catalogue file this process may not write (read-only file, or
// its write-ahead files) gives "<path>: attempt to write a readonly
// database", the database's own words; success otherwise, also when missing.
Status check_writable(const fs::path& catalog);

}  // namespace store
