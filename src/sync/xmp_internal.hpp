// What the layers of XMP sync share with each other and with no other module.
// Each part is defined in the file of the layer named above it; a layer uses
// only the parts of the layers below it (apply -> inspection -> ExifTool
// runner and packet text).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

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

Result<Values> read_embedded_known(const fs::path& script, const fs::path& target, const std::string& fingerprint,
                                   std::string& after);

// Inspection that also hands back the target as a path (its bytes intact:
// the row's text form replaces what is not UTF-8).
struct Inspected {
  Row row;
  fs::path target;
};

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo);

}  // namespace xmp
