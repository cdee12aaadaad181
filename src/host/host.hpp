// What the core needs from the program that hosts it (the window, or the
// headless driver in tests and scripts). The core never includes GTK/WebKit.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

namespace fs = std::filesystem;

// The files on the system clipboard with the clipboard's change count.
struct ClipboardFiles {
  std::int64_t change_count = 0;
  std::vector<std::string> paths;
  bool cut = false;  // a file manager's "cut": the files are to be moved
};

class Host {
 public:
  virtual ~Host() = default;

  // Path resolver. Errors are display texts.
  virtual std::expected<fs::path, std::string> data_dir() = 0;
  virtual std::expected<fs::path, std::string> cache_dir() = 0;
  virtual std::expected<fs::path, std::string> resources_dir() = 0;
  virtual std::optional<fs::path> downloads_dir() = 0;
  virtual fs::path home_dir() = 0;

  // The application's version text.
  virtual std::string version() const = 0;

  // Sends a named event to the page; `payload_json` is JSON text. Any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Runs `fn` on the main (event-loop) thread. Any thread.
  virtual void post_main(std::function<void()> fn) = 0;

  // Ends the process with `code` (after the host's own clean-up).
  virtual void exit(int code) = 0;
  // Starts the installed program again and ends this one.
  virtual void restart() = 0;
  // Opens a URL or folder with the desktop's handler (argv, never a shell).
  virtual std::expected<void, std::string> open_external(const std::string& target) = 0;

  // The system clipboard as a list of files. The change count moves whenever
  // the clipboard's content changes: every write of ours and every other
  // owner taking the clipboard. Both block until the clipboard answered, so
  // they are called from pool threads, never from the main thread.
  // `clipboard_write` puts `paths` on the clipboard (an empty list leaves no
  // file on it) and gives the change count right after; `clipboard_read`
  // gives the local files on it (other items are skipped). A host without a
  // clipboard fails both with "CLIPBOARD_FAILED".
  virtual std::expected<std::int64_t, std::string> clipboard_write(const std::vector<std::string>& paths);
  virtual std::expected<ClipboardFiles, std::string> clipboard_read();
};

// XDG folders of the application: $XDG_DATA_HOME/com.kavro.sorvin and
// $XDG_CACHE_HOME/com.kavro.sorvin, with the XDG defaults under $HOME.
std::expected<fs::path, std::string> xdg_app_folder(const char* env, const char* home_default);
std::optional<fs::path> xdg_downloads_folder();
// The folder of the program as it was started (see `installed_program`):
// the resources folder, its tools beside it.
fs::path program_folder();
// The path the program was started from, read once at process start. An
// update swaps the installation folder under the running process, after
// which /proc/self/exe names the old, removed tree: a restart starts this
// path, where the new program now lies.
fs::path installed_program();
// Starts `argv` (no shell; argv[0] looked up in PATH) in a session of its
// own, in `folder` when one is given, standard input and output on
// /dev/null (the headless driver's output stays clean), standard error the
// application's; not waited for, but reaped so no zombie is left.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& folder = {});
// The same for an opener such as xdg-open, which usually ends once the
// handler runs: an exit with a non-zero status (no handler, no file manager)
// within `settle` is a failure; still running after it counts as opened and
// is left running. xdg-open may take several seconds to give up, so callers
// wait off the main thread.
std::expected<void, std::string> spawn_opener(const std::vector<std::string>& argv, std::chrono::milliseconds settle);
inline constexpr std::chrono::milliseconds kOpenerSettle{15000};

inline constexpr const char* kIdentifier = "com.kavro.sorvin";

}  // namespace host
