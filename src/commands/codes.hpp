// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace commands {

// A catalogue write refused because the user went on without saving marks.
inline constexpr const char* kCatalogUnsaved = "CATALOG_UNSAVED";
inline constexpr const char* kDiagnosticExportFailed = "DIAGNOSTIC_EXPORT_FAILED";
inline constexpr const char* kDiagnosticFolderUnavailable = "DIAGNOSTIC_FOLDER_UNAVAILABLE";
inline constexpr const char* kEmbeddedConsentRequired = "EMBEDDED_CONSENT_REQUIRED";
inline constexpr const char* kFeedbackKindInvalid = "FEEDBACK_KIND_INVALID";
inline constexpr const char* kFolderOpenFailed = "FOLDER_OPEN_FAILED";
inline constexpr const char* kUrlOpenFailed = "URL_OPEN_FAILED";
inline constexpr const char* kWorkflowConfirmationRequired = "WORKFLOW_CONFIRMATION_REQUIRED";

}  // namespace commands
