// Hand-off writes: the two manifests of an executed plan and the planned
// rating and label in each photo's XMP sidecar, with the baseline table that
// lets the next review recognise what a hand-off wrote.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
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

// Writes inside JPEG, TIFF and DNG photos, allowed by the user.
struct EmbeddedWrites {
  fs::path script;            // ExifTool (needed only where a photo is written inside)
  std::uint64_t written = 0;  // photos written
  // Each photo written, by its plan path: its size and modification time
  // (as the plan writes them) as this write left it.
  std::map<std::string, std::pair<std::uint64_t, std::string>> after;
};

// The plan with the photos written inside as they were left: what the
// check before the start compares with.
Plan as_written(const Plan& plan, const EmbeddedWrites& embedded);

// Publishes the planned rating and label into the sidecar of every photo
// that needs it, under the metadata write lock; with `embedded` (the user's
// leave, given to the plan and to this write), also into the JPEG, TIFF and
// DNG photos reviewed inside (staged, verified, backed up and published as
// the metadata dialog writes them). Every check, those of the writes inside
// included, comes before the first file is written. `written` counts
// published sidecars; `warnings` may gain
// "DIRECTORY_CRASH_DURABILITY_UNSUPPORTED", and
// "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN" where such a photo's marks stay out
// of it.
base::Status write_metadata(const fs::path& catalog, const Plan& plan, std::uint64_t& written,
                            std::vector<std::string>& warnings, EmbeddedWrites* embedded = nullptr);

// Records the current fingerprint of a photo's reviewed sidecar.
base::Status remember(const fs::path& catalog, const Photo& photo);

}  // namespace workflow
