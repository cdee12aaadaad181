// The copy, check and publish pipeline of an engine run: every planned file
// is copied into a temporary file beside its destination while its source is
// hashed, flushed and read back from the disk with its batch, and only then
// published under its final name without replacing anything, in plan order.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/publish.hpp"
#include "base/unique_fd.hpp"
#include "transfer/codes.hpp"
#include "transfer/engine_internal.hpp"

namespace transfer::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 20;
// Writes of a copy and reads from the disk go in pieces of this size: each
// read waits for the disk, so fewer of them waste less time.
constexpr std::size_t kStaging = 4 << 20;
// How much of a file being copied may wait in the page cache for the disk.
constexpr off_t kWriteBehind = 16 << 20;
// A batch of copied files is checked together once it holds this many files
// or bytes.
constexpr std::size_t kBatchFiles = 16;
constexpr std::uint64_t kBatchBytes = 32ull << 20;
// Batches being flushed and read back while the next one is copied: enough
// to keep the disk writing while earlier batches are read back, few enough
// that the copied but not yet verified data stays small.
constexpr std::size_t kBatchesChecking = 3;

std::string os_text(int err) { return base::os_error(err); }

// Whether the volume of an open file keeps a real change time, one no
// program can set: the local disk file systems, tmpfs, NFS and overlays of
// them. FAT and exFAT report the modification time in its place, and FUSE
// volumes whatever their program chooses.
bool keeps_change_time(int fd) {
#ifdef KAVRO_FAULT_HOOKS
  // Test builds: a stand-in for a card's volume.
  if (std::getenv("KAVRO_TEST_NO_CHANGE_TIME") != nullptr) return false;
#endif
  struct ::statfs v {};
  if (::fstatfs(fd, &v) != 0) return false;
  switch (static_cast<unsigned long>(v.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case NFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// `same`, or without the change time where the volume keeps none (there it
// only repeats the modification time).
bool same_state(const struct ::stat& a, const struct ::stat& b, bool change_time) {
  if (change_time) return same(a, b);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Sets the modification time (access time unchanged) and the mode of an
// open file. Unsupported settings become warnings.
base::Status apply_time_and_mode(int fd, const struct ::stat& source, std::vector<std::string>& warnings) {
  struct ::timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = source.st_mtim;
  if (::futimens(fd, times) != 0) {
    int e = errno;
    if (!base::unsupported_errno(e)) return std::unexpected(os_text(e));
    warning(warnings, kTimestampPreservationUnsupported);
  }
  if (::fchmod(fd, source.st_mode & 07777) != 0) {
    int e = errno;
    if (!base::unsupported_errno(e)) return std::unexpected(os_text(e));
    warning(warnings, kPermissionPreservationUnsupported);
  }
  return {};
}

// The same for a published file by its name, then flushed.
base::Status preserve(const fs::path& origin, const fs::path& destination, const struct ::stat& source,
                      std::vector<std::string>& warnings) {
  base::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::last_os_error());
  struct ::stat wanted = source;
  base::UniqueFd from(::open(origin.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (from) wanted.st_mode = base::mode_without_list(from.get(), fd.get(), source.st_mode);
  if (auto r = apply_time_and_mode(fd.get(), wanted, warnings); !r) return r;
  if (::fsync(fd.get()) != 0) return std::unexpected(base::last_os_error());
  return {};
}

// A file between the start of its copy and its publishing: its temporary
// file, its open source, the digest of the source taken while copying and
// the source's recorded state. The copy (on a worker) fills `sum` and sets
// time and mode on the temporary file, or names its failure and the stage
// it failed at; the check sets `verified` once the file has been flushed
// and read back from the disk with that digest, or names its failure.
struct Pending {
  Pending(std::size_t i, base::TempFile t, base::UniqueFd s, const struct ::stat& r)
      : index(i), temp(std::move(t)), source(std::move(s)), recorded(r) {}
  std::size_t index = 0;
  base::TempFile temp;
  base::UniqueFd source;
  std::string sum;
  struct ::stat recorded {};
  bool verified = false;
  std::string failure;
  const char* failed_stage = nullptr;
  std::vector<std::string> warnings;  // met while copying, joined to the report in plan order
  std::future<void> copied;
};
using PendingList = std::vector<std::unique_ptr<Pending>>;

// A buffer for reads that bypass the page cache (aligned for O_DIRECT).
constexpr std::size_t kDiskAlign = 4096;
struct DiskBuffer {
  std::unique_ptr<char, decltype(&std::free)> data{static_cast<char*>(std::aligned_alloc(kDiskAlign, kStaging)),
                                                   &std::free};
};

// The threads of one run, each with its own buffer for the disk: several
// files are copied, or read back from the disk, at once, so that their
// SHA-256 work spreads over the processor's cores while the disk works.
// Read-backs go first: publishing waits for them. Jobs still queued when the
// run ends are dropped (their files are removed with their Pending).
class Workers {
 public:
  using Job = std::function<void(DiskBuffer&)>;
  explicit Workers(std::size_t count) {
    try {
      for (std::size_t k = 0; k < count; ++k) threads_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads (none at all: jobs run where they are submitted).
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      urgent_.clear();
      normal_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::future<void> submit(std::function<void(DiskBuffer&)> job, bool urgent) {
    auto task = std::make_shared<std::packaged_task<void(DiskBuffer&)>>(std::move(job));
    auto done = task->get_future();
    if (threads_.empty()) {
      DiskBuffer buffer;
      (*task)(buffer);
      return done;
    }
    {
      std::lock_guard lock(m_);
      (urgent ? urgent_ : normal_).push_back([task](DiskBuffer& b) { (*task)(b); });
    }
    cv_.notify_one();
    return done;
  }

 private:
  void work() {
    DiskBuffer buffer;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !urgent_.empty() || !normal_.empty(); });
        if (stopping_) return;
        auto& queue = urgent_.empty() ? normal_ : urgent_;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job(buffer);
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> urgent_, normal_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Four copies at a time keep a local disk busy and the hashing ahead of it;
// fewer on a small machine.
std::size_t worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores / 2, 1, 4);
}

// SHA-256 of what the volume holds for a flushed file. The read bypasses the
// page cache (O_DIRECT) so it comes from the disk's data, not from the copy
// just written into memory. The file's cached pages (clean since the flush)
// are dropped first all the same: some volumes accept direct reads but serve
// them from the page cache (ext4 with data=journal, f2fs in several modes),
// and on a volume without direct reads the plain read must find none.
std::expected<std::string, std::string> hash_from_disk(int fd, DiskBuffer& buffer) {
  if (!buffer.data) return std::unexpected(os_text(ENOMEM));
  // Reads stop at the end of the file: a direct read past it fills the
  // rest of the buffer with zeros first.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::last_os_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The copy's pages go first (written out by the flush, so nothing is
  // lost): some volumes serve even a direct read from them.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const int flags = ::fcntl(fd, F_GETFL);
  bool direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
  base::Sha256 digest;
  off_t offset = 0;
  std::string failure;
  for (;;) {
    const std::uint64_t left = size > static_cast<std::uint64_t>(offset) ? size - offset : 0;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kStaging, (left + kDiskAlign - 1) / kDiskAlign * kDiskAlign));
    if (want == 0) break;
    ssize_t n = ::pread(fd, buffer.data.get(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (direct && offset == 0 && errno == EINVAL) {
        // The volume refuses direct reads after all.
        (void)::fcntl(fd, F_SETFL, flags);
        direct = false;
        continue;
      }
      failure = base::last_os_error();
      break;
    }
    if (n == 0) break;
    digest.update(buffer.data.get(), static_cast<std::size_t>(n));
    offset += n;
    // A direct read ends short only at the end of the file; a short read
    // elsewhere leaves the digest unequal, never a false match.
    if (direct && n % static_cast<ssize_t>(kDiskAlign) != 0) break;
  }
  if (direct) (void)::fcntl(fd, F_SETFL, flags);
  // The copy's pages (clean since the flush) are not needed again.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (!failure.empty()) return std::unexpected(failure);
  return digest.hex();
}

// A volume whose whole-volume flush (syncfs) puts the data and metadata of
// every file on it on stable storage and reports the write errors met since
// the handle was opened: the local disk file systems. Elsewhere (network and
// FUSE volumes among them) each file is flushed by itself.
bool flushes_whole_volume(int fd) {
  struct ::statfs v {};
  if (::fstatfs(fd, &v) != 0) return false;
  switch (static_cast<unsigned long>(v.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Flushes every file of a batch, then reads each back from the disk (on
// the workers, several at once) and compares it with its source's digest;
// publishing stops at the first file that did not pass. Each flush of a
// file costs the disk a cache flush of its own, so on a local disk volume
// one whole-volume flush serves the batch; it is taken through the batch's
// first file, whose handle is the oldest, so that any write error since then
// fails it (and each file is then flushed by itself to find the one
// concerned).
void check_batch(PendingList& batch, Workers& workers, const CancelCondition& cancel) {
  std::size_t flushed = 0;
  // A cancelled run publishes nothing more: its batches are neither flushed
  // nor read back, so the cancel does not wait for the disk.
  if (cancel.holds()) {
    for (auto& p : batch) p->failure = kTransferCancelled;
    return;
  }
  if (!batch.empty()) {
    const int first = batch.front()->temp.fd();
    struct ::stat a {};
    bool one_volume = ::fstat(first, &a) == 0 && flushes_whole_volume(first);
    for (std::size_t k = 1; one_volume && k < batch.size(); ++k) {
      struct ::stat b {};
      one_volume = ::fstat(batch[k]->temp.fd(), &b) == 0 && b.st_dev == a.st_dev;
    }
    if (one_volume && ::syncfs(first) == 0) flushed = batch.size();
  }
  for (; flushed < batch.size(); ++flushed) {
    if (int e = base::flush_fd(batch[flushed]->temp.fd()); e != 0) {
      batch[flushed]->failure = os_text(e);
      break;
    }
  }
  std::vector<std::future<void>> reads;
  reads.reserve(flushed);
  // Every read-back handed to the workers works on a file of the batch: all
  // of them are waited for before the batch can go, even when handing over
  // the next one or a read-back itself threw.
  struct WaitAll {
    std::vector<std::future<void>>& reads;
    ~WaitAll() {
      for (auto& r : reads)
        if (r.valid()) r.wait();
    }
  } wait_all{reads};
  for (std::size_t k = 0; k < flushed; ++k) {
    Pending& p = *batch[k];
    reads.push_back(workers.submit(
        [&p, &cancel](DiskBuffer& buffer) {
          if (cancel.holds()) {
            p.failure = kTransferCancelled;
            return;
          }
          auto h = hash_from_disk(p.temp.fd(), buffer);
          if (!h)
            p.failure = h.error();
          else if (*h != p.sum)
            p.failure = kSourceChangedOrHashMismatch;
          else
            p.verified = true;
        },
        true));
  }
  // A read-back that threw fails the check as it would on this thread.
  for (auto& r : reads) r.get();
}

// Copies a file into its temporary file while hashing it (on a worker),
// then checks that the source was not changed meanwhile and carries its
// time and mode over to the temporary file, before the file's one flush, so
// the published name never shows a file without them.
void copy_file(Pending& p, const Planned& file, DiskBuffer& buffer, const CancelCondition& cancel,
               std::atomic<std::uint64_t>& copied) {
  auto fail = [&p](const char* stage, std::string text) {
    p.failed_stage = stage;
    p.failure = std::move(text);
  };
  // The destination file's name, not the private working file's path.
  auto write_failed = [&](int e) {
    fail("write-destination-temp", os_text(e) + " writing " + base::quote(base::path_text(file.destination.filename())));
  };
  if (!buffer.data) return fail("read-source", os_text(ENOMEM));
  const int out = p.temp.fd();
  base::Sha256 digest;
  // The source is read in 1 MiB chunks into the staging buffer, which goes
  // out in one write when full and at the end. Each write lands in the page
  // cache and the disk starts on it at once, so the disk writes while the
  // next piece is read and hashed; the batch's flush waits for the rest.
  // Of a large file only the last few pieces stay in memory: what lies
  // further behind is waited for and dropped from the cache, so the copy
  // keeps to the disk's pace and never fills memory with pages to write.
  std::size_t staged = 0;
  off_t written = 0;
  off_t settled = 0;  // written out and dropped from the cache below this
  for (;;) {
    if (cancel.holds()) return fail("read-source", kTransferCancelled);
    ssize_t n = ::read(p.source.get(), buffer.data.get() + staged, std::min(kChunk, kStaging - staged));
    if (n < 0) return fail("read-source", base::last_os_error());
    if (n > 0) {
      digest.update(buffer.data.get() + staged, static_cast<std::size_t>(n));
      staged += static_cast<std::size_t>(n);
    }
    if (staged > 0 && (n == 0 || staged == kStaging)) {
      if (int e = base::write_all(out, buffer.data.get(), staged); e != 0) return write_failed(e);
      (void)::sync_file_range(out, written, static_cast<off_t>(staged), SYNC_FILE_RANGE_WRITE);
      written += static_cast<off_t>(staged);
      staged = 0;
      if (written - settled > kWriteBehind) {
        const off_t upto = written - kWriteBehind;
        // The wait reports the disk's write errors for that range: the copy
        // fails there, as a failed write would.
        if (::sync_file_range(out, settled, upto - settled,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
          if (int e = errno; e != EINTR && e != ESPIPE && !base::unsupported_errno(e)) return write_failed(e);
        }
        (void)::posix_fadvise(out, settled, upto - settled, POSIX_FADV_DONTNEED);
        settled = upto;
      }
    }
    if (n == 0) break;
    copied.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  // The source's extended attributes travel with it, as `cp -a` keeps them:
  // the user's (the tags a file manager keeps there, say), trusted.* as far
  // as this process may write them, and the access control list (where the
  // source has none, the one the new file inherited from its folder stays);
  // the system labels the new file itself. A destination volume that
  // refuses them (FAT, some NFS, one without access lists) is named in the
  // report. The mode set below agrees with the list: the source's group bits
  // are its mask.
  auto attributes = base::copy_xattrs(p.source.get(), out, base::AttributeTarget::NewFile);
  if (!attributes)
    return fail("write-destination-temp",
                attributes.error() + " writing " + base::quote(base::path_text(file.destination.filename())));
  if (attributes->refused > 0) warning(p.warnings, kExtendedAttributesUnsupported);
  const bool change_time = keeps_change_time(p.source.get());
  // Where the list stayed behind, the group keeps no more than it gave.
  struct ::stat wanted = p.recorded;
  wanted.st_mode = base::mode_without_list(p.source.get(), out, p.recorded.st_mode);
  p.source = base::UniqueFd();
  const std::string sum = digest.hex();

  fault_point("temp-written");
  fault_rewrite("temp-written", file.source);
  auto again = regular(file.source);
  if (!again) return fail("verify-temp-and-source", again.error());
  if (!same_state(*again, p.recorded, change_time)) return fail("verify-temp-and-source", kSourceChangedOrHashMismatch);
  if (!change_time) {
    // A volume without a real change time (FAT, exFAT, most FUSE volumes)
    // cannot show a rewrite whose size and modification time were put
    // back: the source is read once more, and the copy stands only for the
    // bytes it held both times.
    auto twice = hash(file.source, [&cancel] { return cancel.holds(); });
    if (!twice) return fail("verify-temp-and-source", twice.error());
    if (*twice != sum) return fail("verify-temp-and-source", kSourceChangedOrHashMismatch);
  }
  fault_point("before-time-and-mode");
  if (auto kept = apply_time_and_mode(out, wanted, p.warnings); !kept)
    return fail("verify-temp-and-source", kept.error());
  p.sum = sum;
}

// An empty file under a planned name that this run claimed (its note names
// it) on a volume without exclusive rename or hard links: the trace of an
// interrupted publish, which may give way to the copy.
bool own_empty_claim(const std::optional<fs::path>& base, std::size_t index, const fs::path& destination) {
  if (!base) return false;
  auto note = base::read_file(bookkeeping_path(*base, "claim-" + std::to_string(index) + ".json"));
  if (!note || *note != destination.native()) return false;
  struct ::stat st {};
  return ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The file loop of a run: every planned file is copied (on the workers), its
// batch checked (flushed and read back from the disk, on a checking thread)
// and then published, in plan order. The three stages overlap: while a batch
// is checked the next one is copied, and batches whose check has ended are
// published between copies. A cancel is seen before each file is taken,
// between the pieces of each copy, and before each publish.
class Pipeline {
 public:
  Pipeline(const RunInput& in, Report& report, RunHolders& holders, Counters& progress, const Prepared& run)
      : in_(in), report_(report), holders_(holders), progress_(progress), run_(run),
        cancel_{in.cancel_flag.get()} {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Every planned file in plan order, then whatever is still being copied or
  // checked; gives what move completion needs.
  std::expected<Published, std::string> run() {
    progress_.last = Clock::now();
    for (std::size_t i = 0; i < run_.planned.size(); ++i)
      if (auto r = take(i); !r) return end_with(std::move(r));
    if (auto c = finish_copies(); !c) return end_with(std::move(c));
    if (auto r = drain(); !r) return std::unexpected(r.error());
    return std::move(published_);
  }

 private:
  // Batches being checked (or checked and waiting to be published), oldest
  // first.
  struct Checking {
    PendingList files;
    std::future<void> job;  // waited for before `files` go
  };

  // A failure ends the run, but the files copied before it are published
  // first, as they would have been one at a time. The run's error is that of
  // the first file in plan order that failed: a copy still running for an
  // earlier file that failed, or the publish of an earlier file, comes before
  // the failure met here. A cancel publishes nothing more: what was published
  // before it stays (it is in the report), every copy not yet published is
  // dropped with its temporary file.
  std::unexpected<std::string> end_with(base::Status failure) {
    if (failure.error() == kTransferCancelled) return std::unexpected(failure.error());
    auto failed_at = holders_.current;
    auto failed_stage = holders_.stage;
    // When the failure was finish_copies' own, it has dropped the failed
    // copy and those after it, and passes now.
    if (auto c = finish_copies(); !c) {
      if (c.error() == kTransferCancelled) return std::unexpected(c.error());
      failure = c;
      failed_at = holders_.current;
      failed_stage = holders_.stage;
    }
    if (auto d = drain(); !d) return std::unexpected(d.error());
    holders_.current = failed_at;
    holders_.stage = failed_stage;
    return std::unexpected(failure.error());
  }

  // One planned file: kept when a resumed copy finds it at its destination,
  // else its copy is started; a full batch then goes to be checked.
  base::Status take(std::size_t i) {
    const Planned& file = run_.planned[i];
    holders_.current = file.source;
    holders_.stage = "read-source";
    if (cancel_.holds()) return std::unexpected(kTransferCancelled);
    if (auto same = same_destination(run_.destination, run_.destination_id, kDestinationChanged); !same)
      return same;

    const fs::path name = file.destination.filename();
    if (!file.destination.has_parent_path() || name.empty() || name == "." || name == "..")
      return std::unexpected(base::kInvalidPath);
    std::error_code ec;
    fs::path folder = fs::canonical(file.destination.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error(ec));
    if (!within(folder, run_.destination)) return std::unexpected(kDestinationChanged);

    auto recorded = regular(file.source);
    if (!recorded) return std::unexpected(recorded.error());

    // Temporary files of runs that died in this folder go before the first
    // file is written here; a live run's are locked and stay.
    if (swept_.insert(folder).second) {
      base::remove_stale_temporaries(folder, kTransferTempPrefix);
      // Noted before this run makes any: if it dies, start-up finds them.
      if (in_.trace)
        if (auto noted = in_.trace->note_folder(folder); !noted) return noted;
    }

    bool reuse = file.present || (run_.resume && exists_following(file.destination));
    if (reuse && !file.present && recorded->st_size > 0 && own_empty_claim(in_.base, i, file.destination)) {
      if (::unlink(file.destination.c_str()) != 0) return std::unexpected(base::last_os_error());
      reuse = false;
    }
    if (reuse) return keep_existing(file, *recorded);
    if (auto started = start_copy(i, *recorded); !started) return started;
    if (filling_.size() < kBatchFiles && filling_bytes_ < kBatchBytes) return {};
    if (auto c = finish_copies(); !c) return c;
    start_check();
    // Batches whose check has ended are published now; the copying waits
    // for the oldest one only when too many are being checked.
    while (!checking_.empty() && (checking_.size() > kBatchesChecking || checked(checking_.front())))
      if (auto r = publish_checked(); !r) return r;
    return {};
  }

  // A file a resumed copy finds at its destination, or one planned as
  // already present there: kept when it equals its source, after everything
  // copied before it has been published (items stay in plan order).
  base::Status keep_existing(const Planned& file, const struct ::stat& recorded) {
    if (auto c = finish_copies(); !c) return c;
    if (auto d = drain(); !d) return d;
    holders_.current = file.source;
    holders_.stage = "resume-verify";
    auto a = hash(file.source);
    if (!a) return std::unexpected(a.error());
    auto b = hash(file.destination);
    if (!b) return std::unexpected(b.error());
    auto again = regular(file.source);
    if (!again) return std::unexpected(again.error());
    if (!same(*again, recorded)) return std::unexpected(kResumeDestinationMismatchNoOverwrite);
    // The destination must be a file of its own: the source itself under
    // another name (a hard link, a second mount of its folder) hashes the
    // same, and a move would then remove the only copy.
    struct ::stat there {};
    const bool own = ::lstat(file.destination.c_str(), &there) == 0 &&
                     !(there.st_dev == recorded.st_dev && there.st_ino == recorded.st_ino);
    if (!own || *a != *b) {
      // A copy changed at its destination (by another program) is never
      // overwritten. A move keeps every source then; a copy reports that
      // one file and goes on with the rest, so that one file cannot hold
      // back all the others for good.
      if (in_.moving) return std::unexpected(kResumeDestinationMismatchNoOverwrite);
      report_.errors.push_back(error_line(file.source, holders_.stage, kResumeDestinationMismatchNoOverwrite));
      ++published_.handled;
      return {};
    }
    if (!file.present) {
      // An earlier attempt may have died between publishing and carrying
      // over time and mode: the same step as for a fresh copy, then a flush.
      // A file found present is nobody's copy in progress: left as it is.
      if (auto kept = preserve(file.source, file.destination, recorded, report_.warnings); !kept)
        return std::unexpected(kept.error());
      report_.files_skipped += 1;
      report_.reused_sources.push_back(base::path_text(file.source));
    } else if (in_.moving) {
      // A file found present stands in for the original a move removes: it
      // gets what a fresh copy would (the original's user attributes, time
      // and mode). A copy leaves it as it is: the original stays.
      if (auto kept = adopt(file, recorded); !kept) return std::unexpected(kept.error());
    }
    reused_ = saturating_add(reused_, static_cast<std::uint64_t>(recorded.st_size));
    count_bytes();
    report_.items.push_back(
        Item{base::path_text(file.source), base::path_text(file.destination), *a, false, file.present});
    published_.states.push_back(recorded);
    ++published_.handled;
    progress_.send("resume-verified", &file.destination, published_.handled);
    return {};
  }

  // Gives a kept copy what a fresh copy would get (the source's attributes
  // and access list, modification time and mode), then flushes it.
  base::Status adopt(const Planned& file, const struct ::stat& recorded) {
    base::UniqueFd from(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!from) return std::unexpected(base::last_os_error());
    base::UniqueFd to(::open(file.destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!to) return std::unexpected(base::last_os_error());
    auto attributes = base::copy_xattrs(from.get(), to.get(), base::AttributeTarget::NewFile);
    if (!attributes) return std::unexpected(attributes.error());
    if (attributes->refused > 0) warning(report_.warnings, kExtendedAttributesUnsupported);
    struct ::stat wanted = recorded;
    wanted.st_mode = base::mode_without_list(from.get(), to.get(), recorded.st_mode);
    if (auto r = apply_time_and_mode(to.get(), wanted, report_.warnings); !r) return r;
    if (::fsync(to.get()) != 0) return std::unexpected(base::last_os_error());
    return {};
  }

  // Opens the source, makes the temporary file beside the destination and
  // hands the copy to the workers; the file joins the batch being filled.
  base::Status start_copy(std::size_t i, const struct ::stat& recorded) {
    const Planned& file = run_.planned[i];
    base::UniqueFd source(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!source) return std::unexpected(base::last_os_error());
    {
      // The descriptor must be the very file examined a moment ago.
      struct ::stat opened {};
      if (::fstat(source.get(), &opened) != 0) return std::unexpected(base::last_os_error());
      if (!S_ISREG(opened.st_mode) || !same(opened, recorded)) return std::unexpected(kSourceChangedOrHashMismatch);
    }
    if (!started_ && in_.base && in_.resumable && !(run_.resume && run_.plan_file && exists_entry(*run_.plan_file))) {
      // Without a resume plan, this marker tells a later request with the
      // same id that something may have been written.
      fs::path marker = bookkeeping_path(*in_.base, kStartedMarker);
      if (!exists_entry(marker))
        if (auto w = base::private_create(marker, "{}"); !w) return std::unexpected(w.error());
    }
    started_ = true;
    holders_.stage = "create-destination-temp";
    auto temp = base::TempFile::create(file.destination.parent_path(), kTransferTempPrefix);
    if (!temp) return std::unexpected(temp.error());

    auto pending = std::make_unique<Pending>(i, std::move(*temp), std::move(source), recorded);
    Pending& p = *pending;
    filling_.push_back(std::move(pending));
    filling_bytes_ = saturating_add(filling_bytes_, static_cast<std::uint64_t>(recorded.st_size));
    p.copied = workers_.submit(
        [&p, &file, this](DiskBuffer& buffer) { copy_file(p, file, buffer, cancel_, copied_); }, false);
    return {};
  }

  // Waits for the copies of the batch being filled, sending "copy" events
  // meanwhile. At the first file (in plan order) whose copy failed, the
  // holders name it and its stage, it and every file after it are dropped
  // (their temporary files removed), and its failure is the result.
  base::Status finish_copies() {
    std::optional<std::size_t> failed;
    for (std::size_t k = 0; k < filling_.size(); ++k) {
      Pending& p = *filling_[k];
      if (p.copied.valid()) {
        while (p.copied.wait_until(progress_.last + std::chrono::milliseconds(81)) != std::future_status::ready) {
          auto now = Clock::now();
          if (whole_ms(now - progress_.last) > 80) {
            progress_.last = now;
            count_bytes();
            progress_.send("copy", &run_.planned[p.index].source, published_.handled);
          }
        }
        p.copied.get();
      }
      if (failed) continue;
      for (const auto& w : p.warnings) warning(report_.warnings, w);
      if (p.failed_stage != nullptr) failed = k;
    }
    count_bytes();
    if (!failed) return {};
    const Pending& p = *filling_[*failed];
    holders_.current = run_.planned[p.index].source;
    holders_.stage = p.failed_stage;
    std::string text = p.failure;
    filling_.resize(*failed);
    return std::unexpected(std::move(text));
  }

  // Hands the filled batch, all of it copied, to a checking thread (or
  // checks it here when no thread can be started).
  void start_check() {
    checking_.push_back(Checking{std::move(filling_), {}});
    filling_.clear();
    filling_bytes_ = 0;
    PendingList& files = checking_.back().files;
    try {
      checking_.back().job = std::async(std::launch::async, [&files, this] { check_batch(files, workers_, cancel_); });
    } catch (...) {
      check_batch(files, workers_, cancel_);
    }
  }

  static bool checked(const Checking& c) {
    return !c.job.valid() || c.job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Joins the check of the oldest batch being checked and publishes its
  // files in order. A file gets its final name only once it has been flushed
  // and read back from the disk equal to its source: a name never stands for
  // a copy the disk may not hold. On a failure the holders name the failing
  // file and every batch not yet published is dropped (its temporary files
  // removed): nothing may be published out of order.
  base::Status publish_checked() {
    if (checking_.empty()) return {};
    if (checking_.front().job.valid()) checking_.front().job.get();
    PendingList batch = std::move(checking_.front().files);
    checking_.pop_front();
    for (auto& pending : batch) {
      if (auto r = publish_one(*pending); !r) {
        checking_.clear();
        filling_.clear();
        filling_bytes_ = 0;
        return r;
      }
    }
    return {};
  }

  base::Status publish_one(Pending& p) {
    const Planned& file = run_.planned[p.index];
    holders_.current = file.source;
    holders_.stage = "verify-temp-and-source";
    if (!p.verified) return std::unexpected(p.failure.empty() ? std::string(kSourceChangedOrHashMismatch) : p.failure);
    if (auto same = same_destination(run_.destination, run_.destination_id, kDestinationChanged); !same)
      return same;

    holders_.stage = "finalize-destination";
    holders_.current = file.destination;
    ProgressContext ctx{.host = progress_.host,
                        .thresholds = &progress_.thresholds,
                        .files_handled = published_.handled,
                        .bytes_done = progress_.bytes_done,
                        .bytes_total = progress_.bytes_total,
                        .last_event = &progress_.last,
                        .source = file.source,
                        .before_claim = {}};
    if (in_.base) {
      // A claim of the final name is noted first, so that a resume can tell
      // the empty file this run left from someone else's.
      ctx.before_claim = [this, &file, i = p.index]() -> base::Status {
        fs::path note = bookkeeping_path(*in_.base, "claim-" + std::to_string(i) + ".json");
        if (exists_entry(note)) return {};
        return base::private_create(note, file.destination.native());
      };
    }
    // Noted first: should the run die before its marks are carried, the
    // next run knows this copy as its own, not as a file found there.
    if (in_.trace)
      if (auto noted = in_.trace->note_copy(file.source, file.destination); !noted) return noted;
    if (auto published = publish_verified(std::move(p.temp), file.destination, report_.warnings, ctx, cancel_);
        !published) {
      // Not this run's copy: a file someone else put under the name stays theirs.
      if (in_.trace) in_.trace->drop_copy(file.destination);
      return published;
    }
    fault_point("published");
    // Some volumes (FUSE exFAT, vfat) accept the modification time and keep
    // another: the report says so instead of passing over it. Two seconds
    // allow for the coarsest clock a volume keeps (FAT's).
    if (struct ::stat now {}; ::stat(file.destination.c_str(), &now) == 0 &&
                              std::llabs(static_cast<long long>(now.st_mtim.tv_sec) -
                                         static_cast<long long>(p.recorded.st_mtim.tv_sec)) > 2)
      warning(report_.warnings, kTimestampPreservationUnsupported);

    report_.files_copied += 1;
    report_.items.push_back(Item{base::path_text(file.source), base::path_text(file.destination), p.sum, false});
    published_.states.push_back(p.recorded);
    ++published_.handled;
    progress_.send("verified", &file.destination, published_.handled);
    return {};
  }

  // Publishes everything copied so far.
  base::Status drain() {
    while (!checking_.empty())
      if (auto r = publish_checked(); !r) return r;
    if (filling_.empty()) return {};
    start_check();
    return publish_checked();
  }

  void count_bytes() {
    progress_.bytes_done = saturating_add(reused_, copied_.load(std::memory_order_relaxed));
  }

  const RunInput& in_;
  Report& report_;
  RunHolders& holders_;
  Counters& progress_;
  const Prepared& run_;
  const CancelCondition cancel_;

  Published published_;
  std::set<fs::path> swept_;  // destination folders cleared of dead runs' temporary files
  bool started_ = false;
  // Bytes copied by the workers; the bytes of kept destinations are counted
  // on this thread.
  std::atomic<std::uint64_t> copied_{0};
  std::uint64_t reused_ = 0;

  // The order of these three is their destruction order, reversed: every
  // check is waited for (its reads on the workers with it), then the
  // workers stop (their running jobs finished), and only then the files go.
  PendingList filling_;  // being copied
  std::uint64_t filling_bytes_ = 0;
  Workers workers_{worker_count()};
  std::deque<Checking> checking_;
};

}  // namespace

std::expected<Published, std::string> copy_check_publish(const RunInput& in, Report& report, RunHolders& holders,
                                                         Counters& progress, const Prepared& run) {
  Pipeline pipeline(in, report, holders, progress, run);
  return pipeline.run();
}

}  // namespace transfer::detail
