// The install of a new application bundle from a verified archive.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/fs.hpp"
#include "updates/archive.hpp"

namespace updates {

namespace fs = std::filesystem;

inline constexpr const char* kBundleName = "KAVRO Sorvin.app";

// Extracts the bundle folder of a tar archive into `bundle` (a new folder):
// only members below kBundleName; refuses absolute paths, "..", links that
// lead out of the bundle or nowhere, extraction through a link, hard links and special
// files, links whose target is not in the bundle once it is complete, and
// members that together expand to more than `limit` bytes. Every file and
// folder is flushed.
inline constexpr std::uint64_t kMaxExpanded = 4 * static_cast<std::uint64_t>(kMaxArchive);
base::Status extract_bundle(std::string_view archive, const fs::path& bundle, std::uint64_t limit = kMaxExpanded);
// Extracts into a staging folder beside `install_folder`, then swaps the two
// in one exchange and removes the old tree.
base::Status install_bundle(std::string_view archive, const fs::path& install_folder);

}  // namespace updates
