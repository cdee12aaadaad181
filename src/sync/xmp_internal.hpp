// What the layers of XMP sync share with each other and with no other module.
// Each part is defined in the file of the layer named above it; a layer uses
// only the parts of the layers below it (apply -> inspection -> ExifTool
// runner and packet text).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync/xmp.hpp"

namespace xmp {

// ------------------------------------------------------------ packet text (xmp_packet.cpp)

// The text of a tool's output or a sidecar that is not UTF-8.
inline constexpr const char* kInvalidData = "stream did not contain valid UTF-8";

// The ratings XMP allows: -1 (rejected) and 0 to 5 stars.
inline constexpr std::int32_t kLowestRating = -1, kHighestRating = 5;
inline bool rating_in_range(std::int64_t rating) { return rating >= kLowestRating && rating <= kHighestRating; }

// A sidecar's text: regular files only (a pipe put in its place never holds
// the reader), at most one byte beyond the packet limit (enough for the
// limit to refuse a file that grew past it), valid UTF-8.
Result<std::string> read_packet(const fs::path& p);

// ------------------------------------------------------------ ExifTool runner (xmp_exiftool.cpp)

// A script file as it stands now (device, file, size, modification time),
// empty when it cannot be looked at: a script replaced on disk (an upgrade)
// is another tool, and its answers are its own.
std::string script_identity(const fs::path& script);

// ------------------------------------------------------------ inspection (xmp_rows.cpp)

Result<struct stat> stat_follow(const fs::path& p);
bool exists_follow(const fs::path& p);

// A file as it stood when its reading began: which file, its size and its
// modification and change times.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// What an open regular file (its fstat in `facts`) looks like before it is
// read, when that look tells every later change apart: the volume keeps
// change times to the nanosecond and the system's clock has already moved
// past the file's last change, so any write from now on gives it another
// change time. Waits for the clock's next tick when the last change was
// made in the current one (refreshing `facts`); none where the volume's
// times are coarser.
std::optional<Seen> settled(int fd, struct stat& facts);

// Whether a file is open for writing anywhere, asked through a read lease
// (taken, then given back at once): the kernel refuses one while any
// process holds the file open for writing, writable shared mappings
// included. `Unknown` where the lease is not ours to take (another owner's
// file, a volume without leases): the file's identity then proves nothing
// and only its content does.
enum class Writers { None, Open, Unknown };
Writers writers_now(const fs::path& p);

// The fingerprints one operation has taken, each with the file as it stood
// when its reading began. Asked again for a file that still stands exactly
// so, the fingerprint is given without reading the file again: every state
// of a file is read once, and a file changed since is read afresh. Kept for
// one operation only (under the metadata write lock, or one inspection).
class Fingerprints {
 public:
  // `digest`: the fingerprint noted for the file at `p` if it still stands
  // as it was seen, else read (and noted).
  Result<std::string> digest(const fs::path& p);
  // Read anew whatever is noted (a new state of the file), and noted.
  Result<std::string> fresh(const fs::path& p);
  void note(const fs::path& p, const Seen& seen, std::string fingerprint);
  // The fingerprint noted for the file at `p` when it was seen as `seen`.
  std::optional<std::string> digest_noted(const fs::path& p, const Seen& seen) const;

 private:
  struct Entry {
    std::string path;
    Seen seen;
    std::string fingerprint;
  };
  std::vector<Entry> entries_;
};

// The catalogue connection of the calling thread, kept from one step to the
// next (see the definition).
Result<store::Connection*> kept_connection(const fs::path& catalog);

// The embedded read of a file whose fingerprint was just taken: the kept
// answer for that content, or a read whose answer is kept when a second
// fingerprint shows the content unchanged. `after` receives that second
// fingerprint (for a kept answer, with no read to bracket: the first).
// A photo's XMP packet as the tool hands it ("-j -b -XMP": an answer that
// ends its line, as the long-lived tool needs); none when the photo has none
// or it is not UTF-8 text.
Result<std::optional<std::string>> embedded_packet(const fs::path& script, const fs::path& photo);

// True when a photo's XMP properties, read from every XMP segment and the
// extended packet (each copy apart, "-a -G1:4 -XMP:all"), give one property
// different values: a rewrite merges them into one packet and keeps one.
Result<bool> copies_differ(const fs::path& script, const fs::path& photo);

// True when a JPEG holds its XMP in one place only, found from its own
// segments: at most one XMP segment, every other APP1 an EXIF block, no
// APP13 (Photoshop's block may hold another), nothing after its end. No copies can differ
// then, and the tool need not be asked. False for anything else (the tool
// is asked).
bool single_jpeg_packet(const fs::path& photo);

Result<Values> read_embedded_known(const fs::path& script, const fs::path& target, const std::string& fingerprint,
                                   std::string& after, Fingerprints* prints = nullptr);

// The SHA-256 of an open regular file, read from its start; `start`: its
// first bytes, already read. `head`, when given, receives from the same
// reading the file's size and the SHA-256 of its first `kHeadBytes`.
inline constexpr std::size_t kHeadBytes = 4096;
Result<std::string> digest_open(int fd, std::string* head = nullptr, std::string_view start = {});

// The embedded read of a file not fingerprinted yet (a new state): the file
// is fingerprinted while the tool reads it, as it stood when both began,
// and the answer counts when the file still stands so once both are done
// ("EXTERNAL_CHANGE_RETRY" when it does not). `before` receives that
// fingerprint, `after` the file's fingerprint once the read is over (the
// same; read again after the tool's read only where the volume's times
// cannot tell a change). Noted in `prints`.
Result<Values> read_embedded_fresh(const fs::path& script, const fs::path& target, std::string& before,
                                   std::string& after, Fingerprints& prints);

// Inspection that also hands back the target as a path (its bytes intact:
// the row's text form replaces what is not UTF-8).
struct Inspected {
  Row row;
  fs::path target;
};

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo,
                                      Fingerprints* prints = nullptr);
// `inspect`, taking the fingerprints the caller's operation has already
// taken (and noting its own there).
Result<Row> inspect_known(const fs::path& catalog, const fs::path& script, const std::string& photo,
                          Fingerprints* prints);

}  // namespace xmp
