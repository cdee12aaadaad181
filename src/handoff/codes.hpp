// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace workflow {

inline constexpr const char* kApplicationNotInstalled = "APPLICATION_NOT_INSTALLED";
inline constexpr const char* kDarktableKeepsItsOwnSidecar = "DARKTABLE_KEEPS_ITS_OWN_SIDECAR";
inline constexpr const char* kDarktableHasNoOrangeOrGray = "DARKTABLE_HAS_NO_ORANGE_OR_GRAY";
inline constexpr const char* kWorkflowApplicationTakesNoFiles = "WORKFLOW_APPLICATION_TAKES_NO_FILES";
inline constexpr const char* kWorkflowOneStartPerPhoto = "WORKFLOW_ONE_START_PER_PHOTO";
inline constexpr const char* kWorkflowOneStartPerFolder = "WORKFLOW_ONE_START_PER_FOLDER";
inline constexpr const char* kWorkflowStartLimit = "WORKFLOW_START_LIMIT_USE_FOLDER";
inline constexpr const char* kWorkflowXmpEmbeddedConsent = "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT";
inline constexpr const char* kWorkflowXmpEmbeddedNotWritten = "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN";
inline constexpr const char* kDirectoryCrashDurabilityUnsupported = "DIRECTORY_CRASH_DURABILITY_UNSUPPORTED";
inline constexpr const char* kEmptyWorkflowPhoto = "EMPTY_WORKFLOW_PHOTO";
inline constexpr const char* kFolderScopeExcludesSubfolders = "FOLDER_SCOPE_EXCLUDES_SUBFOLDERS";
inline constexpr const char* kHandoffIsNotAnImportConfirmation = "HANDOFF_IS_NOT_AN_IMPORT_CONFIRMATION";
inline constexpr const char* kInvalidClassification = "INVALID_CLASSIFICATION";
inline constexpr const char* kInvalidWorkflowPhoto = "INVALID_WORKFLOW_PHOTO";
inline constexpr const char* kInvalidWorkflowScope = "INVALID_WORKFLOW_SCOPE";
inline constexpr const char* kLightroomOrangeGrayRequireCustomLabelMapping = "LIGHTROOM_ORANGE_GRAY_REQUIRE_CUSTOM_LABEL_MAPPING";
inline constexpr const char* kLightroomPluginRequiredForControlledImport = "LIGHTROOM_PLUGIN_REQUIRED_FOR_CONTROLLED_IMPORT";
inline constexpr const char* kOneFolderRequired = "ONE_FOLDER_REQUIRED";
inline constexpr const char* kPagoraRequiresExplicitJpegWorkingCopies = "PAGORA_REQUIRES_EXPLICIT_JPEG_WORKING_COPIES";
inline constexpr const char* kPagoraWorkflowReceiverRequired = "PAGORA_WORKFLOW_RECEIVER_REQUIRED";
inline constexpr const char* kPhotoshopBatchLimitUseBridgeOrFolder = "PHOTOSHOP_BATCH_LIMIT_USE_BRIDGE_OR_FOLDER";
inline constexpr const char* kWorkflowMetadataChangedReviewAgain = "WORKFLOW_METADATA_CHANGED_REVIEW_AGAIN";
inline constexpr const char* kWorkflowMetadataConflictRequiresReview = "WORKFLOW_METADATA_CONFLICT_REQUIRES_REVIEW";
inline constexpr const char* kWorkflowMetadataUnavailable = "WORKFLOW_METADATA_UNAVAILABLE";
inline constexpr const char* kWorkflowPlanExpired = "WORKFLOW_PLAN_EXPIRED";
inline constexpr const char* kWorkflowRegularFileRequired = "WORKFLOW_REGULAR_FILE_REQUIRED";
inline constexpr const char* kWorkflowRootSymlink = "WORKFLOW_ROOT_SYMLINK";
inline constexpr const char* kWorkflowSelectionLimit = "WORKFLOW_SELECTION_LIMIT";
inline constexpr const char* kWorkflowSharedOrAmbiguousSidecar = "WORKFLOW_SHARED_OR_AMBIGUOUS_SIDECAR";
inline constexpr const char* kWorkflowSourceChanged = "WORKFLOW_SOURCE_CHANGED";
inline constexpr const char* kXmpBatchTooLarge = "XMP_BATCH_TOO_LARGE";
inline constexpr const char* kXmpWrite = "XMP_WRITE";

}  // namespace workflow

namespace workflow_commands {

// Followed by the exit status of the failed launch.
inline constexpr const char* kWorkflowLaunchFailedPrefix = "WORKFLOW_LAUNCH_FAILED_";
inline constexpr const char* kApplicationChangedReviewAgain = "APPLICATION_CHANGED_REVIEW_AGAIN";
inline constexpr const char* kApplicationDiscoveryFailed = "APPLICATION_DISCOVERY_FAILED";
inline constexpr const char* kFinderFolderLimit = "FINDER_FOLDER_LIMIT";
inline constexpr const char* kInvalidApplication = "INVALID_APPLICATION";
inline constexpr const char* kInvalidPaths = "INVALID_PATHS";
inline constexpr const char* kLayoutPagoraOnly = "LAYOUT_PAGORA_ONLY";
inline constexpr const char* kSelectionRetainedPrepareAgain = "SELECTION_RETAINED_PREPARE_AGAIN";
inline constexpr const char* kWorkflowBlockedReviewPlan = "WORKFLOW_BLOCKED_REVIEW_PLAN";
inline constexpr const char* kWorkflowBusy = "WORKFLOW_BUSY";
inline constexpr const char* kWorkflowPlanNotFound = "WORKFLOW_PLAN_NOT_FOUND";
inline constexpr const char* kWorkflowRootUnavailable = "WORKFLOW_ROOT_UNAVAILABLE";
inline constexpr const char* kWorkflowXmpPartialReviewBackups = "WORKFLOW_XMP_PARTIAL_REVIEW_BACKUPS";

}  // namespace workflow_commands
