// Editor hand-off: the plan records and their JSON forms, the inventory
// reader, and the preparation of a plan (photos, XMP review, snapshot check).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "library/store.hpp"

namespace workflow {

namespace fs = std::filesystem;

// ---- records ----

// The hand-off target; declared in wire order.
enum class Target { Lightroom, CaptureOne, Photoshop, Pagora, Bridge, Finder };

// The wire string of a target ("lightroom", "captureOne", ...).
std::string_view target_text(Target t);

struct Application {
  Target target = Target::Finder;
  std::string path;
  std::string bundleId;
  std::string version;  // empty when neither the entry nor its package says it
  std::optional<std::uint32_t> workflowProtocol;
  std::string name;  // the application's own name, as its desktop entry gives it
  // How its entry takes files: "files" (a list in one start), "one-file"
  // (one per start), "folder" (one per start, and it opens a folder),
  // "nothing" (started without files: the photos are opened or imported
  // there).
  std::string opens = "files";
  bool operator==(const Application&) const = default;
};

struct SourceRaw {
  std::string path;
  std::string sha256;
  std::string recipe;
  bool operator==(const SourceRaw&) const = default;
};

struct MetadataReview {
  std::string target;
  std::string fingerprint;
  std::int32_t rating = 0;
  std::string label = "none";
  std::string rawLabel;
  std::string state;
  bool operator==(const MetadataReview&) const = default;
};

struct Photo {
  std::optional<SourceRaw> sourceRaw;
  std::uint64_t index = 0;
  std::string path;
  std::string catalogPath;
  std::uint64_t bytes = 0;
  std::string modified;  // decimal nanoseconds since the epoch
  std::uint8_t rating = 0;
  std::string label = "none";
  std::int8_t pick = 0;
  std::optional<MetadataReview> metadata;
  std::optional<std::string> metadataError;
  bool operator==(const Photo&) const = default;
};

inline constexpr const char* kProtocol = "kavro.workflow";
inline constexpr std::uint64_t kPlanLifetime = 86400;

struct Plan {
  std::string protocol = kProtocol;
  std::uint32_t schemaVersion = 1;
  std::string id;
  Target target = Target::Finder;
  std::string scope;
  std::uint64_t createdAt = 0;
  std::uint64_t expiresAt = 0;
  std::uint64_t count = 0;
  std::vector<Photo> photos;
  std::optional<Application> application;
  std::vector<std::string> warnings;
  std::vector<std::string> blockers;
  bool operator==(const Plan&) const = default;
};

struct Receipt {
  std::string id;
  std::uint64_t count = 0;
  std::string status = "failed";
  std::string manifest;
  std::optional<std::string> pluginManifest;
  std::uint64_t metadataWritten = 0;  // sidecars
  std::uint64_t embeddedWritten = 0;  // JPEG, TIFF and DNG photos, written inside
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // The application the files were handed to (the plan's).
  std::optional<Application> application;
  bool operator==(const Receipt&) const = default;
};

// True for Lightroom itself, which imports through its plugin and the
// manifest and is started without files. The application that plays the
// catalogue role on Linux (darktable, digiKam) is handed the photos, like
// the other editors, and reads their XMP sidecars on import.
bool imports_through_plugin(const Application& a);
// True for darktable (its Debian, Flathub or snap entry).
bool is_darktable(const Application& a);
// How many starts the application needs for these photos: one for a list of
// files or none, one per photo, or one per folder of the photos.
std::size_t starts_needed(const Application& a, const std::vector<Photo>& photos);
// True for the photos that carry their XMP inside the file (JPEG, TIFF, DNG).
bool embedded_format(const fs::path& p);

inline constexpr std::size_t kStartLimit = 5;

// ---- JSON forms ----

// Records as ordered JSON values (keys in wire order; absent optionals as
// null, an absent `sourceRaw` left out).
base::OJson to_json(const Application& a);
base::OJson to_json(const SourceRaw& s);
base::OJson to_json(const MetadataReview& m);
base::OJson to_json(const Photo& p);
base::OJson to_json(const Plan& p);
base::OJson to_json(const Receipt& r);

// Compact text (command replies).
std::string compact(const Plan& p);
std::string compact(const Receipt& r);
std::string compact(const Application& a);
// Indented text of the plan manifest: two spaces per level, ": " between
// key and value, "[]" for an empty list, no line feed after the final "}".
std::string indented(const Plan& p);

// Readers. Errors are the JSON reader's texts ("unknown variant `X`,
// expected one of ...", "missing field `path`", "invalid type: ...").
std::expected<Target, std::string> read_target(const base::Json& j);
std::expected<Application, std::string> read_application(const base::Json& j);
std::expected<SourceRaw, std::string> read_source_raw(const base::Json& j);
std::expected<MetadataReview, std::string> read_metadata_review(const base::Json& j);
std::expected<Photo, std::string> read_photo(const base::Json& j);
std::expected<Plan, std::string> read_plan(const base::Json& j);
std::expected<Receipt, std::string> read_receipt(const base::Json& j);

// Parses JSON text refusing a key given twice in any object
// ("duplicate field `KEY`"); other failures are the parser's message.
std::expected<base::Json, std::string> parse_strict(std::string_view text);

// The inventory text: one JSON array of applications, nothing but white
// space after it, no key twice. Any error makes the whole text unusable.
std::expected<std::vector<Application>, std::string> read_inventory(std::string_view text);

// ---- time texts ----

// Whole seconds since the epoch by the system clock; 0 before the epoch.
std::uint64_t now_seconds();
// Decimal nanoseconds since the epoch of a file's modification time;
// fails with "modification time before the Unix epoch" for earlier times.
std::expected<std::string, std::string> modified(const struct ::stat& st);

// ---- file tests ----

// True when the last extension, lower-cased, is jpg, jpeg, png, webp or avif.
bool pagora_format(const fs::path& p);
// The status of a regular file, read without following a symbolic link;
// "WORKFLOW_REGULAR_FILE_REQUIRED" for anything else, the error text when
// the status cannot be read.
std::expected<struct ::stat, std::string> regular(const fs::path& p);

// ---- preparation ----

// What shares a lower-cased file stem within one folder.
struct StemEntry {
  std::vector<fs::path> xmp;
  std::size_t candidates = 0;
};
// Folder -> stem key -> entry; lives for one preparation or one write pass.
using SidecarIndex = std::map<fs::path, std::map<std::string, StemEntry>>;
// (catalogue path, XMP file path text) -> fingerprint.
using Baselines = std::map<std::pair<std::string, std::string>, std::string>;

inline constexpr std::uint64_t kMaxXmpBytes = 33554432;
inline constexpr std::size_t kMaxPaths = 10000;
inline constexpr std::size_t kPhotoshopLimit = 20;

// The fingerprints recorded at earlier hand-off XMP writes (empty when the
// table does not exist yet; never creates it).
std::expected<Baselines, std::string> baselines(const fs::path& catalog);

// The planned XMP state of one photo (canonical path, catalogue mark).
std::expected<MetadataReview, std::string> inspect_metadata(const fs::path& photo, const store::Mark& mark,
                                                            SidecarIndex& index, const Baselines& baselines);

// The planned state of the XMP inside a JPEG, TIFF or DNG photo (by its
// catalogue path), read as the metadata dialog reads it (`script`: the
// ExifTool script): "synced" when the photo holds the mark, "local" when the
// mark changed since the last sync and the photo did not, "new" when the
// photo holds no rating or label yet, "custom-label" for a label this
// program has no colour for, else "conflict".
std::expected<MetadataReview, std::string> inspect_embedded(const fs::path& catalog, const fs::path& script,
                                                            const std::string& photo, const store::Mark& mark);
// True for a photo whose review is of the XMP inside the photo itself.
bool reviewed_inside(const Photo& photo);
// True for a JPEG, TIFF or DNG photo whose marks are not yet inside it as
// far as the plan knows (a marked photo not reviewed inside counts).
bool embedded_write_wanted(const Photo& photo);

// True for a target whose JPEG, TIFF and DNG photos may get their marks
// written inside them: not the album application (it reads the manifest,
// whose photos must stay as it describes them), nor the file manager (it
// is shown the folders, and reads no marks).
bool writes_inside(Target target);

// The user's leave to write inside JPEG, TIFF and DNG photos, with the tool
// that reads them.
struct EmbeddedAccess {
  fs::path script;  // ExifTool
};

// Builds a plan from a request; writes nothing. Only with `access`, and for
// a target that `writes_inside`, is the XMP inside JPEG, TIFF and DNG photos
// read (and the photos planned to be written there).
std::expected<Plan, std::string> prepare(const fs::path& catalog, const std::vector<std::string>& paths,
                                         const std::string& scope, Target target,
                                         const std::vector<Application>& applications,
                                         const std::optional<EmbeddedAccess>& access = std::nullopt);

// The plan is unexpired (`now` whole seconds; valid in the second
// `expiresAt` itself) and its photos are unchanged.
base::Status validate_snapshot(const Plan& plan, std::uint64_t now);
base::Status validate_snapshot(const Plan& plan);

}  // namespace workflow
