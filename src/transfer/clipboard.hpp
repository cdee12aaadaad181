// The clipboard bridge: photos copied to and pasted from the system
// clipboard as files, and the clipboard formats of a file list that the
// hosts offer and read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "host/host.hpp"

namespace transfer {

// ---- formats of a file list ----

inline constexpr const char* kUriListTarget = "text/uri-list";
inline constexpr const char* kCopiedFilesTarget = "x-special/gnome-copied-files";
// KDE's mark beside a "text/uri-list": "1" when the files were cut.
inline constexpr const char* kKdeCutTarget = "application/x-kde-cutselection";
bool kde_cut(std::string_view text);

// "file://" and the path with every byte outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded (upper-case hex).
std::string file_uri(std::string_view path);
// The local path of a "file:" URI ("file:///p", "file://localhost/p",
// "file://<this computer's name>/p", "file:/p"), percent-decoded to the
// file name's own bytes (which need not be UTF-8). Other schemes, other
// hosts, relative paths, broken escapes and an encoded NUL give nothing.
std::optional<std::string> path_from_uri(std::string_view uri);

// "text/uri-list": one URI per line, each ended by CR LF (what we write); a
// list read may end its lines with LF alone, hold comment and empty lines,
// and end with NUL bytes (some file managers send a C string's end).
std::string uri_list(const std::vector<std::string>& paths);
// "x-special/gnome-copied-files": "copy", then one URI per line.
std::string copied_files(const std::vector<std::string>& paths);
// Plain text: the paths, one per line.
std::string plain_text(const std::vector<std::string>& paths);
// The local files of a "text/uri-list" (comment lines and other URIs skipped).
std::vector<std::string> paths_from_uri_list(std::string_view text);
// The same, with the URIs that name no file of this computer (another host,
// another scheme, or a "file:" URI that names no file) kept apart, so a
// paste can name what it leaves out.
struct FileList {
  std::vector<std::string> paths;
  std::vector<std::string> remote;
};
FileList read_uri_list(std::string_view text);
// The local files of an "x-special/gnome-copied-files" text ("copy" or "cut"
// first); any other first line gives no file.
std::vector<std::string> paths_from_copied_files(std::string_view text);

// The same with the operation its first line names; nothing when the first
// line is neither "copy" nor "cut".
struct CopiedFiles {
  bool cut = false;
  std::vector<std::string> paths;
  std::vector<std::string> remote;
};
std::optional<CopiedFiles> read_copied_files(std::string_view text);

// ---- the remembered copy ----

struct ClipboardEntry {
  std::vector<std::string> paths;  // exactly as sent to the copy
  std::int64_t change_count = 0;   // the clipboard's change count right after it
};

// The last successful copy of this process, behind one lock.
struct ClipboardMemory {
  base::PoisonMutex lock;
  std::optional<ClipboardEntry> entry;
  // Another application's cut as the last paste read it (its items as the
  // host gave them), so emptying the clipboard after the move can check
  // that the clipboard still holds it.
  std::optional<std::vector<std::string>> pasted_cut;
};
extern ClipboardMemory CLIPBOARD;

// Copies a selection to the clipboard: forgets the remembered copy, empties
// the clipboard, expands the selection (clipboard_paths), writes the files
// and remembers the paths as sent with the change count. Gives the number of
// files written. Errors: the clipboard's text, the expansion's text,
// "CLIPBOARD_FAILED".
//
// With `only_pasted_cut` (and no paths) the clipboard is emptied only while
// it still holds the cut the last paste read, item for item: a file
// manager's cut that was moved is not offered again, and whatever was
// copied since is left alone. Gives 0 either way.
std::expected<std::size_t, std::string> clipboard_set(host::Host& host, const std::vector<std::string>& paths,
                                                      bool include_jpeg, bool only_pasted_cut = false);
// What a paste takes: the files and folders to copy (or move, after a file
// manager's "cut"), the folders among them named again, and what it leaves
// out, each by name: the files that are no photos or sidecars, the ones
// that are no longer there, the items that are not on this computer (their
// URIs), the files whose names are not UTF-8 text (no transfer can name
// them), symbolic links, items that cannot be read, and "file:" addresses
// that name no file (a broken escape, an encoded NUL, a relative path).
struct Pasted {
  std::vector<std::string> paths;
  std::vector<std::string> skipped;
  bool cut = false;
  std::vector<std::string> missing;
  std::vector<std::string> remote;
  std::vector<std::string> unreadable;
  std::vector<std::string> folders;
  std::vector<std::string> links;
  std::vector<std::string> inaccessible;
  std::vector<std::string> invalid;
};
// Pastes: the remembered paths while the clipboard still holds that copy
// (those no longer there named as missing), else the files on the
// clipboard. Errors: the clipboard's text, "CLIPBOARD_FAILED".
std::expected<Pasted, std::string> clipboard_get(host::Host& host);

}  // namespace transfer
