// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace drag {

inline constexpr const char* kDragAlreadyConsumed = "DRAG_ALREADY_CONSUMED";
inline constexpr const char* kDragExpired = "DRAG_EXPIRED";
inline constexpr const char* kDragIsCopyOnlyUseMoveTo = "DRAG_IS_COPY_ONLY_USE_MOVE_TO";
inline constexpr const char* kDragMouseReleased = "DRAG_MOUSE_RELEASED";
inline constexpr const char* kDragTargetInvalid = "DRAG_TARGET_INVALID";
inline constexpr const char* kDragUnavailable = "DRAG_UNAVAILABLE";
inline constexpr const char* kDragWorkerFailed = "DRAG_WORKER_FAILED";
inline constexpr const char* kPromiseCoordinationFailed = "PROMISE_COORDINATION_FAILED";

}  // namespace drag

namespace transfer {

inline constexpr const char* kCopyResumeRequiresReview = "COPY_RESUME_REQUIRES_REVIEW";
inline constexpr const char* kDestinationChanged = "DESTINATION_CHANGED";
inline constexpr const char* kDestinationExists = "DESTINATION_EXISTS";
inline constexpr const char* kDestinationInsideSource = "DESTINATION_INSIDE_SOURCE";
inline constexpr const char* kDestinationIsSourceFolder = "DESTINATION_IS_SOURCE_FOLDER";
inline constexpr const char* kDestinationNotDirectory = "DESTINATION_NOT_DIRECTORY";
inline constexpr const char* kExtendedAttributesUnsupported = "EXTENDED_ATTRIBUTES_UNSUPPORTED";
inline constexpr const char* kFinalDestinationHashMismatch = "FINAL_DESTINATION_HASH_MISMATCH";
inline constexpr const char* kFolderNameExists = "FOLDER_NAME_EXISTS";
inline constexpr const char* kFolderUnavailable = "FOLDER_UNAVAILABLE";
inline constexpr const char* kInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";
inline constexpr const char* kInvalidFolderName = "INVALID_FOLDER_NAME";
inline constexpr const char* kInvalidPairName = "INVALID_PAIR_NAME";
inline constexpr const char* kInvalidRequestId = "INVALID_REQUEST_ID";
inline constexpr const char* kMoveConfirmationRequired = "MOVE_CONFIRMATION_REQUIRED";
inline constexpr const char* kMoveResumeRequiresReview = "MOVE_RESUME_REQUIRES_REVIEW";
inline constexpr const char* kMoveSecondCopyUnproven = "MOVE_SECOND_COPY_UNPROVEN";
inline constexpr const char* kPermissionPreservationUnsupported = "PERMISSION_PRESERVATION_UNSUPPORTED";
inline constexpr const char* kPortableFinalizationUsed = "PORTABLE_FINALIZATION_USED";
inline constexpr const char* kPromiseBatchEmpty = "PROMISE_BATCH_EMPTY";
inline constexpr const char* kPromiseBatchMismatch = "PROMISE_BATCH_MISMATCH";
inline constexpr const char* kPromiseDestinationMismatch = "PROMISE_DESTINATION_MISMATCH";
inline constexpr const char* kPromiseSidecarNameMismatch = "PROMISE_SIDECAR_NAME_MISMATCH";
inline constexpr const char* kProtectedFolder = "PROTECTED_FOLDER";
inline constexpr const char* kRequestIdReusedWithDifferentInput = "REQUEST_ID_REUSED_WITH_DIFFERENT_INPUT";
inline constexpr const char* kResumeDestinationChanged = "RESUME_DESTINATION_CHANGED";
inline constexpr const char* kResumeDestinationMismatchNoOverwrite = "RESUME_DESTINATION_MISMATCH_NO_OVERWRITE";
inline constexpr const char* kResumeManifestInvalid = "RESUME_MANIFEST_INVALID";
inline constexpr const char* kResumeRequestMismatch = "RESUME_REQUEST_MISMATCH";
inline constexpr const char* kResumeSourceChanged = "RESUME_SOURCE_CHANGED";
inline constexpr const char* kSourceChangedOrHashMismatch = "SOURCE_CHANGED_OR_HASH_MISMATCH";
inline constexpr const char* kTimestampPreservationUnsupported = "TIMESTAMP_PRESERVATION_UNSUPPORTED";
inline constexpr const char* kTooManyNameConflicts = "TOO_MANY_NAME_CONFLICTS";
inline constexpr const char* kTransferBusy = "TRANSFER_BUSY";
inline constexpr const char* kTransferCancelled = "TRANSFER_CANCELLED";
inline constexpr const char* kTransferChangedSourcesRetained = "TRANSFER_CHANGED_SOURCES_RETAINED";
inline constexpr const char* kTransferSymlinkOrSpecialFile = "TRANSFER_SYMLINK_OR_SPECIAL_FILE";
inline constexpr const char* kUnsupportedTransferFile = "UNSUPPORTED_TRANSFER_FILE";
inline constexpr const char* kWorkingCopyCancelled = "WORKING_COPY_CANCELLED";

// A warning code with its explanation.
inline constexpr const char* kDirectorySyncUnsupported =
    "DIRECTORY_SYNC_UNSUPPORTED: file data was synced; directory crash durability is filesystem-dependent";

}  // namespace transfer
