// A file copy that keeps what a plain content copy loses: extended
// attributes, permission bits and access/modification times.
#pragma once
#include <filesystem>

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

}  // namespace base
