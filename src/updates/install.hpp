// The install of a new application bundle from a verified archive.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "updates/archive.hpp"

namespace updates {

namespace fs = std::filesystem;

// Extracts the bundle folder of a tar archive into `bundle` (a new folder):
// only members below the profile's bundle folder; refuses absolute paths,
// "..", links that lead out of the bundle, extraction through a link, hard
// links, special files, links whose target is not in the bundle once it is
// complete, and members that together expand to more than `limit` bytes.
// Every file and folder is flushed.
inline constexpr std::uint64_t kMaxExpanded = 4 * static_cast<std::uint64_t>(kMaxArchive);
base::Status extract_bundle(std::string_view archive, const fs::path& bundle,
                            const BundleProfile& profile = LINUX_PROFILE, std::uint64_t limit = kMaxExpanded);
// Extracts into a staging folder beside `install_folder`, then swaps the two
// in one exchange and removes the old tree. `install_folder` is the installed
// bundle (`<prefix>/lib/kavro-sorvin`), wherever it lies; a folder whose parent
// the user cannot write (a system package) is refused before anything changes.
// `trial` judges the extracted bundle before the swap; its error refuses the
// install with the installation unchanged.
using Trial = std::function<base::Status(const fs::path& bundle)>;
base::Status install_bundle(std::string_view archive, const fs::path& install_folder,
                            const BundleProfile& profile = LINUX_PROFILE, const Trial& trial = {});

// The extracted bundle runs on this system and is the offered version: it
// holds its programs and tools (the launcher, the window and headless
// programs, native/tessary, native/glimmet, exiftool/exiftool), the dynamic
// loader finds every library of each program, and its launcher's
// `--version` prints "kavro-sorvin <version>". Errors
// "UPDATE_INCOMPATIBLE_BUNDLE" (something missing, another version) and
// "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG" (a library missing here, a program
// that does not start).
inline const fs::path kDynamicLoader = "/lib64/ld-linux-x86-64.so.2";
base::Status trial_bundle(const fs::path& bundle, std::string_view version, const fs::path& loader = kDynamicLoader);

// What killed installs left: staging folders ".kavro-update-*" beside the
// installed bundle and validation archives "kavro-update-*" in the temporary
// folder. A live install holds a lock on its own, so only the dead ones are
// removed. Called at start-up; gives how many were removed.
int sweep_leftovers(const std::optional<fs::path>& install_folder, const fs::path& temp_folder);
// Takes the lock an install holds on its staging folder or archive (an open
// descriptor of it); false when another holds it.
bool lock_leftover(int fd);

// The package system's own query of which package holds a path.
inline const fs::path kPackageQuery = "/usr/bin/dpkg-query";
// The installed bundle can be replaced by this process: it and every folder
// in it, and the folder holding it, can be written (a read-only file system,
// or another user's folders, cannot), and no system package holds it (the
// package manager updates its own files, even where root could write them):
// `package_query -S <bundle>` finds no package. Checked before anything is
// downloaded or backed up.
// A bundle a package holds is refused with a text ending `kHeldByPackage`.
inline constexpr const char* kHeldByPackage = "installed by the system's package manager";
base::Status replaceable(const fs::path& install_folder, const fs::path& package_query = kPackageQuery);

// The bundle folder of an installed program: the program's own folder when it
// holds "bundle.json" (`<prefix>/lib/kavro-sorvin/kavro-sorvin-window`); none for a
// program run from its build tree.
std::optional<fs::path> installed_bundle(const fs::path& program);

}  // namespace updates
