// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace xmp {

// Two XMP files, or two raw files other than DNG, share the photo's stem, ignoring ASCII case.
inline constexpr const char* kAmbiguousSidecar = "AMBIGUOUS_SIDECAR";
inline constexpr const char* kExternalChangeRetry = "EXTERNAL_CHANGE_RETRY";
inline constexpr const char* kFormatSignatureMismatch = "FORMAT_SIGNATURE_MISMATCH";
inline constexpr const char* kInvalidDirection = "INVALID_DIRECTION";
inline constexpr const char* kMetadataCopyFailed = "METADATA_COPY_FAILED";
inline constexpr const char* kMetadataFormatUnsupported = "METADATA_FORMAT_UNSUPPORTED";
inline constexpr const char* kMetadataReadFailed = "METADATA_READ_FAILED";
inline constexpr const char* kMetadataTimeoutOrLimit = "METADATA_TIMEOUT_OR_LIMIT";
inline constexpr const char* kMetadataTool = "METADATA_TOOL";
// A rating of -1 passes the range check, but a mark's rating is unsigned, so taking it over is
// refused.
inline constexpr const char* kNegativeRatingNotPick = "NEGATIVE_RATING_NOT_PICK";
inline constexpr const char* kRecoveryConflict = "RECOVERY_CONFLICT";
// The operating-system error's text follows after ": ", so match this as a prefix.
inline constexpr const char* kWorkflowXmpAtomicCreateUnsupported = "WORKFLOW_XMP_ATOMIC_CREATE_UNSUPPORTED";
inline constexpr const char* kXmpComplexProperty = "XMP_COMPLEX_PROPERTY";
// Raised only when values differ: two ratings of "3" pass, "3" and "4" do not.
inline constexpr const char* kXmpDuplicateConflict = "XMP_DUPLICATE_CONFLICT";
inline constexpr const char* kXmpEmptyRdf = "XMP_EMPTY_RDF";
// Found after the move, so the target has already been replaced.
inline constexpr const char* kXmpFinalHashMismatchReviewBackup = "XMP_FINAL_HASH_MISMATCH_REVIEW_BACKUP";
inline constexpr const char* kXmpInvalidRating = "XMP_INVALID_RATING";
inline constexpr const char* kXmpInvalidXml = "XMP_INVALID_XML";
inline constexpr const char* kXmpMultipleRdf = "XMP_MULTIPLE_RDF";
inline constexpr const char* kXmpNoRdf = "XMP_NO_RDF";
inline constexpr const char* kXmpTooLarge = "XMP_TOO_LARGE";
// For embedded photos the tool's warnings may follow after ": ".
inline constexpr const char* kXmpVerifyFailed = "XMP_VERIFY_FAILED";

}  // namespace xmp
