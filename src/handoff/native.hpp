// The native layer of the hand-off: which target applications are installed
// and opening files in one of them. On Linux an application is a desktop
// entry (freedesktop "*.desktop" file) found under the "applications"
// folders of $XDG_DATA_HOME and $XDG_DATA_DIRS; its bundle identifier is the
// desktop file ID. Only NUL-terminated UTF-8 texts and integers cross the
// three plain functions.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// A newly allocated copy of the inventory text (a compact JSON array);
// "[]" when nothing is found; null only when the copy cannot be allocated.
char* kavro_workflow_inventory(void);
// Opens the files of `paths_json` (a JSON array of absolute paths) with the
// application at `application` (the path of its desktop entry). Statuses:
// 0 started, 4 called on the main thread, 5 not a recognised target
// application, 6 not an array or more than 10,000 elements, 7 an element is
// not an absolute path text, 9 the start failed, 10 no answer within 30 s.
int kavro_workflow_open(const char* application, const char* paths_json);
// Releases a text returned by kavro_workflow_inventory.
void kavro_workflow_free(char* text);
}

namespace workflow::native {

// Records the calling thread as the main (event-loop) thread; called once
// by the program at start-up. Until then the process's initial thread
// counts as the main thread.
void record_main_thread();
bool on_main_thread();

// The target key of a bundle identifier (the recognition table).
std::optional<std::string> target_for_bundle(std::string_view id);

// The target key of a desktop entry: its desktop file ID (`id`, without
// ".desktop"; for an entry one folder deep the folder name, "-" and the file
// name) or its own file name (`file_name`, without ".desktop") through the
// recognition table; else "finder" when either names the user's default
// file manager (`file_manager`, may be empty) or a common file manager.
std::optional<std::string> target_for_entry(std::string_view id, std::string_view file_name,
                                            std::string_view file_manager);

// The argument vector of an Exec value (already unescaped as a string
// value): split by the desktop-entry quoting rules. Error: an unterminated
// quotation or an empty command.
std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec);
// Argument vectors to start for `files`: %f/%F as paths, %u/%U as file://
// URIs, %% as "%", every other field code dropped. An entry with a single-
// file code (%f, %u) is started once per file.
std::vector<std::vector<std::string>> expand_exec(const std::vector<std::string>& exec,
                                                  const std::vector<std::string>& files);
// A file:// URI of an absolute path (bytes outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded).
std::string file_uri(std::string_view path);

// Seconds the open waits for the start to be confirmed.
inline constexpr int kOpenWaitSeconds = 30;

}  // namespace workflow::native
