// Hand-off writes: the two manifests of an executed plan and the planned
// rating and label in each photo's XMP sidecar, with the baseline table that
// lets the next review recognise what a hand-off wrote.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "handoff/workflow.hpp"

namespace workflow {

inline constexpr const char* kManifestName = "selection.kavroworkflow";
inline constexpr const char* kPluginManifestName = "selection.kavrosor";
inline constexpr std::uint64_t kMaxBatchBytes = 134217728;  // 128 MiB of new sidecar text per hand-off
inline constexpr const char* kBaselineTable =
    "CREATE TABLE IF NOT EXISTS workflow_metadata_sync(path TEXT NOT NULL,target TEXT NOT NULL,"
    "fingerprint TEXT NOT NULL,PRIMARY KEY(path,target));";

// The bytes of `text` with everything but A-Z a-z 0-9 - . / _ written %XX.
std::string percent_encode(std::string_view text);
// The tab-separated manifest: a header line, then one line per photo.
std::string plugin_manifest(const Plan& plan);

// Creates <root>/<plan id> (mode 0700; the root too) and the two manifests
// in it; gives their paths (the JSON manifest first).
std::expected<std::pair<fs::path, fs::path>, std::string> write_manifests(const fs::path& root, const Plan& plan);

// Publishes the planned rating and label into the sidecar of every photo
// that needs it, under the metadata write lock. `written` counts published
// sidecars; `warnings` may gain "DIRECTORY_CRASH_DURABILITY_UNSUPPORTED".
base::Status write_metadata(const fs::path& catalog, const Plan& plan, std::uint64_t& written,
                            std::vector<std::string>& warnings);

// Records the current fingerprint of a photo's reviewed sidecar.
base::Status remember(const fs::path& catalog, const Photo& photo);

}  // namespace workflow
