// The apply layer of XMP sync: a reviewed row applied in either direction,
// a write published and a replacement restored. Every write goes through a
// staged file in the target's folder, a backup beside it and one rename,
// under the process-wide metadata write lock. Relies on the inspection below.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/pool.hpp"
#include "base/unique_fd.hpp"
#include "sync/codes.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_internal.hpp"

namespace xmp {

base::PoisonMutex LOCK;

void wait_idle() { auto guard = LOCK.lock_anyway(); }

namespace {

Result<Row> fail(const char* code) { return std::unexpected(std::string(code)); }

// The folder of the traces of writes under way, beside the catalogue.
fs::path traces_folder(const fs::path& catalog) { return catalog.parent_path() / "xmp-writes"; }
constexpr std::string_view kTraceSuffix = ".writing";

// The trace of one write, held for as long as the write lives.
Result<base::LiveTrace> open_trace(const fs::path& catalog) {
  const fs::path folder = traces_folder(catalog);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  return base::LiveTrace::open(folder / (base::uuid_v4() + std::string(kTraceSuffix)));
}

std::string nul_text(const std::string& s) {
  return "nul byte found in provided data at position: " + std::to_string(s.find('\0'));
}

// A file that must still hold the content fingerprinted before: any other
// fingerprint now stops the write.
base::Status unchanged(const fs::path& p, const std::string& fingerprint, Fingerprints* prints = nullptr) {
  auto now = prints ? prints->digest(p) : digest(p);
  if (!now) return std::unexpected(now.error());
  if (*now != fingerprint) return std::unexpected(std::string(kExternalChangeRetry));
  return {};
}

// A look at a target about to be replaced: before its backup is recorded
// and, `last`, once more before the move. Where its fingerprint goes by the
// file's identity (same file, size and times), a program that has it open
// for writing now, or mapped for writing, may yet change it without those
// moving: that counts as a change. Where that cannot be asked, the last
// look reads the file in full.
base::Status unchanged_for_good(const fs::path& p, const std::string& fingerprint, Fingerprints* prints,
                                bool last) {
  if (!prints || fingerprint == kMissing) return unchanged(p, fingerprint, prints);
  switch (writers_now(p)) {
    case Writers::None:
      return unchanged(p, fingerprint, prints);
    case Writers::Open:
      return std::unexpected(std::string(kExternalChangeRetry));
    case Writers::Unknown:
      if (!last) return unchanged(p, fingerprint, prints);
      break;
  }
  auto now = prints->fresh(p);
  if (!now) return std::unexpected(now.error());
  if (*now != fingerprint) return std::unexpected(std::string(kExternalChangeRetry));
  return {};
}

// Letters and digits drawn from the system's random source.
std::string random_chars(std::size_t n) {
  std::string out;
  while (out.size() < n)
    for (char c : base::uuid_v4().substr(0, 8))
      if (out.size() < n) out.push_back(c);
  return out;
}

// Flushes a file to stable storage. Read access is enough for fsync, so a
// file that already carries a read-only target's mode is flushed as well.
base::Status flush_path(const fs::path& p) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(base::last_os_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(base::last_os_error());
  return {};
}

base::Status write_staged(const fs::path& p, std::string_view data) {
  auto where = [&](std::string e) { return std::unexpected(e + " at path \"" + base::path_text(p) + "\""); };
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return where(base::last_os_error());
  if (int e = base::write_all(fd.get(), data.data(), data.size()); e != 0) return where(base::os_error(e));
  return {};
}

// The extended attributes of the file about to be replaced go over to the
// file put in its place, as `cp -a` keeps them: the user.* tags a file
// manager keeps, trusted.* and security.* as far as this process may write
// them, and the access control list (a photo shared with one other person
// stays shared, and its group keeps what the list's mask gave it). ExifTool's
// rewrite of the staged copy and a new sidecar text arrive without them, a
// restored backup with those of another moment. The staged file already
// carries the target's mode; it may be read-only, so it is made writable for
// its owner while they are set. Both lie in one folder, so the volume takes
// what the target holds.
base::Status keep_attributes(const fs::path& target, const fs::path& staged) {
  base::UniqueFd from(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // A target that is gone, or a link, is left to the fingerprint checks that
  // follow (a new file, or a refusal).
  if (!from && (errno == ENOENT || errno == ELOOP)) return {};
  if (!from) return std::unexpected(base::last_os_error());
  struct stat facts {};
  if (::fstat(from.get(), &facts) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(facts.st_mode)) return {};  // the fingerprint refuses it later
  base::UniqueFd to(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!to) return std::unexpected(base::last_os_error());
  struct stat mine {};
  if (::fstat(to.get(), &mine) != 0) return std::unexpected(base::last_os_error());
  const bool locked = (mine.st_mode & S_IWUSR) == 0;
  const mode_t opened = (mine.st_mode & 07777) | S_IWUSR;
  if (locked && ::fchmod(to.get(), opened) != 0) return std::unexpected(base::last_os_error());
  auto copied = base::copy_xattrs(from.get(), to.get(), base::AttributeTarget::SamePhoto);
  // Closed again, unless an access list carried over has set the mode since.
  struct stat now {};
  if (locked && ::fstat(to.get(), &now) == 0 && (now.st_mode & 07777) == opened &&
      ::fchmod(to.get(), mine.st_mode & 07777) != 0)
    return std::unexpected(base::last_os_error());
  if (!copied) return std::unexpected(copied.error());
  return {};
}

// The backup of the file about to be replaced, up to its catalogue row: the
// target's fingerprint must be the one the caller saw; when the target
// exists, its copy goes into the backup folder beside it, flushed, with the
// target's permission bits, and must carry that same fingerprint. `made`
// receives the backup's path as soon as its name is reserved.
struct BackupCopy {
  std::string current;             // the target's fingerprint
  std::optional<fs::path> backup;  // none for a target that does not exist yet
};

// Reserves the backup of `target` in the backup folder beside it (made when
// missing, never through a symbolic link): none for a target that does not
// exist. `made` receives its path, `created_folder` whether the folder is
// new, and the trace notes it before anything fills it. With `link_from`
// (the target, open) and `linked`, the backup is, where the volume allows
// it, a second name of the target's own file instead of an empty file for
// a copy: the rename that replaces the target then leaves the old file
// whole under that name, and nothing needs to be copied or written back
// to the disk. `linked` tells which it is.
Result<std::optional<fs::path>> reserve_backup(const fs::path& target, fs::path* made, bool* created_folder,
                                               base::LiveTrace* trace, int link_from = -1,
                                               bool* linked = nullptr) {
  if (!stat_follow(target)) return std::optional<fs::path>{};
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string(base::kInvalidPath));
  const fs::path backups = folder / kBackupFolder;
  struct stat lst {};
  const bool had_folder = exists_follow(backups);
  if (had_folder && ::lstat(backups.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    return std::unexpected(std::string(base::kSymlinkNotSupported));
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  if (created_folder) *created_folder = !had_folder;
  const fs::path backup = backups / (base::lossy_utf8(target.filename().native()) + "-" + base::uuid_v4() + ".bak");
  // Noted before the name exists: a write killed from here on leaves no
  // backup (above all no second name of the photo) that start-up misses.
  if (trace)
    if (auto r = trace->note(backup.native()); !r) return std::unexpected(r.error());
  // The link names the very file that is open (never whatever the path
  // names by now); like the empty file, it fails where the name exists.
  const bool link = linked && link_from >= 0 &&
                    ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(link_from)).c_str(), AT_FDCWD, backup.c_str(),
                             AT_SYMLINK_FOLLOW) == 0;
  if (linked) *linked = link;
  if (!link) {
    base::UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(base::last_os_error());
  }
  if (made) *made = backup;
  return std::optional<fs::path>(backup);
}

Result<BackupCopy> back_up(const Row& row, const fs::path& target, fs::path* made, bool* created_folder,
                          base::LiveTrace* trace) {
  if (auto r = unchanged(target, row.fingerprint); !r) return std::unexpected(r.error());
  BackupCopy copy{row.fingerprint, std::nullopt};
  auto facts = stat_follow(target);
  if (!facts) return copy;
  auto reserved = reserve_backup(target, made, created_folder, trace);
  if (!reserved) return std::unexpected(reserved.error());
  if (!*reserved) return copy;
  const fs::path& backup = **reserved;
  if (auto r = copy_metadata_file(target, backup); !r) return std::unexpected(r.error());
  if (auto r = flush_path(backup); !r) return std::unexpected(r.error());
  if (::chmod(backup.c_str(), facts->st_mode & 07777) != 0) return std::unexpected(base::last_os_error());
  if (auto r = unchanged(backup, copy.current); !r) return std::unexpected(r.error());
  copy.backup = backup;
  return copy;
}

// A write's backup, made on a thread of its own while the new content is
// staged: the backup depends only on the target, and its copy and flush then
// cost no time of their own. The publish takes its outcome exactly where it
// would have made the backup itself; the target is fingerprinted again
// before the move as always, so a change after the backup is still caught.
// A write that fails before it publishes leaves no backup behind, as if the
// backup had never been started.
class EarlyBackup {
 public:
  EarlyBackup(const Row& row, const fs::path& target, base::LiveTrace* trace)
      : work_([this, row, target, trace] { return back_up(row, target, &made_, &created_folder_, trace); }) {}
  // A backup whose content, mode and times were written with the staged
  // copy from the same reading of the target that gave its fingerprint, or
  // that is a second name of the target's file: what is left is its flush
  // (for a second name, of the file's new link count alone, unless the
  // file itself waits to be written), then that of its name in the backup
  // folder, and of the folder's own name where it is new.
  EarlyBackup(std::string fingerprint, fs::path backup, bool created_folder)
      : made_(std::move(backup)),
        created_folder_(created_folder),
        work_([this, fingerprint = std::move(fingerprint)]() -> Result<BackupCopy> {
          if (auto r = flush_path(made_); !r) return std::unexpected(r.error());
          if (auto r = base::flush_folder(made_.parent_path()); !r) return std::unexpected(r.error());
          if (created_folder_)
            if (auto r = base::flush_folder(made_.parent_path().parent_path()); !r) return std::unexpected(r.error());
          return BackupCopy{fingerprint, made_};
        }) {}
  EarlyBackup(const EarlyBackup&) = delete;
  EarlyBackup& operator=(const EarlyBackup&) = delete;
  ~EarlyBackup() {
    work_.wait();
    if (taken_ || made_.empty()) return;
    ::unlink(made_.c_str());
    if (created_folder_) ::rmdir(made_.parent_path().c_str());
  }
  // Its outcome, for the publish (which then owns what was made).
  Result<BackupCopy> take() {
    taken_ = true;
    return work_.get();
  }

 private:
  fs::path made_;
  bool created_folder_ = false;
  bool taken_ = false;
  base::Beside<Result<BackupCopy>> work_;  // last: it may still write the members above
};

// What a caller already knows when it publishes: the staged content's
// fingerprint (taken after the content was last checked), and a backup
// made while the content was staged.
struct Known {
  std::optional<std::string> staged;
  EarlyBackup* backup = nullptr;
  base::LiveTrace* trace = nullptr;  // the write's, for a backup made here
  Fingerprints* prints = nullptr;    // the write's fingerprints, each state read once
  // What the caller records of the move (given the staged content's
  // fingerprint), done while the published state is read; and what undoes
  // it where that state is not the staged content.
  std::function<base::Status(const std::string&)> record = nullptr;
  std::function<void()> unrecord = nullptr;
};

// `published`, when given, receives the fingerprint the target was found
// with after the move (that of the staged content).
Result<bool> publish_at(const fs::path& catalog, const Row& row, const fs::path& target, Staged staged,
                        bool exclusive_create, std::string* published = nullptr, Known known = {}) {
  // Before anything is flushed: the attributes go to stable storage with the
  // staged file's own flush.
  if (auto r = keep_attributes(target, staged.path()); !r) return std::unexpected(r.error());
  std::string fresh;
  if (known.staged) {
    fresh = std::move(*known.staged);
  } else {
    auto d = digest(staged.path());
    if (!d) return std::unexpected(d.error());
    fresh = std::move(*d);
  }
  // The staged file goes to stable storage beside the steps up to the
  // backup's row; its failure counts after theirs.
  std::optional<base::Beside<base::Status>> flushing;
  Result<BackupCopy> copy;
  if (known.backup) {
    flushing.emplace([&] { return flush_path(staged.path()); });
    // A backup made while the content was staged is recorded only for a
    // target that is still the one the caller saw: one changed meanwhile
    // ends the write here, and the backup goes with it.
    if (auto r = unchanged_for_good(target, row.fingerprint, known.prints, false); !r) return std::unexpected(r.error());
    copy = known.backup->take();
  } else {
    copy = back_up(row, target, nullptr, nullptr, known.trace);
  }
  if (!copy) return std::unexpected(copy.error());
  const std::string& current = copy->current;
  // Before the move: the backup's row, then the staged file on stable
  // storage (a failed commit still counts first), then the target looked at
  // one last time.
  // A backup that is a second name of the target's file, recorded but not
  // yet left behind by the move, goes with its row where the move does not
  // happen: it would otherwise stay a second name of the live photo.
  struct LinkedBackup {
    const fs::path& catalog;
    const fs::path& target;
    std::optional<fs::path> backup;
    ~LinkedBackup() {
      struct stat a {}, b {};
      if (!backup || ::lstat(backup->c_str(), &a) != 0 || ::stat(target.c_str(), &b) != 0) return;
      if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return;
      auto c = kept_connection(catalog);
      if (!c) return;
      auto st = (*c)->prepare("DELETE FROM metadata_backups WHERE backup=?1");
      if (!st || !st->bind_text(1, base::path_text(*backup)) || !st->run()) return;
      ::unlink(backup->c_str());
    }
  } linked{catalog, target, std::nullopt};
  if (copy->backup) {
    if (!flushing) flushing.emplace([&] { return flush_path(staged.path()); });
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->prepare("INSERT INTO metadata_backups(path,target,backup,before_hash,after_hash) VALUES(?1,?2,?3,?4,?5)");
    if (!st) return std::unexpected(st.error());
    for (auto r : {st->bind_text(1, row.path), st->bind_text(2, row.target),
                   st->bind_text(3, base::path_text(*copy->backup)), st->bind_text(4, row.fingerprint),
                   st->bind_text(5, fresh)})
      if (!r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    linked.backup = *copy->backup;
  }
  const base::Status flushed = flushing ? flushing->get() : flush_path(staged.path());
  if (!flushed) return std::unexpected(flushed.error());
  if (auto r = unchanged_for_good(target, current, known.prints, true); !r) return std::unexpected(r.error());

  if (exclusive_create && current == kMissing) {
    if (base::has_nul(target.native())) return std::unexpected(nul_text(target.native()));
    if (int e = base::rename_noreplace(staged.path(), target); e != 0) {
      if (e == EINVAL || e == ENOTSUP)
        return std::unexpected(std::string(kWorkflowXmpAtomicCreateUnsupported) + ": " + base::os_error(e));
      return std::unexpected(base::os_error(e));
    }
  } else if (::rename(staged.path().c_str(), target.c_str()) != 0) {
    return std::unexpected("failed to persist temporary file: " + base::last_os_error());
  }
  staged.release();
  linked.backup.reset();

  // The folder is flushed beside the last look at the target: the move is
  // on stable storage, whatever that look finds, when this returns.
  base::Beside<bool> folder([&] { return base::flush_folder(target.parent_path()).has_value(); });
  // The published state, read once (and noted for the inspection after),
  // while the caller records the move.
  Result<std::string> after = std::unexpected(std::string());
  base::Status recorded;
  bool moved_for_good = false;
  {
    base::Beside<Result<std::string>> reading(
        [&] { return known.prints ? known.prints->fresh(target) : digest(target); });
    // The record is made durable only once the move is: after a power loss
    // it never tells of a content the photo does not hold.
    moved_for_good = folder.get();
    if (known.record) recorded = known.record(fresh);
    after = reading.get();
  }
  if (!after || *after != fresh) {
    if (known.record && recorded && known.unrecord) known.unrecord();
    if (!after) return std::unexpected(after.error());
    return std::unexpected(std::string(kXmpFinalHashMismatchReviewBackup));
  }
  if (!recorded) return std::unexpected(recorded.error());
  if (published) *published = *after;
  return moved_for_good;
}

// An embedded write that did not take: the tool leaves a file it refuses
// (duplicated properties, say) unchanged with only a warning. Its warnings,
// naming the photo rather than the staged copy, tell the user why.
std::string verify_failure(std::string_view warnings, std::initializer_list<fs::path> staged, const fs::path& target) {
  std::string text(warnings);
  const std::string to = base::lossy_utf8(target.native());
  for (const fs::path& named : staged) {
    const std::string from = base::lossy_utf8(named.native());
    if (from == to) continue;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return kXmpVerifyFailed;
  return std::string(kXmpVerifyFailed) + ": " + text;
}

// True when every warning of a write is the tool's minor complaint about a
// repeated XMP property (and there is one).
bool duplicates_only(std::string_view warnings) {
  bool any = false;
  while (!warnings.empty()) {
    const auto end = warnings.find('\n');
    std::string_view line = warnings.substr(0, end);
    warnings = end == std::string_view::npos ? std::string_view() : warnings.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!line.starts_with("Warning: [Minor] Duplicate XMP property")) return false;
    any = true;
  }
  return any;
}

// A photo's baseline put back as it was (none: removed).
base::Status put_back(const fs::path& catalog, const std::string& path, const std::optional<Baseline>& was) {
  if (was) {
    Row row;
    row.path = path;
    row.fingerprint = was->fingerprint;
    return remember(catalog, row, was->rating, was->label);
  }
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare("DELETE FROM metadata_sync WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return r;
  return st->run();
}

bool same_review(const Row& a, const Row& b) {
  return a.fingerprint == b.fingerprint && a.target == b.target && a.kind == b.kind && a.local == b.local;
}

// The arguments of the tool's rewrite of `photo` into a new file `out`
// (which must not exist), carrying the rating and label; `past_minor`: past
// its minor complaints. The tool expands '%' codes anywhere in its output
// name, folder part included, and knows no escape: a folder named "50%off"
// would send the output elsewhere. So the output is named from the photo's
// own folder ("%d", which the tool fills in from `photo`) and the names
// below it, which this program made and which hold no '%'.
Result<std::vector<std::string>> rewrite_args(std::uint8_t rating, const std::string& label, const fs::path& out,
                                              const fs::path& photo, bool past_minor = false) {
  const fs::path below = out.lexically_relative(photo.parent_path());
  const std::string& tail = below.native();
  if (photo.parent_path().empty() || tail.empty() || tail.find('%') != std::string::npos ||
      *below.begin() == ".." || below.is_absolute())
    return std::unexpected(std::string(kMetadataFormatUnsupported) + ": the file name holds '%'");
  std::vector<std::string> args{"-P", "-XMP-xmp:Rating=" + std::to_string(rating), "-XMP-xmp:Label=" + label, "-o",
                                "%d" + tail, file_argument(photo)};
  if (past_minor) args.insert(args.begin(), "-m");
  return args;
}

// The tool's rewrite of a photo into its staged file, with what it wrote.
struct Rewrite {
  std::uint8_t rating = 0;
  std::string label;
  // Two XMP segments, or a main and an extended packet, that give a
  // property different values are merged by the rewrite, which keeps one:
  // such a photo is refused as repeats inside one packet are, and not
  // rewritten.
  Result<bool> copies = false;
  Result<ToolOutput> out = std::unexpected(std::string());
};

Rewrite rewrite(const fs::path& script, const fs::path& staged, const fs::path& target, std::uint8_t rating,
                const std::string& label) {
  Rewrite r{rating, label};
  // A JPEG whose segments hold one packet at most has no copies to compare:
  // the tool is asked only where there may be more.
  r.copies = single_jpeg_packet(target) ? Result<bool>(false) : copies_differ(script, target);
  if (r.copies && !*r.copies) {
    auto args = rewrite_args(rating, label, staged, target);
    r.out = args ? command(script, *args) : Result<ToolOutput>(std::unexpected(args.error()));
  }
  return r;
}

// What an embedded write holds from before its inspection: the trace, the
// staged file's name, the backup, and the tool's rewrite of the photo, made
// while the photo was read once for its fingerprint (noted for the
// inspection) and, unless the backup is a second name of the photo's file,
// for the backup's copy.
struct Prepared {
  std::optional<base::LiveTrace> trace;  // first: it outlives what it names
  std::optional<Staged> staged;
  std::optional<EarlyBackup> backup;
  std::string fingerprint;  // of what the backup holds and the tool read
  std::optional<Rewrite> rewritten;  // what the review asked for
  // Where the photo's volume cannot tell a change by the file's times, the
  // tool reads a copy of the photo in the staged file's folder, made from
  // the reading that fingerprints it, instead of the photo itself. Declared
  // after the staged file: it goes first.
  struct Source {
    fs::path path;
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } source;
};

std::string staged_suffix(const fs::path& target) {
  auto ext = target.extension().native();
  return ext.empty() ? std::string(".") : "." + base::lossy_utf8(ext.substr(1));
}

// The name the tool's rewrite of `target` gets in its own folder: the
// target's extension, which tells the tool the kind of file to write.
std::string staged_name(const fs::path& target) { return ".kavro-stage" + staged_suffix(target); }

// The label and rating a write puts into the photo, from its row and
// baseline: a label not changed here since the last sync is written back as
// the file's own text, so a label this program has no name for (another
// tool's "Approved", say) is not erased by a rating change.
std::string label_to_write(const Row& row, const std::optional<Baseline>& base) {
  return (base && base->label == row.local.label) ? row.raw_label : label_text(row.local.label);
}

// Reads the photo of a reviewed embedded row once, for its fingerprint and
// its backup (a copy, where the backup cannot be a second name of the
// photo's file), while the tool rewrites it with what the review asks
// for into the staged file. Anything that does not go as planned leaves
// `prepared` empty and the write takes its ordinary course (which then
// meets the same condition in its own place and answers it as it always
// has). The inspection that follows decides whether the rewrite serves: it
// does for the content fingerprinted here, where the photo still holds it
// once the tool is done, and where it wrote what is to be written.
void prepare_embedded(const fs::path& catalog, const fs::path& script, const Row& reviewed, Fingerprints& prints,
                      Prepared& p) {
  char* real = ::realpath(reviewed.path.c_str(), nullptr);
  if (!real) return;
  const fs::path target(real);
  std::free(real);
  if (base::path_text(target) != reviewed.target) return;
  const fs::path folder = target.parent_path();
  if (folder.empty()) return;
  base::UniqueFd in(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!in) return;
  struct stat facts {};
  if (::fstat(in.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return;
  auto base = baseline(catalog, reviewed.path);
  if (!base) return;
  auto drop = [&] {
    if (!p.source.path.empty()) ::unlink(p.source.path.c_str());
    p.source.path.clear();
    p.rewritten.reset();
    p.backup.reset();
    p.staged.reset();
    p.trace.reset();
  };
  auto trace = open_trace(catalog);
  if (!trace) return;
  p.trace.emplace(std::move(*trace));
  auto staged = Staged::create_private(folder, ".kavro-stage-", staged_name(target), &*p.trace);
  if (!staged) return drop();
  p.staged.emplace(std::move(*staged));
  fs::path made;
  bool created_folder = false;
  // A photo that has other names already is copied: a program writing to it
  // through one of them would otherwise change the backup too.
  bool linked = false;
  auto reserved = reserve_backup(target, &made, &created_folder, &*p.trace, facts.st_nlink == 1 ? in.get() : -1,
                                 &linked);
  auto unmake = [&] {
    if (!made.empty()) ::unlink(made.c_str());
    if (created_folder) ::rmdir(made.parent_path().c_str());
  };
  if (!reserved || !*reserved) {
    unmake();
    return drop();
  }
  // The new link gave the file another change time: it is looked at anew.
  if (linked && ::fstat(in.get(), &facts) != 0) {
    unmake();
    return drop();
  }
  // As the photo stands before the tool and the reading begin.
  const std::optional<Seen> seen = settled(in.get(), facts);
  const std::string label = label_to_write(reviewed, *base ? std::optional<Baseline>(**base) : std::nullopt);
  Result<std::string> fingerprint = std::unexpected(std::string());
  if (!seen) {
    // The photo's identity cannot show that the tool read the content
    // fingerprinted: the tool reads a copy made from the same reading.
    p.source.path = p.staged->folder() / (".kavro-source" + staged_suffix(target));
    if (!p.trace->note(p.source.path.native())) {
      p.source.path.clear();
      unmake();
      return drop();
    }
    base::Sha256 hash;
    const fs::path into[2] = {p.source.path, made};
    auto copied = base::copy_open_with_attributes(in.get(), facts, std::span<const fs::path>(into, linked ? 1 : 2),
                                                  [&](const char* d, std::size_t n) { hash.update(d, n); });
    if (copied) fingerprint = hash.hex();
    else fingerprint = std::unexpected(copied.error());
    if (fingerprint) p.rewritten.emplace(rewrite(script, p.staged->path(), p.source.path, reviewed.local.rating, label));
  } else {
    base::Beside<Result<std::string>> reading([&]() -> Result<std::string> {
      if (linked) return digest_open(in.get());
      base::Sha256 hash;
      const fs::path into[1] = {made};
      auto copied =
          base::copy_open_with_attributes(in.get(), facts, into, [&](const char* d, std::size_t n) { hash.update(d, n); });
      if (!copied) return std::unexpected(copied.error());
      return hash.hex();
    });
    p.rewritten.emplace(rewrite(script, p.staged->path(), target, reviewed.local.rating, label));
    fingerprint = reading.get();
  }
  if (!fingerprint) {
    unmake();
    return drop();
  }
  // From here the backup is removed with `p` unless the publish takes it.
  p.backup.emplace(*fingerprint, made, created_folder);
  if (seen) prints.note(target, *seen, *fingerprint);
  p.fingerprint = std::move(*fingerprint);
}

}  // namespace

Staged& Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
    if (live_) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    path_ = std::move(o.path_);
    folder_ = std::move(o.folder_);
    o.folder_.clear();
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

Staged::~Staged() {
  if (live_) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

Result<Staged> Staged::create_private(const fs::path& folder, std::string_view prefix, std::string_view name,
                                      base::LiveTrace* trace) {
  for (int attempt = 0;; ++attempt) {
    fs::path own = folder / (std::string(prefix) + random_chars(6));
    // Noted before the folder exists, so that start-up finds what a write
    // killed from here on leaves (a note of a name never made is passed by).
    if (trace)
      if (auto r = trace->note((own / std::string(name)).native()); !r) return std::unexpected(r.error());
    if (::mkdir(own.c_str(), 0700) == 0) {
      Staged s;
      s.folder_ = std::move(own);
      s.path_ = s.folder_ / std::string(name);
      s.live_ = true;
      return s;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(base::last_os_error());
  }
}

Result<Staged> Staged::create(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                              base::LiveTrace* trace) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = folder / (std::string(prefix) + random_chars(6) + std::string(suffix));
    // Noted before the file exists, as above.
    if (trace)
      if (auto r = trace->note(p.native()); !r) return std::unexpected(r.error());
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      Staged s;
      s.path_ = std::move(p);
      s.live_ = true;
      return s;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(base::last_os_error());
  }
}

base::Status copy_metadata_file(const fs::path& source, const fs::path& destination) {
  if (auto r = base::copy_with_attributes(source, destination, true); !r) {
    // The copy's own reason goes to standard error, as a copy tool's would.
    std::fprintf(stderr, "metadata copy %s -> %s: %s\n", base::path_text(source).c_str(),
                 base::path_text(destination).c_str(), r.error().c_str());
    return std::unexpected(std::string(kMetadataCopyFailed));
  }
  return {};
}

Result<bool> publish_metadata(const fs::path& catalog, const Row& row, Staged staged, bool exclusive_create) {
  auto trace = open_trace(catalog);
  if (!trace) return std::unexpected(trace.error());
  if (auto r = trace->note(staged.path().native()); !r) return std::unexpected(r.error());
  return publish_at(catalog, row, fs::path(row.target), std::move(staged), exclusive_create, nullptr,
                    Known{std::nullopt, nullptr, &*trace});
}

void clear_dead_writes(const fs::path& catalog) {
  base::clear_dead_traces(traces_folder(catalog), kTraceSuffix, [&](const std::string&, const std::vector<std::string>& notes) {
    for (const auto& note : notes) {
      const fs::path p(note);
      const std::string name = p.filename().native();
      const fs::path folder = p.parent_path();
      // Only what our writes name their files: a staged file ".kavro-..."
      // beside the photo, a backup "....bak" in the backup folder.
      const bool backup = folder.filename().native() == kBackupFolder && name.ends_with(".bak");
      if (!backup && !name.starts_with(".kavro-")) continue;
      // A relative note would be taken from wherever start-up happens to run.
      if (!p.is_absolute() || base::has_nul(note)) continue;
      base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) continue;
      // ExifTool's output is staged in a folder of its own beside the
      // photo, which goes once empty (never a link: rmdir follows none).
      struct Own {
        const fs::path& folder;
        ~Own() {
          if (folder.filename().native().starts_with(".kavro-stage-")) ::rmdir(folder.c_str());
        }
      } own{folder};
      struct stat st {};
      if (!backup) {
        // ExifTool writes an embedded packet through its own file beside
        // the staged one: a write killed meanwhile leaves it too.
        const std::string tool = name + "_exiftool_tmp";
        if (::fstatat(dir.get(), tool.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          ::unlinkat(dir.get(), tool.c_str(), 0);
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (backup) {
        // The write got as far as the backup's row: the backup is what
        // restores the photo, and it stays. Unknown (no catalogue): kept.
        auto c = kept_connection(catalog);
        if (!c) continue;
        auto q = (*c)->prepare("SELECT 1 FROM metadata_backups WHERE backup=?1 LIMIT 1");
        if (!q || !q->bind_text(1, base::path_text(p))) continue;
        auto row = q->step();
        if (!row || *row) continue;
      }
      ::unlinkat(dir.get(), name.c_str(), 0);
      // The backup folder a dead write made goes too once it is empty.
      if (backup) ::rmdir(folder.c_str());
    }
  });
}

Result<Row> apply(const fs::path& catalog, const fs::path& script, const Row& reviewed, const std::string& direction) {
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(guard.error());
  return apply_held(catalog, script, reviewed, direction);
}

base::Status check_embedded_write(const fs::path& script, const fs::path& photo) {
  auto copies = copies_differ(script, photo);
  if (!copies) return std::unexpected(copies.error());
  if (*copies) return std::unexpected(std::string(kXmpDuplicateConflict));
  return {};
}

Result<Row> apply_held(const fs::path& catalog, const fs::path& script, const Row& reviewed,
                       const std::string& direction) {
  // Each state of the photo is read once: before (its staged copy and
  // backup made from the reading that fingerprints it), staged (after the
  // rewrite) and published; every later look at a state goes by the file's
  // identity. The inspection then finds the photo's fingerprint taken.
  Fingerprints prints;
  Prepared prepared;
  if (direction == "write" && reviewed.kind == "embedded") prepare_embedded(catalog, script, reviewed, prints, prepared);
  auto now = inspect_with_target(catalog, script, reviewed.path, &prints);
  if (!now) return std::unexpected(now.error());
  const Row& current = now->row;
  const fs::path& target = now->target;
  if (!same_review(current, reviewed)) return fail(kExternalChangeRetry);
  // The backup and the rewrite are of the content inspected, or the photo
  // changed between.
  if (prepared.staged && (current.kind != "embedded" || prepared.fingerprint != current.fingerprint))
    return fail(kExternalChangeRetry);

  if (direction == "read") {
    // XMP's rating -1 ("rejected") is neither a number of stars nor a pick
    // here: reading it is refused, not turned into 0 stars or a reject.
    if (current.rating < 0) return fail(kNegativeRatingNotPick);
    store::Mark m = current.local;
    m.rating = static_cast<std::uint8_t>(current.rating);
    m.label = current.label;
    std::vector<store::Mark> marks{m};
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    if (auto r = store::save(**c, marks); !r) return std::unexpected(r.error());
    if (auto r = remember(catalog, current, m.rating, m.label); !r) return std::unexpected(r.error());
  } else if (direction == "write") {
    auto base = baseline(catalog, current.path);
    if (!base) return std::unexpected(base.error());
    const std::string label = label_to_write(current, *base ? std::optional<Baseline>(**base) : std::nullopt);
    const std::uint8_t rating = current.local.rating;
    const fs::path folder = target.parent_path();
    if (folder.empty()) return fail(base::kInvalidPath);
    if (!prepared.staged) {
      // Declared before what it notes, so it outlives their cleanup.
      auto trace = open_trace(catalog);
      if (!trace) return std::unexpected(trace.error());
      prepared.trace.emplace(std::move(*trace));
      auto made = current.kind == "embedded"
                      ? Staged::create_private(folder, ".kavro-stage-", staged_name(target), &*prepared.trace)
                      : Staged::create(folder, ".kavro-stage-", staged_suffix(target), &*prepared.trace);
      if (!made) return std::unexpected(made.error());
      prepared.staged.emplace(std::move(*made));
      prepared.backup.emplace(current, target, &*prepared.trace);
      if (current.kind == "embedded") {
        // The tool reads a copy of what was inspected, never the photo
        // itself, which may change meanwhile.
        prepared.source.path = prepared.staged->folder() / (".kavro-source" + staged_suffix(target));
        if (auto r = prepared.trace->note(prepared.source.path.native()); !r) {
          prepared.source.path.clear();
          return std::unexpected(r.error());
        }
        if (auto r = copy_metadata_file(target, prepared.source.path); !r) return std::unexpected(r.error());
        if (auto r = unchanged(prepared.source.path, current.fingerprint); !r) return std::unexpected(r.error());
      }
    }
    // What the tool reads: the photo, or the copy made of it.
    const bool from_copy = !prepared.source.path.empty();
    const fs::path source = from_copy ? prepared.source.path : target;
    std::optional<Staged>& staged = prepared.staged;
    Known known{std::nullopt, &*prepared.backup, &*prepared.trace, &prints};
    if (current.kind == "embedded") {
      // The rewrite made before the inspection serves where it wrote what
      // is to be written now; otherwise the tool rewrites the photo now.
      Rewrite done;
      if (prepared.rewritten && prepared.rewritten->rating == rating && prepared.rewritten->label == label) {
        done = std::move(*prepared.rewritten);
      } else {
        ::unlink(staged->path().c_str());
        done = rewrite(script, staged->path(), source, rating, label);
      }
      if (!done.copies) return std::unexpected(done.copies.error());
      if (*done.copies) return fail(kXmpDuplicateConflict);
      if (!done.out) return std::unexpected(done.out.error());
      ToolOutput out = std::move(*done.out);
      // What the tool read is what was inspected: the copy made from the
      // reading that fingerprinted it, or the photo unchanged since, as its
      // identity shows.
      if (!from_copy)
        if (auto r = unchanged(target, current.fingerprint, &prints); !r) return std::unexpected(r.error());
      // The tool leaves a photo whose XMP repeats a property unchanged; told
      // to go past that complaint, it keeps the first of each repeated
      // property and drops the rest, whichever property it is and whatever
      // the values. So the same write runs once more that way only when it
      // is the only complaint and the packet shows every repeat the same as
      // the first (a repeat that differs is refused as in a sidecar).
      if (duplicates_only(out.err)) {
        auto packet = embedded_packet(script, source);
        if (!packet) return std::unexpected(packet.error());
        auto d = *packet ? doc(**packet, true) : Result<Document>(std::unexpected(std::string(kXmpInvalidXml)));
        if (d && (d->rating_conflict || d->label_conflict || d->other_conflict)) return fail(kXmpDuplicateConflict);
        if (d) {
          // The tool makes its output anew, never over a file.
          ::unlink(staged->path().c_str());
          auto args = rewrite_args(rating, label, staged->path(), source, true);
          if (!args) return std::unexpected(args.error());
          auto again = command(script, *args);
          if (!again) return std::unexpected(again.error());
          out = std::move(*again);
          if (!from_copy)
            if (auto r = unchanged(target, current.fingerprint, &prints); !r) return std::unexpected(r.error());
        }
      }
      // The copy the tool read is done with (its folder goes with the
      // staged file).
      if (from_copy) {
        ::unlink(prepared.source.path.c_str());
        prepared.source.path.clear();
      }
      // The rewritten copy starts on its way to the disk now: its flush
      // before the move then finds the work done while it was read back.
      if (base::UniqueFd rewritten(::open(staged->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
          rewritten)
        (void)::sync_file_range(rewritten.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      // Read back while it is fingerprinted, so that the answer also serves
      // the inspection after the publish (the same bytes then stand at the
      // target).
      std::string written, after;
      auto back = read_embedded_fresh(script, staged->path(), written, after, prints);
      if (!back) return std::unexpected(back.error());
      if (back->rating != static_cast<std::int32_t>(rating) || back->label != label)
        return std::unexpected(verify_failure(out.err, {staged->path(), source}, target));
      // What was verified must be what is published: a staged copy that
      // changed while it was read back is not, and nothing is written. The
      // fingerprint on both sides of the read is the one published (a
      // change after it shows as a mismatch after the move).
      if (after != written) return fail(kExternalChangeRetry);
      known.staged = std::move(after);
    } else {
      std::string content;
      if (!exists_follow(target)) {
        content = empty_packet();
      } else {
        auto text = read_packet(target);
        if (!text) return std::unexpected(text.error());
        content = std::move(*text);
      }
      auto patched = patch(content, rating, label);
      if (!patched) return std::unexpected(patched.error());
      if (auto r = write_staged(staged->path(), *patched); !r) return std::unexpected(r.error());
    }
    if (auto facts = stat_follow(target)) {
      if (::chmod(staged->path().c_str(), facts->st_mode & 07777) != 0) return std::unexpected(base::last_os_error());
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      if (::utimensat(AT_FDCWD, staged->path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(base::last_os_error());
    } else if (::chmod(staged->path().c_str(), base::shared_file_mode()) != 0) {
      // A new sidecar is for the other photo applications too: the mode a
      // new file in the folder normally gets, not the staging file's own.
      return std::unexpected(base::last_os_error());
    }
    // The baseline records the content this write put in place, as the
    // publish found it at the target after the move (a file put there by
    // someone else a moment later then shows as changed, never as synced):
    // recorded while that is read, and put back as it was where the move
    // found another content there.
    known.record = [&](const std::string& moved) {
      Row written = current;
      written.fingerprint = moved;
      return remember(catalog, written, rating, current.local.label);
    };
    known.unrecord = [&] { (void)put_back(catalog, current.path, *base); };
    if (auto r = publish_at(catalog, current, target, std::move(*staged), false, nullptr, std::move(known)); !r)
      return std::unexpected(r.error());
  } else {
    return fail(kInvalidDirection);
  }
  return inspect_known(catalog, script, reviewed.path, &prints);
}

Result<Row> restore(const fs::path& catalog, const fs::path& script, const Row& reviewed) {
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(guard.error());
  auto now = inspect_with_target(catalog, script, reviewed.path);
  if (!now) return std::unexpected(now.error());
  const Row& current = now->row;
  const fs::path& target = now->target;
  if (current.fingerprint != reviewed.fingerprint) return fail(kExternalChangeRetry);

  std::string backup, before_hash, after_hash;
  {
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->prepare("SELECT backup,before_hash,after_hash FROM metadata_backups WHERE path=?1 ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, current.path); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    backup = st->column_text(0);
    before_hash = st->column_text(1);
    after_hash = st->column_text(2);
  }
  // The stored text replaced what is not UTF-8; the backup recorded for this
  // target lies in the backup folder beside it, so its bytes come from there.
  fs::path backup_path(backup);
  if (fs::path beside = target.parent_path() / kBackupFolder / fs::path(backup).filename();
      base::path_text(beside) == backup)
    backup_path = std::move(beside);
  auto saved = digest(backup_path);
  if (!saved) return std::unexpected(saved.error());
  if (*saved != before_hash || current.fingerprint != after_hash) return fail(kRecoveryConflict);
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(base::kInvalidPath);
  auto trace = open_trace(catalog);
  if (!trace) return std::unexpected(trace.error());
  auto staged = Staged::create(folder, ".kavro-recovery-", "", &*trace);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = copy_metadata_file(backup_path, staged->path()); !r) return std::unexpected(r.error());
  if (auto r = publish_at(catalog, current, target, std::move(*staged), false, nullptr, Known{std::nullopt, nullptr, &*trace});
      !r)
    return std::unexpected(r.error());
  return inspect(catalog, script, reviewed.path);
}

}  // namespace xmp
