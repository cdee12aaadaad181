// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace updates {

inline constexpr const char* kUpdatesNotConfigured = "UPDATES_NOT_CONFIGURED";
inline constexpr const char* kUpdateArchiveInvalid = "UPDATE_ARCHIVE_INVALID";
inline constexpr const char* kUpdateArchiveTooLarge = "UPDATE_ARCHIVE_TOO_LARGE";
inline constexpr const char* kUpdateBusy = "UPDATE_BUSY";
inline constexpr const char* kUpdateChangedRecheck = "UPDATE_CHANGED_RECHECK";
inline constexpr const char* kUpdateChannelInvalid = "UPDATE_CHANNEL_INVALID";
inline constexpr const char* kUpdateCheckFailed = "UPDATE_CHECK_FAILED";
inline constexpr const char* kUpdateConfiguration = "UPDATE_CONFIGURATION";
inline constexpr const char* kUpdateDistributionMismatch = "UPDATE_DISTRIBUTION_MISMATCH";
inline constexpr const char* kUpdateDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
inline constexpr const char* kUpdateDownloadOrigin = "UPDATE_DOWNLOAD_ORIGIN";
inline constexpr const char* kUpdateIncompatibleBundle = "UPDATE_INCOMPATIBLE_BUNDLE";
inline constexpr const char* kUpdateIncompatibleSystemOrCatalog = "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG";
inline constexpr const char* kUpdateInstallFailed = "UPDATE_INSTALL_FAILED";
inline constexpr const char* kUpdateOsInvalid = "UPDATE_OS_INVALID";
inline constexpr const char* kUpdateSignatureOrDownload = "UPDATE_SIGNATURE_OR_DOWNLOAD";
inline constexpr const char* kUpdateTempUnavailable = "UPDATE_TEMP_UNAVAILABLE";
inline constexpr const char* kUpdateTooLarge = "UPDATE_TOO_LARGE";
inline constexpr const char* kUpdateTransferBusy = "UPDATE_TRANSFER_BUSY";
inline constexpr const char* kUpdateUnavailable = "UPDATE_UNAVAILABLE";

}  // namespace updates
