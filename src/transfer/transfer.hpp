// The transfer engine's records, path-safety rules and planning, and the
// folder operations of the browser (create, rename, access).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "transfer/codes.hpp"
#include "transfer/flags.hpp"

namespace transfer {

namespace fs = std::filesystem;

// ---- records ----

// One planned file copy: the source and the final path of its copy.
// `present`: the destination already holds a file byte-identical to the
// source (left by an earlier run, or copied before): it is checked again and
// taken as done instead of copied under another name.
struct Planned {
  fs::path source;
  fs::path destination;
  bool present = false;
  bool operator==(const Planned&) const = default;
};

// One transferred file, appended to the report in plan order. Paths are texts
// (bytes that are not UTF-8 became U+FFFD); `sha256` is 64 lower-case hex
// digits shared by the source and the published copy; `moved` turns true once
// move completion removed the source; `already_present`: the destination
// held the very same bytes already and was taken as it was (written as
// "alreadyPresent" only when true).
struct Item {
  std::string source;
  std::string destination;
  std::string sha256;
  bool moved = false;
  bool already_present = false;
  bool operator==(const Item&) const = default;
};

// The amounts behind an "INSUFFICIENT_DISK_SPACE" refusal, in bytes: what
// the run needed at the destination and what was free there. They travel
// beside the code, so the code stays one exact text.
struct DiskSpace {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  bool operator==(const DiskSpace&) const = default;
};

// The outcome of one copy or move run.
struct Report {
  std::string id;  // the run's UUID
  bool cancelled = false;
  std::uint64_t selected = 0;  // paths in the request, as sent
  std::uint64_t files_copied = 0;
  std::uint64_t files_moved = 0;
  std::vector<Item> items;
  std::vector<std::string> warnings;  // codes, each once, in order of first occurrence
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, std::string>> folders;  // (source folder, folder created for it)
  std::uint64_t files_skipped = 0;         // resumed files verified identical and kept
  std::vector<std::string> reused_sources;  // their sources
  std::uint64_t duration_ms = 0;
  std::map<std::string, std::uint64_t> phase_ms;  // kept in ascending byte order of the key
  // Set with an "INSUFFICIENT_DISK_SPACE" error (written as "diskSpace" only then).
  std::optional<DiskSpace> disk_space;
  bool operator==(const Report&) const = default;
};

// The payload of the "transfer-progress" event.
struct Progress {
  std::string phase;
  std::string current;  // a path as text, or ""
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const Progress&) const = default;
};

// (device number, inode number) of a folder.
using DirectoryId = std::pair<std::uint64_t, std::uint64_t>;
// A source file when it was planned: size, modification time in nanoseconds
// since the epoch (saturating), device number, inode number.
using Snapshot = std::array<std::uint64_t, 4>;

// The stored plan of a resumable copy. `snapshots` and `plan` are parallel.
struct RecoveryPlan {
  std::vector<std::string> sources;  // the request's paths, exactly as sent
  std::string destination;           // the canonical destination folder
  bool include_jpeg = false;
  DirectoryId destination_id{0, 0};
  std::vector<Snapshot> snapshots;
  std::vector<Planned> plan;
  bool operator==(const RecoveryPlan&) const = default;
};

// Text of a planned path that is not UTF-8 (it cannot be stored).
inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// JSON forms (keys in a fixed order). The writers of plans fail with
// kInvalidUtf8Path when a planned path is not UTF-8; the others cannot fail.
base::OJson to_json(const Item& item);
base::OJson to_json(const Report& report);
base::OJson to_json(const Progress& progress);
std::expected<base::OJson, std::string> to_json(const Planned& planned);
std::expected<base::OJson, std::string> to_json(const RecoveryPlan& plan);

// Compact JSON texts.
std::string write_report(const Report& report);
std::expected<std::string, std::string> write_recovery_plan(const RecoveryPlan& plan);

// Readers take the whole text as one JSON value (only white space may follow),
// accept keys in any order and ignore unknown keys. A report may lack
// "warnings", "filesSkipped", "reusedSources", "durationMs" and "phaseMs".
// Errors name the fault ("missing field `id`", "duplicate field `id`",
// "invalid type: ...", "invalid length ...") and end with
// " at line L column C".
std::expected<Report, std::string> read_report(std::string_view text);
std::expected<RecoveryPlan, std::string> read_recovery_plan(std::string_view text);

// ---- path safety ----

// A path the application must never write, rename or hand out: volume roots,
// system folders and trees, and the home folder itself (not what it holds).
// Callers pass canonical paths. Never fails. (`protected` is a C++ keyword.)
bool is_protected(const fs::path& canonical);

// Folders whose direct entries are volume roots: /media, /media/$USER,
// /run/media/$USER, /mnt.
std::vector<fs::path> volume_parents();

// Equal component by component: repeated separators, "." components (except
// a leading one) and a trailing separator do not count; ".." is a name.
bool same_components(const fs::path& a, const fs::path& b);
// `p` is `folder` or lies inside it, compared by components as above.
bool within(const fs::path& p, const fs::path& folder);

// A folder name the user may choose: not empty, ".", "..", not beginning with
// ".", without "/", "\" and control characters (U+0000-U+001F,
// U+007F-U+009F). Fails with "INVALID_FOLDER_NAME".
base::Status safe_name(std::string_view name);

// The status of a plain file, read without following a symbolic link. A link,
// folder, device, pipe or socket gives "TRANSFER_SYMLINK_OR_SPECIAL_FILE";
// a failed status read gives the operating system's error text.
std::expected<struct ::stat, std::string> regular(const fs::path& p);

// Creates parent/name as a new folder (exclusive, not recursive, 0777 before
// the umask); when an entry of that name exists, "name (1)" ... "name (99999)"
// in turn. Gives the created folder; "TOO_MANY_NAME_CONFLICTS" when every
// name is taken; any other failure gives the operating system's error text.
std::expected<fs::path, std::string> unique_dir(const fs::path& parent, std::string_view name);

// Whether two folder paths name one folder: equal device and inode numbers
// or paths, else (with `probe`) a file made through one path shows through
// the other, in either direction. A probe that cannot be made gives its
// error text.
std::expected<bool, std::string> same_folder(const fs::path& a, const fs::path& b, bool probe);

// Refuses, before anything is written, a transfer into the folder its
// chosen files are in ("DESTINATION_IS_SOURCE_FOLDER"; for a chosen folder,
// its own parent) or into a chosen folder itself
// ("DESTINATION_INSIDE_SOURCE"). A move also proves it through probes, since
// a second mount of the folder shows the same files under other numbers;
// where no probe can be made it is refused with "MOVE_SECOND_COPY_UNPROVEN
// (...)". Paths that cannot be examined are left to planning.
base::Status not_into_own_folder(const std::vector<std::string>& sources, const fs::path& destination, bool moving);

// ---- planning ----

// Tested before each entry of a folder walk; true ends planning with
// "TRANSFER_CANCELLED". May be empty.
using Cancel = std::function<bool()>;
// Told how many of the files that may have to be read to find copies
// already at the destination have been looked at, of how many. May be empty.
using PlanProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What planning gives: the planned copies in plan order (no source twice),
// every folder the walk entered (a folder before its sub-folders) and, for
// each chosen folder, the destination folder created for it.
struct Plan {
  std::vector<Planned> planned;
  std::vector<fs::path> source_folders;
  std::vector<std::pair<fs::path, fs::path>> folder_pairs;
};

// Turns the chosen paths into the list of copies into `destination` (passed
// canonical): a photo travels with its XMP sidecars and, when `include_jpeg`
// is set and the group holds a raw file, its JPEG twin; names already taken
// in the destination get " (n)" after the stem, unless the file there is
// byte-identical to the source (never the source itself): then that name is
// planned with `present` set; the cancel is seen while such files are
// read, between files and between pieces. Chosen folders are created in
// the destination (unique names) and walked; a namesake folder there that
// holds part of the chosen folder's tree byte for byte and nothing else (a
// copy cut short, or an earlier copy), or copies of everything still in it
// besides files whose sources are gone (a move cut short), is walked again
// instead, its files planned as present. Errors: the operating system's
// text, "SYMLINK_NOT_SUPPORTED", "PROTECTED_FOLDER",
// "DESTINATION_INSIDE_SOURCE", "INVALID_PATH",
// "TRANSFER_SYMLINK_OR_SPECIAL_FILE", "UNSUPPORTED_TRANSFER_FILE",
// "INVALID_PAIR_NAME", "TOO_MANY_NAME_CONFLICTS", "TRANSFER_CANCELLED".
// `failed_at`, when given, is set to the chosen file or folder a refusal
// is about (one no longer there, a link, ...), and left empty for a
// refusal about the destination or the plan as a whole.
std::expected<Plan, std::string> plan(const std::vector<fs::path>& sources, const fs::path& destination,
                                      bool include_jpeg, const Cancel& cancel = {}, const PlanProgress& progress = {},
                                      fs::path* failed_at = nullptr);

// Walks `source` into the existing folder `destination`, in listing order:
// sub-folders are created (exclusive; one already there is entered) and
// walked, every regular file is planned (as present when a file of its name
// is there already); a link or special file ends with
// "TRANSFER_SYMLINK_OR_SPECIAL_FILE".
base::Status tree(const fs::path& source, const fs::path& destination, std::vector<Planned>& planned,
                  std::vector<fs::path>& source_folders, const Cancel& cancel = {});

// The files a selection stands for, as texts: the chosen files made canonical
// with their sidecars (and JPEG twins when asked), in plan order, then the
// chosen folders made canonical (not expanded). Plans into a throw-away
// temporary folder.
std::expected<std::vector<std::string>, std::string> clipboard_paths(const std::vector<std::string>& paths,
                                                                     bool include_jpeg);

// The path with every link, "." and ".." resolved (realpath); a NUL byte is
// refused with the NUL-path text, other failures give the system's error text.
std::expected<fs::path, std::string> resolve(const fs::path& p);

// Whether the path (links followed) is a folder. Never fails.
bool is_folder(const fs::path& p);

// ---- folder operations ----

// Makes parent/name as a new folder (exclusive, not recursive, 0777 before the
// umask) under the canonical parent; gives the new folder's path as text.
// Errors: "INVALID_FOLDER_NAME", "FOLDER_UNAVAILABLE" (parent is no folder) or
// the operating system's error text.
// The parent is opened once, by its canonical path and following no link
// on it, and the folder made inside it, never through a link at the new
// name; a link found on the canonical path or at the new name once made is
// refused with "SYMLINK_NOT_SUPPORTED".
std::expected<std::string, std::string> create_folder(const fs::path& parent, std::string_view name);
namespace detail {
// Called (when set) between making a folder and opening it: lets a test put
// something in its place.
inline void (*after_folder_made)(const fs::path& made) = nullptr;
// Called (when set) between resolving the parent and opening it: lets a test
// put a link in place of one of its folders.
inline void (*before_parent_opened)(const fs::path& canonical_parent) = nullptr;
}  // namespace detail

// Gives a folder a new name in its own parent without ever replacing anything
// (exclusive rename); gives the canonical folder before and after (equal when
// the name does not change), so a caller can undo it. Errors:
// "INVALID_FOLDER_NAME", "SYMLINK_NOT_SUPPORTED", "PROTECTED_FOLDER",
// "INVALID_PATH", "FOLDER_NAME_EXISTS" or the operating system's error text.
struct FolderRename {
  fs::path from;
  fs::path to;
};
std::expected<FolderRename, std::string> rename_folder_paths(const fs::path& folder, std::string_view name);

// What the browser may do with a folder: {"renameable": bool, "writable": bool}.
// Never fails; a path that does not resolve gives both false.
base::OJson folder_access(const fs::path& folder);

}  // namespace transfer
