// Hand-off preparation: the photos of a request, their XMP review, the
// target's warnings and blockers.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "library/catalog.hpp"
#include "library/formats.hpp"
#include "handoff/workflow.hpp"
#include "sync/xmp.hpp"
#include "base/codes.hpp"
#include "handoff/codes.hpp"
#include "sync/codes.hpp"

namespace workflow {

namespace {

using Error = std::string;

// Compared with the f_type that statfs reports in inspect_metadata; a match refuses a sidecar that
// would first have to be created there.
constexpr long kExfatMagic = 0x2011BAB0;

// The labels a mark may carry; prepare fails as a whole when the catalogue gives another one.
const std::set<std::string, std::less<>> kLabels = {"none", "red", "orange", "yellow", "green", "blue", "purple", "gray"};

// The stem key of a file name: its stem without the last extension, as
// text, lower-cased.
std::optional<std::string> stem_key(const fs::path& p) {
  // Only the last extension goes: "IMG.1.CR3" gives "img.1" and so pairs with "IMG.1.xmp", while
  // "IMG.CR3.xmp" gives "img.cr3" and does not pair with "IMG.CR3".
  fs::path stem = p.filename().stem();
  if (stem.empty()) return std::nullopt;
  // Lower-casing puts "IMG_1.CR3" and "img_1.XMP" under one key, also on a file system that tells
  // the two spellings apart.
  return base::unicode_lower(base::lossy_utf8(stem.native()));
}

bool xmp_extension(const fs::path& p) {
  auto ext = formats::lower_extension(p);
  return ext && *ext == "xmp";
}

// Lists a folder into the sidecar index.
base::Status index_folder(const fs::path& folder, SidecarIndex& index) {
  // Filled apart from the index and handed over only after a complete listing, so a folder that
  // fails halfway is not taken for a listed one and is tried again for the next photo.
  std::map<std::string, StemEntry> stems;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // The error code form of increment is used so that a failed step throws nothing; it ends the
  // loop, and the test after the loop tells it from a normal end.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    auto key = stem_key(p);
    if (!key) continue;
    if (xmp_extension(p)) {
      // The path is kept as it is spelled on disk, since the extension may be in capitals. Whether
      // the entry is a regular file is tested later, in inspect_metadata.
      stems[*key].xmp.push_back(p);
    } else if (formats::candidate(p)) {
      // A count is enough: two candidates with one stem, such as a raw photo and its JPEG, would
      // have to share one sidecar, and inspect_metadata refuses both.
      ++stems[*key].candidates;
    }
  }
  if (ec) return std::unexpected(base::os_error(ec));
  index.emplace(folder, std::move(stems));
  return {};
}

// A path text fit for a plan: absolute, no C0 or C1 control character.
bool plain_absolute(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Keeps the order of first appearance, so an error shared by a hundred photos stands in the
// warnings once.
void add_once(std::vector<std::string>& list, const std::string& code) {
  if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

}  // namespace

// Finds the one sidecar that belongs to the photo, reads its values and compares them with the
// catalogue's mark. An error returned here does not stop prepare, which records it with the photo
// and goes on.
std::expected<MetadataReview, std::string> inspect_metadata(const fs::path& photo, const store::Mark& mark,
                                                            SidecarIndex& index, const Baselines& baselines) {
  if (!photo.has_parent_path() || !photo.has_filename()) return std::unexpected(Error(base::kInvalidPath));
  fs::path folder = photo.parent_path();
  auto key = stem_key(photo);
  if (!key) return std::unexpected(Error(base::kInvalidPath));
  // Each folder is listed when its first photo comes up and then served from the index, so a plan
  // of many photos in one folder reads that folder once.
  if (!index.contains(folder)) {
    if (auto r = index_folder(folder, index); !r) return std::unexpected(r.error());
  }
  const auto& stems = index.at(folder);
  auto found = stems.find(*key);
  fs::path chosen;
  // Refused before any sidecar is read: with two XMP files it is unclear which one counts, and
  // with two photos it is unclear whose marks the file holds.
  if (found != stems.end() && (found->second.xmp.size() > 1 || found->second.candidates > 1))
    return std::unexpected(Error(kWorkflowSharedOrAmbiguousSidecar));
  if (found != stems.end() && found->second.xmp.size() == 1) {
    chosen = found->second.xmp.front();
    if (auto r = regular(chosen); !r) return std::unexpected(r.error());
  } else {
    // With no sidecar listed, the name it would get is derived: "/p/IMG_1.CR3" gives
    // "/p/IMG_1.xmp".
    chosen = photo;
    chosen.replace_extension("xmp");
  }

  struct ::stat st {};
  // A sidecar may exist here although the index knew none, because the folder can have changed
  // since it was listed.
  bool exists = ::stat(chosen.c_str(), &st) == 0;
  if (exists) {
    auto r = regular(chosen);
    if (!r) return std::unexpected(r.error());
    // The size is tested before the digest and the read below, so an oversized file is refused
    // without being loaded.
    if (static_cast<std::uint64_t>(r->st_size) > kMaxXmpBytes) return std::unexpected(Error(xmp::kXmpTooLarge));
  }

  auto fingerprint = xmp::digest(chosen);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint == xmp::kMissing) {
    if (!chosen.has_parent_path()) return std::unexpected(Error(base::kInvalidPath));
    // The sidecar does not exist, so its folder is asked for the file system. A sidecar that is
    // already there skips this test, whatever it lies on.
    struct ::statfs fsinfo {};
    if (::statfs(chosen.parent_path().c_str(), &fsinfo) != 0) return std::unexpected(base::last_os_error());
    if (static_cast<long>(fsinfo.f_type) == kExfatMagic)
      return std::unexpected(Error(xmp::kWorkflowXmpAtomicCreateUnsupported));
  }

  // A missing sidecar counts as rating 0 without a label.
  std::int32_t rating = 0;
  std::string label_text;
  if (*fingerprint != xmp::kMissing) {
    auto text = base::read_file(chosen);
    if (!text) return std::unexpected(text.error());
    if (!base::valid_utf8(*text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    auto values = xmp::values(*text);
    if (!values) return std::unexpected(values.error());
    rating = values->rating;
    label_text = values->label;
  }

  MetadataReview review;
  review.target = base::path_text(chosen);
  review.fingerprint = *fingerprint;
  review.rating = rating;
  review.label = xmp::label_id(label_text);
  review.rawLabel = label_text;
  // The order of the tests decides. A raw label that maps to "none" must be caught before the
  // comparison: with rating 3 and the label "Client" against a mark of 3 and "none", the values
  // would otherwise look equal and the label would go unnoticed.
  if (review.fingerprint == xmp::kMissing) {
    review.state = "new";
  } else if (!label_text.empty() && review.label == "none") {
    review.state = "custom-label";
  } else if (rating == static_cast<std::int32_t>(mark.rating) && review.label == mark.label) {
    // Reached only when the values differ. A fingerprint equal to the baseline means the sidecar
    // has not changed since that was recorded, so the difference comes from the catalogue. With a
    // mark of 4 and a sidecar of 2 this gives "local"; with another fingerprint, or no baseline,
    // it gives "conflict".
    review.state = "synced";
  } else if (auto b = baselines.find({mark.path, review.target}); b != baselines.end() && b->second == review.fingerprint) {
    review.state = "local";
  } else {
    review.state = "conflict";
  }
  return review;
}

// The counterpart of inspect_metadata for marks kept inside the photo: xmp::inspect supplies the
// values and the fingerprint, and a row of another kind than "embedded" is an error.
std::expected<MetadataReview, std::string> inspect_embedded(const fs::path& catalog, const fs::path& script,
                                                            const std::string& photo, const store::Mark& mark) {
  auto row = xmp::inspect(catalog, script, photo);
  if (!row) return std::unexpected(row.error());
  if (row->kind != "embedded") return std::unexpected(Error(kWorkflowMetadataUnavailable));
  // Two levels: the outer result tells whether the lookup worked, the inner one whether a baseline
  // exists.
  auto base = xmp::baseline(catalog, row->path);
  if (!base) return std::unexpected(base.error());
  MetadataReview review;
  review.target = row->target;
  review.fingerprint = row->fingerprint;
  review.rating = row->rating;
  review.label = row->label;
  review.rawLabel = row->raw_label;
  const bool holds_mark = row->rating == static_cast<std::int32_t>(mark.rating) && row->label == mark.label;
  // Tested first for the same reason as in inspect_metadata: a label the catalogue cannot express
  // must not pass as "none".
  if (!row->raw_label.empty() && row->label == "none") {
    review.state = "custom-label";
  } else if (holds_mark) {
    review.state = "synced";
  } else if (row->state == "local") {
    // The photo is as the last sync left it; the mark moved since.
    review.state = "local";
  } else if (!*base && row->rating == 0 && row->raw_label.empty()) {
    // Nothing in the photo yet, and nothing to compare with: as a sidecar
    // that does not exist yet.
    review.state = "new";
  } else {
    review.state = "conflict";
  }
  return review;
}

bool writes_inside(Target target) { return target != Target::Pagora && target != Target::Finder; }

// A sidecar review names an XMP path as its target, so a target equal to the photo's own path
// shows that the inside was read.
bool reviewed_inside(const Photo& photo) {
  return embedded_format(photo.path) && photo.metadata && photo.metadata->target == photo.path;
}

// After a look inside, the state decides, so a mark cleared in the catalogue still asks for a
// write when the photo holds the old one. Without that look, only a mark that is set asks for it.
bool embedded_write_wanted(const Photo& photo) {
  if (!embedded_format(photo.path)) return false;
  if (reviewed_inside(photo)) return photo.metadata->state != "synced";
  return photo.rating != 0 || photo.label != "none";
}

// Bad input ends the preparation with an error and no plan. Conditions that stand against the
// start become blockers, and the rest become warnings, in a plan that is still returned.
std::expected<Plan, std::string> prepare(const fs::path& catalog, const std::vector<std::string>& request,
                                         const std::string& scope, Target target,
                                         const std::vector<Application>& applications,
                                         const std::optional<EmbeddedAccess>& access) {
  // What the photos hold inside is read only where it may be written: with
  // the user's leave, for a target that is handed photos to edit.
  std::optional<EmbeddedAccess> embedded = access;
  if (!writes_inside(target)) embedded.reset();
  // 1. Scope.
  std::vector<std::string> paths;
  if (scope == "folder") {
    if (request.size() != 1) return std::unexpected(Error(kOneFolderRequired));
    auto listed = catalog::list(request.front(), false);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& e : *listed) paths.push_back(e.path);
  } else if (scope == "selected" || scope == "filtered") {
    paths = request;
  } else {
    return std::unexpected(Error(kInvalidWorkflowScope));
  }
  // 2. Count.
  if (paths.empty() || paths.size() > kMaxPaths) return std::unexpected(Error(kWorkflowSelectionLimit));
  // 3. Marks and baselines.
  auto loaded = store::load(catalog, paths);
  if (!loaded) return std::unexpected(loaded.error());
  std::unordered_map<std::string, store::Mark> marks;
  // The pair builds its key before its value, so the path is copied before the mark holding it is
  // moved.
  for (auto& m : *loaded) marks.emplace(m.path, std::move(m));
  auto base_map = baselines(catalog);
  if (!base_map) return std::unexpected(base_map.error());

  // 4. Photos.
  Plan plan;
  SidecarIndex index;
  std::unordered_set<std::string> planned;
  for (const auto& text : paths) {
    fs::path path(text);
    if (!plain_absolute(text) || !formats::candidate(path)) return std::unexpected(Error(kInvalidWorkflowPhoto));
    // Tested on the path as given, before it is resolved: fs::canonical follows links and would
    // hide that the last component is one.
    auto st = regular(path);
    if (!st) return std::unexpected(st.error());
    if (st->st_size == 0) return std::unexpected(Error(kEmptyWorkflowPhoto));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(base::os_error(ec));
    // The same file reached by two spellings, for instance through a linked folder, is planned
    // once, under the spelling met first. The plan can thus hold fewer photos than were requested.
    if (!planned.insert(canonical.native()).second) continue;
    store::Mark mark;
    // Marks are looked up by the requested text, not the canonical path. A photo without a mark
    // gets a default one that still carries its path, which the baseline lookup needs.
    if (auto m = marks.find(text); m != marks.end()) {
      mark = m->second;
    } else {
      mark.path = text;
    }
    if (mark.rating > 5 || !kLabels.contains(mark.label)) return std::unexpected(Error(kInvalidClassification));

    Photo photo;
    // A JPEG, TIFF or DNG keeps its marks inside: with leave to write there,
    // where the catalogue has marks for it, or once synced it, what it
    // holds is read there.
    bool inside = false;
    if (embedded && embedded_format(canonical)) {
      inside = mark.rating != 0 || mark.label != "none";
      // A baseline without a mark means the mark was cleared after a sync, so the photo may still
      // hold it. A lookup that fails counts as no baseline.
      if (!inside)
        if (auto b = xmp::baseline(catalog, mark.path); b && b->has_value()) inside = true;
    }
    auto review = inside ? inspect_embedded(catalog, embedded->script, text, mark)
                         : inspect_metadata(canonical, mark, index, *base_map);
    if (review) {
      photo.metadata = std::move(*review);
    } else {
      photo.metadataError = review.error();
      add_once(plan.warnings, review.error());
    }
    auto mtime = modified(*st);
    if (!mtime) return std::unexpected(mtime.error());
    // Taken from the photos planned so far, so skipped duplicates leave no gaps in the numbering.
    photo.index = plan.photos.size();
    photo.path = base::path_text(canonical);
    photo.catalogPath = mark.path;
    // Size and modification time come from the same lstat result; validate_snapshot compares both
    // with the file again later.
    photo.bytes = static_cast<std::uint64_t>(st->st_size);
    photo.modified = std::move(*mtime);
    photo.rating = mark.rating;
    photo.label = mark.label;
    photo.pick = mark.pick;
    plan.photos.push_back(std::move(photo));
  }

  // 5. Application.
  for (const auto& a : applications)
    if (a.target == target) {
      // The first application listed for the target wins, so the order of the list matters.
      plan.application = a;
      break;
    }
  if (!plan.application) plan.blockers.push_back(kApplicationNotInstalled);

  // 6. Target rules.
  switch (target) {
    case Target::Lightroom:
      if (!plan.application || imports_through_plugin(*plan.application))
        plan.warnings.push_back(kLightroomPluginRequiredForControlledImport);
      break;
    case Target::Photoshop:
      if (plan.photos.size() > kPhotoshopLimit) plan.blockers.push_back(kPhotoshopBatchLimitUseBridgeOrFolder);
      break;
    case Target::Pagora:
      // An application that states no protocol fails this test too, as an empty optional is
      // unequal to 1.
      if (!plan.application || plan.application->workflowProtocol != 1u)
        plan.blockers.push_back(kPagoraWorkflowReceiverRequired);
      if (std::any_of(plan.photos.begin(), plan.photos.end(), [](const Photo& p) { return !pagora_format(p.path); }))
        plan.blockers.push_back(kPagoraRequiresExplicitJpegWorkingCopies);
      break;
    default: break;
  }
  // How the program takes files: what will really happen at the start.
  if (plan.application && target != Target::Pagora && target != Target::Finder &&
      !imports_through_plugin(*plan.application)) {
    const std::string& opens = plan.application->opens;
    // This case only warns and counts no starts. For the other two, 12 photos from 2 folders need
    // 12 starts with "one-file" and 2 with "folder"; reaching the limit exactly is still allowed.
    if (opens == "nothing") {
      add_once(plan.warnings, kWorkflowApplicationTakesNoFiles);
    } else if (opens == "one-file" || opens == "folder") {
      add_once(plan.warnings, opens == "folder" ? kWorkflowOneStartPerFolder : kWorkflowOneStartPerPhoto);
      if (starts_needed(*plan.application, plan.photos) > kStartLimit) plan.blockers.push_back(kWorkflowStartLimit);
    }
  }
  // 7-9. Warnings of every target. Orange and gray: said of the program
  // that is really there.
  const bool orange_or_gray = std::any_of(plan.photos.begin(), plan.photos.end(),
                                          [](const Photo& p) { return p.label == "orange" || p.label == "gray"; });
  const bool darktable = plan.application && is_darktable(*plan.application);
  if (orange_or_gray && (!plan.application || imports_through_plugin(*plan.application)) && target == Target::Lightroom)
    add_once(plan.warnings, kLightroomOrangeGrayRequireCustomLabelMapping);
  if (orange_or_gray && darktable) add_once(plan.warnings, kDarktableHasNoOrangeOrGray);
  if (darktable) add_once(plan.warnings, kDarktableKeepsItsOwnSidecar);
  if (scope == "folder") add_once(plan.warnings, kFolderScopeExcludesSubfolders);
  // Marks of JPEG, TIFF and DNG photos live inside the file, where the
  // editors read them: written there only with consent, never beside them,
  // and not at all where the photo is known to hold them already.
  if (std::any_of(plan.photos.begin(), plan.photos.end(), embedded_write_wanted))
    add_once(plan.warnings, embedded ? kWorkflowXmpEmbeddedWriteAllowed : kWorkflowXmpEmbeddedConsent);
  add_once(plan.warnings, kHandoffIsNotAnImportConfirmation);

  // 10. The plan.
  plan.id = base::uuid_v4();
  plan.target = target;
  plan.scope = scope;
  plan.createdAt = now_seconds();
  // Derived from createdAt rather than from a second clock reading, so the lifetime is exact.
  plan.expiresAt = plan.createdAt + kPlanLifetime;
  plan.count = plan.photos.size();
  return plan;
}

}  // namespace workflow
