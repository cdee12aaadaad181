// The install of a new application bundle from a verified archive.
#pragma once
#include <cstdint>
#include <filesystem>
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
base::Status install_bundle(std::string_view archive, const fs::path& install_folder,
                            const BundleProfile& profile = LINUX_PROFILE);

// The package system's own query of which package holds a path.
inline const fs::path kPackageQuery = "/usr/bin/dpkg-query";
// The installed bundle can be replaced by this process: it and every folder
// in it, and the folder holding it, can be written (a read-only file system,
// or another user's folders, cannot), and no system package holds it (the
// package manager updates its own files, even where root could write them):
// `package_query -S <bundle>` finds no package. Checked before anything is
// downloaded or backed up.
base::Status replaceable(const fs::path& install_folder, const fs::path& package_query = kPackageQuery);

// The bundle folder of an installed program: the program's own folder when it
// holds "bundle.json" (`<prefix>/lib/kavro-sorvin/kavro-sorvin-window`); none for a
// program run from its build tree.
std::optional<fs::path> installed_bundle(const fs::path& program);

}  // namespace updates
