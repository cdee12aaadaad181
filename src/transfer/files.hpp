// Transfer file primitives: hashing, file identity, source snapshots, free
// space, photo groups, warnings, temporary files, publishing a verified file
// without ever replacing one, and the bookkeeping files of a run (private
// files, journals, folder flushes).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "transfer/transfer.hpp"
#include "transfer/flags.hpp"

namespace host {
class Host;
}

namespace transfer {

namespace fs = std::filesystem;

using Warnings = std::vector<std::string>;

// ---- error texts ----

// The text of a path that cannot reach the system because it holds a NUL
// byte at `position`.
std::string err(std::size_t position);
// Success when `path` holds no NUL byte, else the err() text.
base::Status system_path(const fs::path& path);

// The error-name filter: drops every character below U+0020 and from U+007F
// to U+009F, then keeps at most `limit` characters. Run error lines quote
// file names through it with kErrorNameLimit.
inline constexpr std::size_t kErrorNameLimit = 180;
std::string error_name(std::string_view text, std::size_t limit);

// Appends `code` unless an equal text is listed already.
void warning(Warnings& list, std::string_view code);

// True for the errors of a volume that does not offer an operation
// (EINVAL, ENOTSUP/EOPNOTSUPP, ENOSYS).
bool unsupported_errno(int err);

// ---- file facts ----

// SHA-256 of a regular file (a link or special file is refused) as 64
// lower-case hexadecimal digits; 1 MiB reads.
std::expected<std::string, std::string> hash(const fs::path& path);

// Two statuses name the same unchanged file: device, inode, size and
// modification time equal. Mode, owner and link count do not count.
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

// ---- temporary and published files ----

// A new file `prefix` + 6 random letters and digits + `suffix` in `folder`,
// created exclusively with mode 0600 (read and write). Removed again when the
// object goes away, unless its name was taken over by publishing. Removal is
// guarded: only when the name still holds the very file created.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const fs::path& folder, std::string_view prefix,
                                                     std::string_view suffix = "");
  // Takes over a file's name and its handle (open for reading and writing).
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Removes the file now (guarded) and closes it.
  void dispose();
  // The name is gone (renamed away): gives up the handle without removing
  // anything under the old name.
  int take_handle();

 private:
  fs::path path_;
  int fd_ = -1;
};

inline constexpr std::string_view kTransferTempPrefix = ".kavro-transfer-";

// Removes the temporary files `prefix` + 6 characters in `folder` that no
// live run holds (each TempFile keeps its file locked): the leftovers of runs
// that died. Failures are ignored.
void remove_stale_temporaries(const fs::path& folder, std::string_view prefix);

// A file publishing has created and still holds. Released unkept, it removes
// its path, but only when the path (not followed) is still the file behind
// the handle and not a symbolic link. The handle is closed in every case.
class OwnedOutput {
 public:
  OwnedOutput(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  OwnedOutput(OwnedOutput&& other) noexcept;
  OwnedOutput(const OwnedOutput&) = delete;
  OwnedOutput& operator=(const OwnedOutput&) = delete;
  OwnedOutput& operator=(OwnedOutput&&) = delete;
  ~OwnedOutput();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// A run counts as cancelled when TRANSFER is 2 or its own flag (when given)
// is set. Plain loads.
struct CancelCondition {
  const std::atomic<bool>* extra = nullptr;
  bool holds() const {
    return TRANSFER.load(std::memory_order_relaxed) == 2 ||
           (extra != nullptr && extra->load(std::memory_order_relaxed));
  }
};

// What publishing needs to send throttled "finalize" events during a
// portable copy. The last-event instant is the run's own (shared with its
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
// replacing an existing file: exclusive rename, or on a volume that does
// not offer one a portable copy into a newly created file (warning
// "PORTABLE_FINALIZATION_USED"); the published file must hash to `digest`
// ("FINAL_DESTINATION_HASH_MISMATCH" otherwise, and it is removed). The
// temporary file is disposed of in every outcome. Errors: "TRANSFER_CANCELLED",
// "FINAL_DESTINATION_HASH_MISMATCH", the err() text, or the system's text.
base::Status publish_controlled(TempFile temp, const fs::path& destination, std::string_view digest,
                                Warnings& warnings, ProgressContext& progress, const CancelCondition& cancel);

// The same for a temporary file whose handle the caller has flushed and
// verified from disk: the published name is confirmed by identity (it must
// be the very file behind the handle) instead of being read once more.
base::Status publish_verified(TempFile temp, const fs::path& destination, Warnings& warnings,
                              ProgressContext& progress, const CancelCondition& cancel);

// The same for a layout working copy: cancelled when `cancelled` answers true
// ("WORKING_COPY_CANCELLED" before anything happens, "TRANSFER_CANCELLED"
// during a portable copy), no progress events.
base::Status publish_working_copy(TempFile temp, const fs::path& destination, std::string_view digest,
                                  Warnings& warnings, const std::function<bool()>& cancelled);

namespace detail {
// The exclusive rename: 0 on success, else the errno.
using RenameFn = std::function<int(const fs::path& from, const fs::path& to)>;
using base::rename_noreplace;
// How the published name is confirmed: by hashing it against the digest, or
// by its identity with the held handle.
enum class Check { Rehash, Identity };
// The one publishing algorithm behind the entry points; `progress` may be
// null. Without exclusive rename it links the temporary file to the final
// name (warning "PORTABLE_FINALIZATION_USED"), and without hard links it
// renames over an empty claim of the name.
base::Status publish(TempFile temp, const fs::path& destination, std::string_view digest, Warnings& warnings,
                     ProgressContext* progress, const std::function<bool()>& cancelled,
                     const RenameFn& rename = rename_noreplace, Check check = Check::Rehash);
}  // namespace detail

// ---- bookkeeping files ----

// Creates a new file (exclusive, no symbolic link followed, mode 0600 before
// the umask), writes `bytes`, flushes it to stable storage and closes it.
// Error: the text of the first failing step; a partly written file stays.
base::Status private_create(const fs::path& path, std::string_view bytes);

// Flushes a folder so that the names just published in it survive a crash.
// A volume that cannot flush folders gives success with the
// "DIRECTORY_SYNC_UNSUPPORTED: ..." warning (listed once).
base::Status sync_directory(const fs::path& folder, Warnings& warnings);

// The journal of a run at `phase` ("verified", "complete", "complete-<uuid>"):
// compact JSON, keys in ascending byte order, schema 2; paths never appear.
std::string journal_text(const Report& report, std::string_view phase);
// Writes the journal beside the run's base path <id>.json as
// <id>.<phase>.json, with the creation rules of private_create.
base::Status write_journal(const fs::path& base, const Report& report, std::string_view phase);

// The path of a bookkeeping file: the run's base path <id>.json with its
// extension replaced by `extension` ("plan.json", "verified.json", ...).
fs::path bookkeeping_path(const fs::path& base, std::string_view extension);

}  // namespace transfer
