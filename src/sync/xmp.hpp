// Metadata sync: the XMP rating and colour label of a photo, kept in an XMP
// sidecar (proprietary raw photos) or embedded in the photo (JPEG, TIFF, DNG,
// read and written through ExifTool).
//
//  - text layer (xmp_packet.cpp): parse a packet, read the two values
//    wherever they stand, rewrite them in place without touching any other
//    byte;
//  - the ExifTool runner (xmp_exiftool.cpp);
//  - inspection (xmp_rows.cpp): where the metadata lives, what it says,
//    what the catalogue says, and how both moved since the last sync (`Row`);
//  - apply, publish and restore (xmp_apply.cpp): every write goes through a
//    staged file in the target's folder, a backup beside it and one rename.
// What the layers share among themselves is in xmp_internal.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/publish.hpp"
#include "base/sync.hpp"
#include "host/host.hpp"
#include "library/store.hpp"

namespace xmp {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::string>;

// The process-wide metadata write lock: held by every metadata write
// (apply, restore, hand-off metadata write).
extern base::PoisonMutex LOCK;

// Returns once no metadata write runs: takes LOCK (broken or not) and
// releases it at once. Never fails, no time limit.
void wait_idle();

// Closes the catalogue connections the metadata steps keep open between
// photos, on every thread: before the catalogue is swapped for its backup,
// with the catalogue closed (store::close_catalog). Waits as wait_idle does.
void drop_kept_connections();

// ------------------------------------------------------------ text layer

inline constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kXmpNs = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::size_t kMaxPacket = 33554432;  // 32 MiB

// One occurrence of `xmp:Rating` or `xmp:Label`, as written in the text.
struct Occurrence {
  std::size_t begin = 0;  // attribute: first byte of its qualified name; element: its "<"
  std::size_t end = 0;    // attribute: one past the closing quote; element: one past its end tag (or "/>")
  bool rating = false;    // else the label
  bool element = false;   // the element form
  bool complex = false;   // an element that carries an attribute or holds an element
};

// What the text layer keeps of a parsed packet: the property occurrences and
// their values, and where the rdf:RDF element stands. Its size follows the
// number of occurrences, not the size of the packet.
struct Document {
  std::vector<Occurrence> occurrences;
  std::optional<std::string> rating, label;  // the first value found of each
  bool rating_conflict = false, label_conflict = false;  // another value differs
  // Another property given more than once by the top-level descriptions, or
  // a field given more than once inside one structure, with values not
  // written the same (a tool merging the repeats keeps one);
  // looked for only when asked.
  bool other_conflict = false;
  std::size_t rdf_count = 0;
  std::size_t rdf_begin = 0, rdf_end = 0;  // the first rdf:RDF element
  // The first prefix the document binds to the XMP namespace ("xmp", or
  // "xap" in files of older tools); empty when it binds none.
  std::string xmp_prefix;
};

// Parses a packet. "XMP_TOO_LARGE" above 32 MiB, "XMP_INVALID_XML" for any
// parse failure (a document type declaration included). With `repeats`,
// also looks for other properties' repeats that differ (other_conflict).
Result<Document> doc(std::string_view text, bool repeats = false);

struct Values {
  std::int32_t rating = 0;
  std::string label;
  friend bool operator==(const Values&, const Values&) = default;
};

// The rating (-1..5, 0 when absent; a whole-number Real such as "3.0" counts
// as its whole number) and label text ("" when absent or empty: both mean no
// label).
Result<Values> values(std::string_view text);
// A rating as XMP text: a decimal integer, or a Real whose fraction is all
// zeros ("3.0", "-1.0"); nothing else, not even spaces.
std::optional<std::int32_t> rating_value(std::string_view text);
// Rewrites every occurrence in place (adding a description for what is
// missing, its properties under the prefix the document already binds to the
// XMP namespace) and verifies the result reads back as (rating, label). An
// empty label removes every Label occurrence instead of writing an empty one.
Result<std::string> patch(std::string_view text, std::uint8_t rating, std::string_view label);
// & " < > escaped, in this order, then tab, line feed and carriage return as
// character references (an attribute value's line break would otherwise
// read back as a space, and a carriage return as a line feed anywhere).
std::string escape(std::string_view text);
// Colour id <-> XMP label text ("red" <-> "Red", ...; anything else: "" / "none").
std::string label_text(std::string_view id);
std::string label_id(std::string_view text);
// The packet of a new, empty sidecar.
std::string empty_packet();

// ------------------------------------------------------------ ExifTool runner

inline constexpr const char* kPerl = "/usr/bin/perl";

struct RunLimits {
  std::uint64_t timeout_ms = 90000;
  std::uint64_t stdout_bytes = 35651584;  // 34 MiB
  std::uint64_t stderr_bytes = 65536;
  std::size_t message_bytes = 2000;
  std::uint64_t poll_ms = 15;
};

// The ExifTool script of the application: "exiftool/exiftool" in the
// resources folder.
Result<fs::path> metadata_tool(host::Host& host);

// Runs one ExifTool command (`script -config "" args...` under perl) with
// PERL5OPT, PERL5LIB and PERLLIB removed from its environment, through the
// long-lived tool of `command` below. Exit status 0: standard output;
// otherwise "METADATA_TOOL: " + the first 2000 bytes of standard error;
// "METADATA_TIMEOUT_OR_LIMIT" when it runs too long or is found, while it
// runs, to have written too much (the tool is killed and reaped).
Result<std::string> run(const fs::path& script, const std::vector<std::string>& args);
// One child for one command: `interpreter script -config "" args...`, with
// the given limits and standard input from /dev/null.
Result<std::string> run_with(const fs::path& interpreter, const fs::path& script,
                             const std::vector<std::string>& args, const RunLimits& limits);
// One ExifTool command's output: standard output, and the first
// `message_bytes` of standard error (its warnings).
struct ToolOutput {
  std::string out;
  std::string err;
};
// Runs one command (the same arguments, limits and environment as `run`)
// through a long-lived ExifTool of this script ("-stay_open True -@ -"):
// started on first use, kept while commands come and ended after a while
// without any, ended and started anew after a command that failed or was
// stopped. Arguments that the tool's argument stream cannot carry intact run
// as one command line of their own. `run` goes this way.
Result<ToolOutput> command(const fs::path& script, const std::vector<std::string>& args);
Result<ToolOutput> command_with(const fs::path& interpreter, const fs::path& script,
                                const std::vector<std::string>& args, const RunLimits& limits);
// A file argument for ExifTool: the path's bytes as they are, with "./" put
// before a relative path that begins with "-" so it is never read as an option.
std::string file_argument(const fs::path& p);

// ------------------------------------------------------------ inspection

// The metadata state of one photo.
struct Row {
  std::string path;         // catalogue key of the photo
  std::string target;       // the file that carries the XMP
  std::string kind;         // "sidecar" or "embedded"
  std::string fingerprint;  // sha-256 hex of target, or "missing"
  std::int32_t rating = 0;
  std::string label = "none";  // colour id of raw_label
  std::string raw_label;
  std::string state;        // "new" "synced" "local" "external" "conflict"
  store::Mark local;
  bool backup = false;
  friend bool operator==(const Row&, const Row&) = default;
};

base::OJson to_json(const Row& row);
// An object with the ten keys (all required, unknown keys ignored) or an
// array of the ten values in order. Error: the reader's description.
Result<Row> row_from_json(const base::Json& value);

inline constexpr const char* kMissing = "missing";

// "missing", "SYMLINK_NOT_SUPPORTED" or the SHA-256 of the content.
Result<std::string> digest(const fs::path& path);
// The values of a target: a sidecar's packet, or ExifTool's reading of an
// embedded photo; (0, "") when the target does not exist.
Result<Values> read_disk(const fs::path& script, const fs::path& target, std::string_view kind);
// A catalogue connection with the metadata tables present.
Result<store::Connection> connection(const fs::path& catalog);
// The catalogue's mark of a photo (rating 0, "none", pick 0 when unmarked).
Result<store::Mark> local(const fs::path& catalog, const fs::path& photo);

struct Baseline {
  std::string fingerprint;
  std::uint8_t rating = 0;
  std::string label;
};
Result<std::optional<Baseline>> baseline(const fs::path& catalog, const std::string& path);
base::Status remember(const fs::path& catalog, const Row& row, std::uint8_t rating, const std::string& label);

// The state of a photo from its file, its mark and its baseline.
std::string decide_state(const Row& row, const std::optional<Baseline>& base);

Result<Row> inspect(const fs::path& catalog, const fs::path& script, const std::string& photo);

// ------------------------------------------------------------ apply, publish, restore

inline constexpr const char* kBackupFolder = ".kavro-backups";

// A temporary file in a folder, created exclusively (mode 0600); removed
// when dropped unless it was moved into place. Or the name of a file another
// program makes (ExifTool's output) in a folder of its own, made
// exclusively (mode 0700) for it alone, which goes when the file is dropped
// or moved into place.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&& o) noexcept
      : path_(std::move(o.path_)), folder_(std::move(o.folder_)), live_(std::exchange(o.live_, false)) {
    o.folder_.clear();
  }
  Staged& operator=(Staged&& o) noexcept;
  Staged(const Staged&) = delete;
  ~Staged();
  // With a trace, the file is noted in it as soon as it exists, so that a
  // write that dies leaves nothing start-up cannot find.
  static Result<Staged> create(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                               base::LiveTrace* trace = nullptr);
  // The name `name` in a new folder `prefix` + six random characters inside
  // `folder`; the trace notes the name once the folder is there.
  static Result<Staged> create_private(const fs::path& folder, std::string_view prefix, std::string_view name,
                                       base::LiveTrace* trace = nullptr);
  const fs::path& path() const { return path_; }
  // The folder of its own (empty for a file made here).
  const fs::path& folder() const { return folder_; }
  void release() { live_ = false; }

 private:
  fs::path path_;
  fs::path folder_;  // the folder of its own, if any
  bool live_ = false;
};

// The copy that keeps extended attributes, mode and times: the content of
// `source` over the existing (or new) `destination`. "METADATA_COPY_FAILED".
base::Status copy_metadata_file(const fs::path& source, const fs::path& destination);

// Replaces (or creates) row.target with the staged file after a backup of
// the old file; true when the folder flush succeeded.
Result<bool> publish_metadata(const fs::path& catalog, const Row& row, Staged staged, bool exclusive_create);

// Every write holds a trace beside the catalogue `catalog` (a locked file,
// see base::LiveTrace) naming its staged file and its backup. Start-up
// maintenance: for each trace no live write holds, the staged files and the
// backups it names are removed -- regular files with our names only, never
// through a symbolic link, and never a backup a catalogue row refers to.
void clear_dead_writes(const fs::path& catalog);

Result<Row> apply(const fs::path& catalog, const fs::path& script, const Row& reviewed, const std::string& direction);
// `apply` for a caller that already holds LOCK (a hand-off writing the
// photos of a plan under one hold).
Result<Row> apply_held(const fs::path& catalog, const fs::path& script, const Row& reviewed,
                       const std::string& direction);
Result<Row> restore(const fs::path& catalog, const fs::path& script, const Row& reviewed);
// The check a write inside a photo (`apply`, "write") makes before it
// rewrites anything, made on the photo itself, so a caller writing several
// files can find a refusal before it writes any: "XMP_DUPLICATE_CONFLICT"
// where two XMP segments, or the main and the extended packet, give one
// property different values.
base::Status check_embedded_write(const fs::path& script, const fs::path& photo);

}  // namespace xmp
