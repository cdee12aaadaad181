// The transfer engine's path-safety rules and the folder operations of the
// browser (create, rename, access).
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "transfer_flags.hpp"

namespace transfer {

namespace fs = std::filesystem;

// ---- path safety ----

// A path the application must never write, rename or hand out: volume roots,
// system folders and trees, and the home folder itself (not what it holds).
// Callers pass canonical paths. Never fails. (`protected` is a C++ keyword.)
bool is_protected(const fs::path& canonical);

// Folders whose direct entries are volume roots: /media, /media/$USER,
// /run/media/$USER, /mnt.
std::vector<fs::path> volume_parents();

// Equal component by component: repeated separators, "." components (except
// a leading one) and a trailing separator do not count; ".." is a name.
bool same_components(const fs::path& a, const fs::path& b);

// A folder name the user may choose: not empty, ".", "..", not beginning with
// ".", without "/", "\" and control characters (U+0000-U+001F,
// U+007F-U+009F). Fails with "INVALID_FOLDER_NAME".
base::Status safe_name(std::string_view name);

// ---- folder operations ----

// Makes parent/name as a new folder (exclusive, not recursive, 0777 before the
// umask) under the canonical parent; gives the new folder's path as text.
// Errors: "INVALID_FOLDER_NAME", "FOLDER_UNAVAILABLE" (parent is no folder) or
// the operating system's error text.
std::expected<std::string, std::string> create_folder(const fs::path& parent, std::string_view name);

// Gives a folder a new name in its own parent without ever replacing anything
// (exclusive rename); gives the canonical new path as text, or the canonical
// path itself when the name does not change. Errors: "INVALID_FOLDER_NAME",
// "SYMLINK_NOT_SUPPORTED", "PROTECTED_FOLDER", "INVALID_PATH",
// "FOLDER_NAME_EXISTS" or the operating system's error text.
std::expected<std::string, std::string> rename_folder(const fs::path& folder, std::string_view name);

// The same rename, giving the canonical folder before and after (equal when
// the name did not change), so a caller can undo it.
struct FolderRename {
  fs::path from;
  fs::path to;
};
std::expected<FolderRename, std::string> rename_folder_paths(const fs::path& folder, std::string_view name);

// What the browser may do with a folder: {"renameable": bool, "writable": bool}.
// Never fails; a path that does not resolve gives both false.
base::OJson folder_access(const fs::path& folder);

}  // namespace transfer
