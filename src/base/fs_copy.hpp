// A file copy that keeps what a plain content copy loses: extended
// attributes, permission bits and access/modification times.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>

#include "base/fs.hpp"

namespace base {

// Copies the content, extended attributes (a file system without them counts
// as having none; attributes the process may not set, such as trusted.* or
// security.* without privilege, are left out), mode bits and times of the
// regular file `source` into `destination`.
//  - `replace` false: `destination` is created exclusively (never replacing
//    anything; an existing entry fails with EEXIST).
//  - `replace` true: an existing regular file at `destination` is truncated
//    and overwritten (never followed when it is a symbolic link); a missing
//    one is created.
// Errors are operating-system texts. A failed exclusive copy removes the file
// it created.
Status copy_with_attributes(const fs::path& source, const fs::path& destination, bool replace = false);

// The same copy from the open regular file `in` (read once, from its start;
// `facts` is its fstat) into each of `destinations` at once, every one an
// existing regular file that is truncated and overwritten (never followed
// when it is a symbolic link), as `copy_with_attributes` with `replace` true
// leaves it. `seen` is handed every byte read, in order (a fingerprint taken
// on the way). Errors are operating-system texts.
Status copy_open_with_attributes(int in, const struct stat& facts, std::span<const fs::path> destinations,
                                 const std::function<void(const char*, std::size_t)>& seen);

// What a copy of extended attributes did: how many the destination took,
// and how many it refused (a volume without them, such as FAT or some NFS
// exports, one without access control lists, or one whose limits a value
// exceeds).
struct CopiedAttributes {
  std::size_t kept = 0;
  std::size_t refused = 0;
};

// Where the attributes go: the same photo written anew (a rewrite, a
// restore: it ends with exactly the source's set), or a new file the copy
// made (what its folder gave it stays where the source has nothing of its
// own, and the system labels it).
enum class AttributeTarget { SamePhoto, NewFile };

// Gives the open file `to` the extended attributes of the open file `from`
// that `cp -a` keeps: user.*, trusted.* and security.* (those the process may
// write: a namespace it has no privilege for is left out quietly) and the
// POSIX access control list (system.posix_acl_access, carried as it is; the
// kernel then sets the mode's group bits from the list's mask, so the caller
// gives `to` its mode before this). For the same photo, a user.* attribute
// or an access list that `to` has and `from` lacks is removed (a file put in
// another's place ends with that file's set, not a mixture). For a new file
// nothing is removed (a list inherited from its folder's default stays when
// the source has none) and the system's labels (security.selinux, .ima,
// .evm, .capability) are not carried. A source on a volume without extended
// attributes has none; a destination that refuses one (or cannot take its
// value: a label its policy does not know, a list naming an id it cannot
// map) is counted, not an error; security.* is never counted. Errors are
// operating-system texts (reading the source, or the destination failing
// for another reason than refusing).
std::expected<CopiedAttributes, std::string> copy_xattrs(int from, int to, AttributeTarget target);

// The mode a copy takes when `to` did not keep the access list of `from`:
// the group bits narrowed to what the list gave the owning group (its group
// entry within its mask), so losing the list never opens the file wider.
// `mode` as it is when `from` has no list or `to` kept it.
mode_t mode_without_list(int from, int to, mode_t mode);

}  // namespace base
