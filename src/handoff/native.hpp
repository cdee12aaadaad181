// The native layer of the hand-off: which target applications are installed
// and opening files in one of them. On Linux an application is a desktop
// entry (freedesktop "*.desktop" file) found under the "applications"
// folders of $XDG_DATA_HOME and $XDG_DATA_DIRS; its bundle identifier is the
// desktop file ID. GIO's GDesktopAppInfo reads the entries, says which may
// be offered and starts them. Only NUL-terminated UTF-8 texts and integers
// cross the three plain functions.
#pragma once
#include <cstddef>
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
// application the inventory would offer (a hidden, stale or foreign entry),
// 6 not an array or more than 10,000 elements, 7 an element is not an
// absolute path text, 9 the start failed, 10 no answer within 30 s. GIO
// starts the program through its own small launcher, so a program that is
// present but fails its own exec counts as started.
int kavro_workflow_open(const char* application, const char* paths_json);
// Releases a text returned by kavro_workflow_inventory.
void kavro_workflow_free(char* text);
}

namespace workflow::native {

// The environment a started program is given so that the desktop lets it
// take the focus (an XDG activation token on Wayland, a startup id on X11),
// for the desktop entry at `desktop_file`: "NAME=value" entries. The window
// registers it (it needs the display); without one nothing is added.
using LaunchEnvironment = std::vector<std::string> (*)(const std::string& desktop_file);
void set_launch_environment(LaunchEnvironment fn);

// Records the calling thread as the main (event-loop) thread; called once
// by the program at start-up. Until then the process's initial thread
// counts as the main thread.
// It also keeps GIO from starting a session bus of its own where the
// session has none (keep_bus_closed).
void record_main_thread();
bool on_main_thread();
void keep_bus_closed();

// How many times the application folders were scanned in this process: once,
// and again only when an entry or the environment naming them changed.
std::size_t scans();

// The target key of a bundle identifier (the targets' own identifiers).
std::optional<std::string> target_for_bundle(std::string_view id);

// A desktop entry recognised as a target, with its rank within the target
// (lower is preferred; the first entry met among equals wins).
struct Recognised {
  std::string target;
  int rank = 0;
  bool operator==(const Recognised&) const = default;
};

// Where snapd exports the desktop entries of installed snaps, each named
// "<snap>_<entry>.desktop".
inline constexpr const char* kSnapdEntries = "/var/lib/snapd/desktop/applications";

// Recognises a desktop entry by its desktop file ID (`id`, without
// ".desktop"; for an entry one folder deep the folder name, "-" and the file
// name) or its own file name (`file_name`, without ".desktop"): a target's
// own identifier (rank 0), else an application that plays the target's role
// on Linux (rank 1, 2, ... in the order of preference), else "finder" for
// the user's default file manager (`file_manager`, may be empty; rank 0) or
// a common one (rank 1, as is the folder target's own identifier). An entry
// of snapd's folder (`from_snapd`) is also recognised by the part of its
// name after the snap's, "_".
std::optional<Recognised> recognise(std::string_view id, std::string_view file_name, std::string_view file_manager,
                                    bool from_snapd = false);

// The upstream part of a Debian package version: without the epoch, the
// Debian revision and a repacking suffix ("1:5.1.5+dfsg-2" -> "5.1.5").
std::string upstream_version(std::string_view debian);

// Seconds the open waits for the start to be confirmed.
inline constexpr int kOpenWaitSeconds = 30;

}  // namespace workflow::native
