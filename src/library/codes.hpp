// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace store {

inline constexpr const char* kInvalidCrop = "INVALID_CROP";
inline constexpr const char* kInvalidMark = "INVALID_MARK";
// A catalogue file of 0 bytes found at start: it held the marks before (the
// library never leaves one empty), so it is damaged, not new.
inline constexpr const char* kCatalogEmpty = "CATALOG_EMPTY";

}  // namespace store
