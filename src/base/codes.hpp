// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace base {

inline constexpr const char* kInvalidPath = "INVALID_PATH";
inline constexpr const char* kSymlinkNotSupported = "SYMLINK_NOT_SUPPORTED";

}  // namespace base
