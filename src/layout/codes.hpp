// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace layout_commands {

// Holds the fixed texts that stand for failures and warnings of the layout commands and the layout
// export. The constants are plain C strings in two namespaces, one for each module that owns them,
// and the header has no logic. The text is what readers compare, so changing a value changes the
// contract with them, while renaming a constant only touches C++ code.
inline constexpr const char* kLayoutDuplicateReferencesRequiresReview = "LAYOUT_DUPLICATE_REFERENCES_REQUIRES_REVIEW";
inline constexpr const char* kLayoutExportRequired = "LAYOUT_EXPORT_REQUIRED";
inline constexpr const char* kLayoutIncompleteNoHandoff = "LAYOUT_INCOMPLETE_NO_HANDOFF";
inline constexpr const char* kLayoutReviewNotFound = "LAYOUT_REVIEW_NOT_FOUND";

}  // namespace layout_commands

namespace layout_export {

// Given at once when another export holds the lock; the second call does not wait.
inline constexpr const char* kLayoutBusy = "LAYOUT_BUSY";
inline constexpr const char* kLayoutCacheChangedRequiresReview = "LAYOUT_CACHE_CHANGED_REQUIRES_REVIEW";
// A warning, not a failure: each export report starts with it.
inline constexpr const char* kLayoutCameraRenderNotLightroomEdits = "LAYOUT_CAMERA_RENDER_NOT_LIGHTROOM_EDITS";
// Ends a render that was cancelled after its decode; the report then carries it as that photo's
// error.
inline constexpr const char* kLayoutCancelAfterCurrent = "LAYOUT_CANCEL_AFTER_CURRENT";
inline constexpr const char* kLayoutConfirmationRequired = "LAYOUT_CONFIRMATION_REQUIRED";
inline constexpr const char* kLayoutDestinationRequired = "LAYOUT_DESTINATION_REQUIRED";
inline constexpr const char* kLayoutFullDecodeRequired = "LAYOUT_FULL_DECODE_REQUIRED";
inline constexpr const char* kLayoutIccVerificationFailed = "LAYOUT_ICC_VERIFICATION_FAILED";
inline constexpr const char* kLayoutIncompleteCacheRequiresReview = "LAYOUT_INCOMPLETE_CACHE_REQUIRES_REVIEW";
inline constexpr const char* kLayoutInsufficientSpace = "LAYOUT_INSUFFICIENT_SPACE";
inline constexpr const char* kLayoutInvalidPrintSize = "LAYOUT_INVALID_PRINT_SIZE";
inline constexpr const char* kLayoutNotJpeg = "LAYOUT_NOT_JPEG";
inline constexpr const char* kLayoutOutputNotDirectory = "LAYOUT_OUTPUT_NOT_DIRECTORY";
inline constexpr const char* kLayoutRegularSourceRequired = "LAYOUT_REGULAR_SOURCE_REQUIRED";
// Given when a photo has too few pixels for the print size and the caller did not allow low
// resolution.
inline constexpr const char* kLayoutResolutionRequiresConfirmation = "LAYOUT_RESOLUTION_REQUIRES_CONFIRMATION";
inline constexpr const char* kLayoutReviewMismatch = "LAYOUT_REVIEW_MISMATCH";
inline constexpr const char* kLayoutSourceChanged = "LAYOUT_SOURCE_CHANGED";
inline constexpr const char* kLayoutSrgbProfileUnavailable = "LAYOUT_SRGB_PROFILE_UNAVAILABLE";
inline constexpr const char* kLayoutTooLarge = "LAYOUT_TOO_LARGE";
inline constexpr const char* kLayoutUnsupportedSource = "LAYOUT_UNSUPPORTED_SOURCE";

}  // namespace layout_export
