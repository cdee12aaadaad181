// Transfer file primitives: hashing, file identity, source snapshots, free
// space, photo groups, warnings, the transfer's verified publishing on top of
// base/publish.hpp, and the bookkeeping files of a run (journals, folder
// flushes).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/publish.hpp"
#include "base/unique_fd.hpp"
#include "transfer/transfer.hpp"
#include "transfer/flags.hpp"

namespace host {
class Host;
}

namespace transfer {

namespace fs = std::filesystem;

using Warnings = std::vector<std::string>;

// ---- error texts ----

// The error-name filter: drops every character below U+0020 and from U+007F
// to U+009F, then keeps at most `limit` characters. Run error lines quote
// file names through it with kErrorNameLimit.
inline constexpr std::size_t kErrorNameLimit = 180;
std::string error_name(std::string_view text, std::size_t limit);

// Appends `code` unless an equal text is listed already.
void warning(Warnings& list, std::string_view code);

// ---- file facts ----

// SHA-256 of a regular file (a link or special file is refused) as 64
// lower-case hexadecimal digits; 1 MiB reads.
std::expected<std::string, std::string> hash(const fs::path& path);
// The same, asking `cancelled` before each 1 MiB piece: true ends it with
// "TRANSFER_CANCELLED".
std::expected<std::string, std::string> hash(const fs::path& path, const std::function<bool()>& cancelled);

// Two statuses name the same unchanged file: device, inode, size,
// modification time and change time equal. Mode, owner and link count do not
// count by themselves (changing them changes the change time).
bool same(const struct ::stat& a, const struct ::stat& b);

// (size, modification time in ns since the epoch saturating at 2^64-1,
// device, inode) of a regular file. A time before 1970 gives "second time
// provided was later than self".
std::expected<Snapshot, std::string> source_snapshot(const fs::path& path);

// (device, inode) of a folder, symbolic links followed; a path that is not a
// folder gives "DESTINATION_NOT_DIRECTORY".
std::expected<DirectoryId, std::string> directory_id(const fs::path& path);

// Free bytes for an unprivileged writer on the volume of `path`
// (f_bavail * f_frsize, saturating).
std::expected<std::uint64_t, std::string> available(const fs::path& path);

// ---- photo groups ----

// The key shared by a photo, its sidecars and twins in one folder:
// IMG_1.CR2, IMG_1.xmp, IMG_1.CR2.xmp and IMG_1.JPG all give <folder>/IMG_1;
// IMG_1.jpg.xmp gives <folder>/IMG_1.jpg.
fs::path photo_key(const fs::path& path);

// For every distinct photo key among `sources`, the 1-based position of the
// last source with that key; sorted ascending. Their count is the number of
// photo groups.
std::vector<std::uint64_t> group_thresholds(const std::vector<fs::path>& sources);
// Photo groups finished once `handled` files are done: the thresholds <= handled.
std::uint64_t groups_done(const std::vector<std::uint64_t>& thresholds, std::uint64_t handled);

// ---- verified publishing ----

// The prefix of a run's temporary files (base::TempFile).
inline constexpr std::string_view kTransferTempPrefix = ".kavro-transfer-";

// A run counts as cancelled when TRANSFER is 2 or its own flag (when given)
// is set. Plain loads.
struct CancelCondition {
  const std::atomic<bool>* extra = nullptr;
  bool holds() const {
    return TRANSFER.load(std::memory_order_relaxed) == 2 ||
           (extra != nullptr && extra->load(std::memory_order_relaxed));
  }
};

// What publishing needs to send a throttled "finalize" event when the name
// is given by a hard link or over a claim. The last-event instant is the run's own (shared with its
// "copy" events); publishing renews it. Counters are read, not advanced.
struct ProgressContext {
  host::Host* host = nullptr;
  const std::vector<std::uint64_t>* thresholds = nullptr;
  std::uint64_t files_handled = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::chrono::steady_clock::time_point* last_event = nullptr;
  fs::path source;  // the planned file being published
  // Called before publishing claims the final name with an empty file (on
  // volumes with neither exclusive rename nor hard links); may be empty.
  std::function<base::Status()> before_claim;
};

inline constexpr auto kProgressSpacing = std::chrono::milliseconds(80);

// Publishes a verified temporary file under `destination` without ever
// replacing an existing file: exclusive rename, or on a volume that does not
// offer one a hard link or a rename over an empty claim (warning
// "PORTABLE_FINALIZATION_USED"); the published file must hash to `digest`
// ("FINAL_DESTINATION_HASH_MISMATCH" otherwise, and it is removed). The
// temporary file is disposed of in every outcome. Errors: "TRANSFER_CANCELLED",
// "FINAL_DESTINATION_HASH_MISMATCH", the base::system_path() text, or the
// system's text.
base::Status publish_controlled(base::TempFile temp, const fs::path& destination, std::string_view digest,
                                Warnings& warnings, ProgressContext& progress, const CancelCondition& cancel);

// The same for a temporary file whose handle the caller has flushed and
// verified from disk: the published name is confirmed by identity (it must
// be the very file behind the handle) instead of being read once more.
base::Status publish_verified(base::TempFile temp, const fs::path& destination, Warnings& warnings,
                              ProgressContext& progress, const CancelCondition& cancel);

// The same for a layout working copy: cancelled when `cancelled` answers true
// ("WORKING_COPY_CANCELLED" before anything happens, "TRANSFER_CANCELLED"
// once the volume turned out to offer no exclusive rename), no progress
// events.
base::Status publish_working_copy(base::TempFile temp, const fs::path& destination, std::string_view digest,
                                  Warnings& warnings, const std::function<bool()>& cancelled);

namespace detail {
// How the published name is confirmed: by hashing it against the digest, or
// by its identity with the held handle.
enum class Check { Rehash, Identity };
// The one publishing algorithm behind the entry points (base::publish with
// the transfer's texts, warning, events and check); `progress` may be null.
// Without exclusive rename it links the temporary file to the final name
// (warning "PORTABLE_FINALIZATION_USED"), and without hard links it renames
// over an empty claim of the name.
base::Status publish(base::TempFile temp, const fs::path& destination, std::string_view digest, Warnings& warnings,
                     ProgressContext* progress, const std::function<bool()>& cancelled,
                     const base::RenameFn& rename = base::rename_noreplace, Check check = Check::Rehash);
}  // namespace detail

// ---- bookkeeping files ----

// Flushes a folder so that the names just published in it survive a crash.
// A volume that cannot flush folders gives success with the
// "DIRECTORY_SYNC_UNSUPPORTED: ..." warning (listed once).
base::Status sync_directory(const fs::path& folder, Warnings& warnings);

// The journal of a run at `phase` ("verified", "complete", "complete-<uuid>"):
// compact JSON, keys in ascending byte order, schema 2; paths never appear.
std::string journal_text(const Report& report, std::string_view phase);
// Writes the journal beside the run's base path <id>.json as
// <id>.<phase>.json, with the creation rules of base::private_create.
base::Status write_journal(const fs::path& base, const Report& report, std::string_view phase);

// The path of a bookkeeping file: the run's base path <id>.json with its
// extension replaced by `extension` ("plan.json", "verified.json", ...).
fs::path bookkeeping_path(const fs::path& base, std::string_view extension);

// ---- what a run that dies leaves behind ----

// The trace of a run while it writes: "<id>.writing" beside its other
// bookkeeping files, held locked (flock) for as long as the run lives, and
// naming (NUL-separated) every destination folder the run makes temporary
// files in. A trace nobody holds belongs to a run that died: start-up clears
// what it left (see clear_dead_runs). Removed when the run ends.
//
// Beside it, "<id>.<uuid>.made", also held locked while the run lives: the copies
// the run gives a final name and the sources a move removes, each noted
// before it happens. Their marks are settled only when the run ends; a run
// that dies leaves the record for the next run, which takes it over (see
// adopt) so that a copy the dead run made is not taken for a file that was
// there already, and a removed source's rows still follow its copy.
// A source a move removed, as the run's record notes it: the paths it read
// and wrote, the keys its rows may be under in the catalogue, its copy's key
// and the rows it had (none in records of older versions: the paths stand
// for the keys), and the file it was (device, inode, size, modification
// time in ns), so that another file that takes its name later is not taken
// for it.
struct Removal {
  std::string source, destination;
  std::vector<std::string> keys;
  std::string destination_key;
  std::array<std::optional<std::string>, 3> rows;
  std::optional<std::array<std::uint64_t, 4>> identity;
  // What the copy held at the last carry before the removal, if known.
  std::optional<std::array<std::optional<std::string>, 3>> since;
  // The catalogue's side of the removal was committed.
  bool done = false;
};
// The identity `Removal` keeps of a file's status.
std::array<std::uint64_t, 4> file_identity(const struct ::stat& st);

class RunTrace {
 public:
  static std::expected<RunTrace, std::string> open(const fs::path& base);
  RunTrace(RunTrace&&) noexcept = default;
  RunTrace& operator=(RunTrace&&) noexcept = default;
  // Notes a folder before the run's first temporary file there (each once).
  base::Status note_folder(const fs::path& folder);
  // Copies and removals are noted only for runs whose copies the catalogue
  // lists (not the private copies handed over in a drag).
  void record_copies(bool on) { record_copies_ = on; }
  // How a copy's keys are found (the catalogue's keys of the source it
  // reads, and its own): noted with it, so that its marks are found under
  // whatever the page called its source should the run die.
  using KeysOf = std::function<std::pair<std::vector<std::string>, std::string>(const fs::path& source,
                                                                               const fs::path& destination)>;
  void keys_with(KeysOf keys_of) { keys_of_ = std::move(keys_of); }
  // The keys of the copies noted or taken over, by the copy's path.
  const std::map<std::string, std::pair<std::vector<std::string>, std::string>>& copy_keys() const {
    return copy_keys_;
  }
  // Notes a copy (and the source it reads) before it takes its final name.
  base::Status note_copy(const fs::path& source, const fs::path& destination);
  // Takes the note back when the copy did not take that name (the name was
  // someone else's, or publishing failed).
  void drop_copy(const fs::path& destination);
  // Notes a source before a move removes it, with the copy that holds it.
  // The note is on disk before this returns.
  base::Status note_removal(Removal removal);
  // Notes that the catalogue's side of the source's removal was committed.
  void note_removal_done(const std::string& source);

  // What runs that died made and left unsettled.
  struct Unsettled {
    std::map<std::string, std::string> copies;                  // destination -> source, as texts
    std::vector<Removal> removals;
  };
  // Takes over the records of runs that died in `transfers` (no live run
  // holds them): their notes go into this run's record first, so they
  // outlive this run too should it die; then they are removed.
  Unsettled adopt(const fs::path& transfers);
  // Ends the record when the run's marks are settled. What is still to
  // settle (`copies`, `removals`) is left in a record of its own that the
  // next run takes over; this run's record goes when the trace does.
  void leave_unsettled(const fs::path& transfers, const std::map<std::string, std::string>& copies,
                       const std::vector<Removal>& removals);
  // The copies this run noted.
  const std::map<std::string, std::string>& copies() const { return copies_; }
  const std::vector<Removal>& removals() const { return removals_; }

 private:
  RunTrace(base::LiveTrace trace, base::LiveTrace made) : trace_(std::move(trace)), made_(std::move(made)) {}
  base::LiveTrace trace_;
  base::LiveTrace made_;
  std::vector<std::string> noted_;
  std::map<std::string, std::string> copies_;
  std::vector<Removal> removals_;
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> copy_keys_;
  KeysOf keys_of_;
  bool record_copies_ = true;
};

// Start-up maintenance of the bookkeeping folder `transfers`: for every run
// trace no live run holds, the temporary files of its folders that no live
// process holds are removed, and so is each empty file its claim notes name
// (the name a run claimed on a volume without exclusive rename or hard links
// and died before its copy took it); then the trace. Failures are ignored.
void clear_dead_runs(const fs::path& transfers);

}  // namespace transfer
