// Hand-off manifests and planned sidecar writes.
#include "handoff/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "library/store.hpp"
#include "base/publish.hpp"
#include "sync/xmp.hpp"
#include "base/codes.hpp"
#include "handoff/codes.hpp"
#include "sync/codes.hpp"

namespace workflow {

namespace {

using Error = std::string;

// A plan id names a folder under the hand-off root: one plain component.
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

base::Status make_private_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return std::unexpected(base::last_os_error());
  if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(base::last_os_error());
  return {};
}

// The whole text of an existing sidecar (regular file, valid UTF-8), or the
// empty packet when nothing is there.
std::expected<std::string, std::string> current_text(const fs::path& target) {
  struct ::stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return xmp::empty_packet();
    return std::unexpected(base::last_os_error());
  }
  if (auto r = regular(target); !r) return std::unexpected(r.error());
  auto opened = base::open_photo(target);
  if (!opened) return std::unexpected(opened.error());
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxXmpBytes)  // the review allows no more; it grew meanwhile
      return std::unexpected(Error(xmp::kXmpTooLarge));
  }
  if (!base::valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return text;
}

base::Status write_all(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(base::last_os_error());
  if (int e = base::write_all(fd, data.data(), data.size()); e != 0) {
    ::close(fd);
    return std::unexpected(base::os_error(e));
  }
  if (::close(fd) != 0) return std::unexpected(base::last_os_error());
  return {};
}

}  // namespace

std::string percent_encode(std::string_view text) { return base::percent_encode(text, "-./_"); }

std::string plugin_manifest(const Plan& plan) {
  std::string out = "KAVRO_SORVIN_WORKFLOW\t1\t" + plan.id + "\t" + std::to_string(plan.expiresAt) + "\t" +
                    std::to_string(plan.count) + "\n";
  for (const auto& p : plan.photos)
    out += std::to_string(p.rating) + "\t" + p.label + "\t" + std::to_string(p.pick) + "\t" +
           percent_encode(p.path) + "\n";
  return out;
}

std::expected<std::pair<fs::path, fs::path>, std::string> write_manifests(const fs::path& root, const Plan& plan) {
  struct ::stat st {};
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(Error(kWorkflowRootSymlink));
  // The plan folder must stay directly under the root.
  if (!plain_component(plan.id)) return std::unexpected(Error(base::kInvalidPath));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(base::os_error(ec.value()));
  if (::chmod(root.c_str(), 0700) != 0) return std::unexpected(base::last_os_error());
  const fs::path folder = root / plan.id;
  if (auto r = make_private_folder(folder); !r) return std::unexpected(r.error());
  const fs::path manifest = folder / kManifestName;
  if (auto r = base::private_create(manifest, indented(plan)); !r) return std::unexpected(r.error());
  const fs::path plugin = folder / kPluginManifestName;
  if (auto r = base::private_create(plugin, plugin_manifest(plan)); !r) return std::unexpected(r.error());
  return std::pair{manifest, plugin};
}

Plan as_written(const Plan& plan, const EmbeddedWrites& embedded) {
  Plan out = plan;
  for (auto& photo : out.photos)
    if (auto found = embedded.after.find(photo.path); found != embedded.after.end())
      std::tie(photo.bytes, photo.modified) = found->second;
  return out;
}

base::Status remember(const fs::path& catalog, const Photo& photo) {
  if (!photo.metadata) return std::unexpected(Error(kWorkflowMetadataUnavailable));
  auto db = store::connect(catalog);
  if (!db) return std::unexpected(db.error());
  if (auto r = db->exec(kBaselineTable); !r) return std::unexpected(r.error());
  auto fingerprint = xmp::digest(fs::path(photo.metadata->target));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto st = db->prepare("INSERT OR REPLACE INTO workflow_metadata_sync VALUES(?1,?2,?3)");
  if (!st) return std::unexpected(st.error());
  for (auto r : {st->bind_text(1, photo.catalogPath), st->bind_text(2, photo.metadata->target),
                 st->bind_text(3, *fingerprint)})
    if (!r) return std::unexpected(r.error());
  return st->run();
}

base::Status write_metadata(const fs::path& catalog, const Plan& plan, std::uint64_t& written,
                            std::vector<std::string>& warnings, EmbeddedWrites* embedded) {
  auto guard = xmp::LOCK.lock();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = validate_snapshot(plan); !r) return r;

  std::vector<std::string> keys;
  keys.reserve(plan.photos.size());
  for (const auto& p : plan.photos) keys.push_back(p.catalogPath);
  auto loaded = store::load(catalog, keys);
  if (!loaded) return std::unexpected(loaded.error());
  std::unordered_map<std::string, store::Mark> marks;
  for (auto& m : *loaded) marks.emplace(m.path, std::move(m));
  auto known = baselines(catalog);
  if (!known) return std::unexpected(known.error());

  // First pass: every check and every new text before anything is written.
  struct Pending {
    const Photo* photo;
    std::string text;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<const Photo*, xmp::Row>> inside;  // photos to write into, as found now
  std::uint64_t total = 0;
  SidecarIndex index;
  bool embedded_left = false;
  for (const auto& photo : plan.photos) {
    store::Mark mark;
    if (auto m = marks.find(photo.catalogPath); m != marks.end()) mark = m->second;
    else mark.path = photo.catalogPath;
    // A JPEG, TIFF or DNG carries its marks inside: a sidecar beside it
    // would give the editors and viewers two answers, so none is written.
    // They go inside where the user allows it and the photo was reviewed
    // there; a photo that holds them already needs nothing, as long as its
    // mark is still the one reviewed.
    if (embedded_format(photo.path)) {
      if (reviewed_inside(photo) && (mark.rating != photo.rating || mark.label != photo.label))
        return std::unexpected(Error(kWorkflowMetadataChangedReviewAgain));
      if (!embedded_write_wanted(photo)) continue;
      if (!reviewed_inside(photo)) {
        // With leave, the plan read such a photo inside: that reading
        // failed, and so does the write, as for a sidecar.
        if (embedded) return std::unexpected(photo.metadataError.value_or(kWorkflowMetadataUnavailable));
        embedded_left = true;
        continue;
      }
      if (!embedded) {
        embedded_left = true;
        continue;
      }
      const auto& md = *photo.metadata;
      auto now = xmp::inspect(catalog, embedded->script, photo.catalogPath);
      if (!now) return std::unexpected(now.error());
      if (mark.rating != photo.rating || mark.label != photo.label || now->local.rating != photo.rating ||
          now->local.label != photo.label || now->kind != "embedded" || now->fingerprint != md.fingerprint ||
          now->target != md.target)
        return std::unexpected(Error(kWorkflowMetadataChangedReviewAgain));
      if (md.state == "conflict" || md.state == "custom-label")
        return std::unexpected(Error(kWorkflowMetadataConflictRequiresReview));
      // The write's own refusal, found before any file is written.
      if (auto r = xmp::check_embedded_write(embedded->script, fs::path(photo.path)); !r)
        return std::unexpected(std::string(kXmpWrite) + ": " + base::lossy_utf8(fs::path(photo.path).filename().native()) +
                               ": " + r.error());
      inside.emplace_back(&photo, std::move(*now));
      continue;
    }
    if (!photo.metadata) return std::unexpected(photo.metadataError.value_or(kWorkflowMetadataUnavailable));
    auto review = inspect_metadata(fs::path(photo.path), mark, index, *known);
    if (!review) return std::unexpected(review.error());
    if (mark.rating != photo.rating || mark.label != photo.label ||
        review->fingerprint != photo.metadata->fingerprint || review->target != photo.metadata->target)
      return std::unexpected(Error(kWorkflowMetadataChangedReviewAgain));
    if (review->state == "synced") continue;
    if (review->state == "conflict" || review->state == "custom-label") return std::unexpected(Error(kWorkflowMetadataConflictRequiresReview));
    auto text = current_text(fs::path(review->target));
    if (!text) return std::unexpected(text.error());
    auto next = xmp::patch(*text, photo.rating, xmp::label_text(photo.label));
    if (!next) return std::unexpected(next.error());
    total += next->size();
    if (total > kMaxBatchBytes) return std::unexpected(Error(kXmpBatchTooLarge));
    pending.push_back({&photo, std::move(*next)});
  }

  // Second pass: stage and publish, one sidecar at a time.
  for (const auto& [photo, text] : pending) {
    const auto& md = *photo->metadata;
    const fs::path target(md.target);
    auto fail = [&](const std::string& e) {
      return std::unexpected(std::string(kXmpWrite) + ": " + base::lossy_utf8(target.filename().native()) + ": " + e);
    };
    if (!target.has_parent_path() || !target.has_filename()) return fail(base::kInvalidPath);
    auto staged = xmp::Staged::create(target.parent_path(), ".kavro-xmp-stage-", ".xmp");
    if (!staged) return fail(staged.error());
    if (auto r = write_all(staged->path(), text); !r) return fail(r.error());
    struct ::stat now {};
    const bool exists = ::stat(target.c_str(), &now) == 0;
    // A replaced sidecar keeps its permissions; a new one gets what a new
    // file in the folder normally gets.
    if (::chmod(staged->path().c_str(), exists ? now.st_mode & 07777 : base::shared_file_mode()) != 0)
      return fail(base::last_os_error());
    xmp::Row row;
    row.path = photo->catalogPath;
    row.target = md.target;
    row.kind = "sidecar";
    row.fingerprint = md.fingerprint;
    row.rating = md.rating;
    row.label = md.label;
    row.raw_label = md.rawLabel;
    row.state = md.state;
    row.local = store::Mark{photo->catalogPath, photo->rating, photo->label, photo->pick};
    row.backup = exists;
    auto published = xmp::publish_metadata(catalog, row, std::move(*staged), true);
    if (!published) return fail(published.error());
    ++written;
    if (auto r = remember(catalog, *photo); !r) return r;
    // The metadata dialog knows it too: what this write put there is in
    // step with the catalogue, never a conflict.
    if (auto fresh = xmp::digest(target)) {
      row.fingerprint = *fresh;
      if (auto r = xmp::remember(catalog, row, photo->rating, photo->label); !r) return r;
    }
    if (!*published && std::find(warnings.begin(), warnings.end(), kDirectoryCrashDurabilityUnsupported) == warnings.end())
      warnings.push_back(kDirectoryCrashDurabilityUnsupported);
  }

  // Then the photos written inside, each as the metadata dialog writes one:
  // a staged copy rewritten by ExifTool, read back, the photo backed up and
  // replaced; the dialog's own record then says "synced".
  for (const auto& [photo, row] : inside) {
    const fs::path target(row.target);
    auto fail = [&](const std::string& e) {
      return std::unexpected(std::string(kXmpWrite) + ": " + base::lossy_utf8(target.filename().native()) + ": " + e);
    };
    auto done = xmp::apply_held(catalog, embedded->script, row, "write");
    if (!done) return fail(done.error());
    ++embedded->written;
    // The photo changed by this write, and only by it: the check before the
    // start compares with what it left.
    auto st = regular(fs::path(photo->path));
    if (!st) return fail(st.error());
    auto mtime = modified(*st);
    if (!mtime) return fail(mtime.error());
    embedded->after[photo->path] = {static_cast<std::uint64_t>(st->st_size), std::move(*mtime)};
  }

  // Sidecars already in step get their baseline too.
  for (const auto& photo : plan.photos)
    if (photo.metadata && photo.metadata->state == "synced" && !embedded_format(photo.path))
      if (auto r = remember(catalog, photo); !r) return r;
  if (embedded_left && std::find(warnings.begin(), warnings.end(), kWorkflowXmpEmbeddedNotWritten) == warnings.end())
    warnings.push_back(kWorkflowXmpEmbeddedNotWritten);
  return {};
}

}  // namespace workflow
