// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace host {

inline constexpr const char* kClipboardFailed = "CLIPBOARD_FAILED";

}  // namespace host
