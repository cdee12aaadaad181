// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace store {

inline constexpr const char* kInvalidCrop = "INVALID_CROP";
inline constexpr const char* kInvalidMark = "INVALID_MARK";

}  // namespace store
