// The copy, verify and publish engine: preparation (destination, plan or
// stored resume plan, free space), then every planned file through a
// temporary file in its destination folder, verified and published without
// replacing anything, then the folder flush and the "verified" journal.
#include "transfer/engine.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/codes.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/fs.hpp"
#include "base/publish.hpp"
#include "base/unique_fd.hpp"
#include "transfer/codes.hpp"
#include "transfer/engine_internal.hpp"

namespace transfer {

using Clock = std::chrono::steady_clock;

bool cancel_requested(const CancelFlag& flag) { return CancelCondition{flag.get()}.holds(); }

std::uint64_t whole_ms(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

namespace detail {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

void Counters::send(const char* phase, const fs::path* current, std::uint64_t handled) const {
  if (!host) return;
  Progress p;
  p.phase = phase;
  p.current = current ? base::path_text(*current) : std::string();
  p.files_done = groups_done(thresholds, handled);
  p.files_total = thresholds.size();
  p.bytes_done = bytes_done;
  p.bytes_total = bytes_total;
  host->emit("transfer-progress", base::dump(to_json(p)));
}

bool exists_following(const fs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_entry(const fs::path& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

#ifdef KAVRO_FAULT_HOOKS
void fault_point(const char* stage) {
  static const char* wanted = std::getenv("KAVRO_TEST_KILL_AT");
  if (wanted == nullptr || std::string_view(wanted) != stage) return;
  // Files are copied on several threads at once.
  static std::atomic<long> remaining = [] {
    const char* n = std::getenv("KAVRO_TEST_KILL_AFTER");
    return n ? std::atol(n) : 1L;
  }();
  if (remaining.fetch_sub(1) <= 1) ::kill(::getpid(), SIGKILL);
}
#endif

}  // namespace detail

namespace {

using detail::exists_entry;
using detail::exists_following;
using detail::saturating_add;

constexpr std::size_t kChunk = 1 << 20;
// Writes of a copy and reads from the disk go in pieces of this size: each
// read waits for the disk, so fewer of them waste less time.
constexpr std::size_t kStaging = 4 << 20;
constexpr std::uint64_t kHeadroom = 4ull << 20;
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

bool all_plain_files(const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    struct ::stat st {};
    if (base::has_nul(s) || ::stat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// Reads and checks a stored resume plan; gives its planned list.
std::expected<std::vector<Planned>, std::string> resume_plan(const fs::path& file, const RunInput& in,
                                                             const fs::path& destination, const DirectoryId& id,
                                                             RunHolders& holders) {
  if (auto r = regular(file); !r) return std::unexpected(r.error());
  auto text = base::read_file(file);
  if (!text) return std::unexpected(text.error());
  auto stored = read_recovery_plan(*text);
  if (!stored) return std::unexpected(stored.error());
  if (stored->sources != in.sources || stored->destination != base::path_text(destination) ||
      stored->include_jpeg != in.include_jpeg || stored->destination_id != id)
    return std::unexpected(kResumeRequestMismatch);
  if (stored->snapshots.size() != stored->plan.size()) return std::unexpected(kResumeManifestInvalid);
  for (std::size_t i = 0; i < stored->plan.size(); ++i) {
    const auto& p = stored->plan[i];
    // A failure here names the source it concerns, not the destination.
    holders.current = p.source;
    auto snap = source_snapshot(p.source);
    if (!snap) return std::unexpected(snap.error());
    if (*snap != stored->snapshots[i]) return std::unexpected(kResumeSourceChanged);
    holders.current = p.destination;
    fs::path parent = p.destination.parent_path();
    if (!p.destination.has_parent_path() || !exists_following(parent) || !same_components(parent, destination))
      return std::unexpected(kResumeDestinationChanged);
  }
  holders.current = fs::path(in.destination);
  return std::move(stored->plan);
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
base::Status preserve(const fs::path& destination, const struct ::stat& source, std::vector<std::string>& warnings) {
  base::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::last_os_error());
  if (auto r = apply_time_and_mode(fd.get(), source, warnings); !r) return r;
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
void check_batch(PendingList& batch, Workers& workers) {
  std::size_t flushed = 0;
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
        [&p](DiskBuffer& buffer) {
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
  p.source = base::UniqueFd();

  detail::fault_point("temp-written");
  auto again = regular(file.source);
  if (!again) return fail("verify-temp-and-source", again.error());
  if (!same(*again, p.recorded)) return fail("verify-temp-and-source", kSourceChangedOrHashMismatch);
  detail::fault_point("before-time-and-mode");
  if (auto kept = apply_time_and_mode(out, p.recorded, p.warnings); !kept)
    return fail("verify-temp-and-source", kept.error());
  p.sum = digest.hex();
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

}  // namespace

base::Status run_impl(const RunInput& in, Report& report, RunHolders& holders) {
  const CancelCondition cancel{in.cancel_flag.get()};
  const auto cancelled = [&] { return cancel.holds(); };
  const std::string kCancelled = kTransferCancelled;

  // ---- preparation ----
  if (cancelled()) return std::unexpected(kCancelled);
  if (base::has_nul(in.destination.native())) return std::unexpected(base::kNulPathText);
  std::error_code ec;
  fs::path destination = fs::canonical(in.destination, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  auto dest_id = directory_id(destination);
  if (!dest_id) return std::unexpected(dest_id.error());

  detail::Counters progress;
  progress.host = in.host;
  if (in.host) {
    Progress p;
    p.phase = "prepare";
    p.files_total = in.sources.size();
    in.host->emit("transfer-progress", base::dump(to_json(p)));
  }

  const bool resume = in.resumable && !in.moving && all_plain_files(in.sources);
  std::optional<fs::path> plan_file;
  if (in.base) plan_file = bookkeeping_path(*in.base, "plan.json");

  Plan plan;
  if (resume && plan_file && exists_entry(*plan_file)) {
    auto stored = resume_plan(*plan_file, in, destination, *dest_id, holders);
    if (!stored) return std::unexpected(stored.error());
    plan.planned = std::move(*stored);
  } else {
    std::vector<fs::path> sources(in.sources.begin(), in.sources.end());
    auto planned = transfer::plan(sources, destination, in.include_jpeg, [&] { return cancelled(); });
    if (!planned) return std::unexpected(planned.error());
    plan = std::move(*planned);
    if (resume && plan_file && !exists_entry(*plan_file)) {
      RecoveryPlan stored;
      stored.sources = in.sources;
      stored.destination = base::path_text(destination);
      stored.include_jpeg = in.include_jpeg;
      stored.destination_id = *dest_id;
      for (const auto& p : plan.planned) {
        auto snap = source_snapshot(p.source);
        if (!snap) return std::unexpected(snap.error());
        stored.snapshots.push_back(*snap);
      }
      stored.plan = plan.planned;
      auto text = write_recovery_plan(stored);
      if (!text) return std::unexpected(text.error());
      detail::fault_point("before-plan");
      if (auto w = base::private_create(*plan_file, *text); !w) return std::unexpected(w.error());
    }
  }
  auto& planned = plan.planned;

  {
    std::vector<fs::path> sources;
    sources.reserve(planned.size());
    for (const auto& p : planned) sources.push_back(p.source);
    progress.thresholds = group_thresholds(sources);
  }

  auto copy_clock = Clock::now();
  report.phase_ms["prepare"] = whole_ms(copy_clock - in.start);

  if (in.promised) {
    std::size_t folder_sources = plan.folder_pairs.size();
    if (auto r = in.promised(planned, folder_sources, destination); !r) return std::unexpected(r.error());
  }

  report.folders.clear();
  for (const auto& [from, to] : plan.folder_pairs) report.folders.emplace_back(base::path_text(from), base::path_text(to));

  // Free space.
  std::uint64_t total = 0;
  std::optional<std::uint64_t> largest;
  for (const auto& p : planned) {
    auto st = regular(p.source);
    if (!st) return std::unexpected(st.error());
    const auto size = static_cast<std::uint64_t>(st->st_size);
    total = saturating_add(total, size);
    largest = std::max(largest.value_or(0), size);
  }
  std::uint64_t needed = total;
  if (resume) {
    needed = 0;
    for (const auto& p : planned) {
      auto st = regular(p.source);
      if (!st) return std::unexpected(st.error());
      if (!exists_following(p.destination)) needed = saturating_add(needed, static_cast<std::uint64_t>(st->st_size));
    }
  }
  std::uint64_t need = saturating_add(saturating_add(needed, largest.value_or(0)), kHeadroom);
  auto free = available(destination);
  if (!free) return std::unexpected(free.error());
  // The amounts travel with the code, so the refusal can say how much is missing.
  if (*free < need)
    return std::unexpected("INSUFFICIENT_DISK_SPACE (needed " + std::to_string(need) + " bytes, free " +
                           std::to_string(*free) + " bytes)");

  progress.bytes_total = total;
  progress.bytes_done = 0;
  std::uint64_t handled = 0;
  progress.last = Clock::now();

  std::vector<struct ::stat> states;
  std::set<fs::path> swept;
  bool started = false;
  // Bytes copied by the workers; the bytes of reused destinations are
  // counted on this thread.
  std::atomic<std::uint64_t> copied{0};
  std::uint64_t reused = 0;
  auto count_bytes = [&] { progress.bytes_done = saturating_add(reused, copied.load(std::memory_order_relaxed)); };

  // Copied files wait in batches: while one batch is flushed, read back from
  // the disk and compared, the next one is copied. A batch is published in
  // plan order only once every file of it up to that point has been flushed
  // and verified from the disk.
  PendingList filling;  // being copied
  std::uint64_t filling_bytes = 0;
  // Declared after the files: stopped (its running jobs finished) before
  // they go.
  Workers workers(worker_count());
  // Batches being checked (or checked and waiting to be published), oldest
  // first: the flush of one overlaps the read-back of the one before.
  // Declared after `workers`: every check is waited for before they stop.
  struct Checking {
    PendingList files;
    std::future<void> job;  // waited for before `files` go
  };
  std::deque<Checking> checking;
  auto checked = [](const Checking& c) {
    return !c.job.valid() || c.job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  // Waits for the copies of the batch being filled, sending "copy" events
  // meanwhile. At the first file (in plan order) whose copy failed, the
  // holders name it and its stage, it and every file after it are dropped
  // (their temporary files removed), and its failure is the result.
  auto finish_copies = [&]() -> base::Status {
    std::optional<std::size_t> failed;
    for (std::size_t k = 0; k < filling.size(); ++k) {
      Pending& p = *filling[k];
      if (p.copied.valid()) {
        while (p.copied.wait_until(progress.last + std::chrono::milliseconds(81)) != std::future_status::ready) {
          auto now = Clock::now();
          if (whole_ms(now - progress.last) > 80) {
            progress.last = now;
            count_bytes();
            progress.send("copy", &planned[p.index].source, handled);
          }
        }
        p.copied.get();
      }
      if (failed) continue;
      for (const auto& w : p.warnings) warning(report.warnings, w);
      if (p.failed_stage != nullptr) failed = k;
    }
    count_bytes();
    if (!failed) return {};
    const Pending& p = *filling[*failed];
    holders.current = planned[p.index].source;
    holders.stage = p.failed_stage;
    std::string text = p.failure;
    filling.resize(*failed);
    return std::unexpected(std::move(text));
  };

  // Joins the check of the oldest batch being checked and publishes its
  // files in order. On a failure the holders name the failing file and
  // every batch not yet published is dropped (its temporary files removed).
  auto publish_checked = [&]() -> base::Status {
    if (checking.empty()) return {};
    if (checking.front().job.valid()) checking.front().job.get();
    PendingList batch = std::move(checking.front().files);
    checking.pop_front();
    // Whatever follows a failed file is dropped with it: nothing may be
    // published out of order.
    auto fail = [&](std::string text) -> base::Status {
      checking.clear();
      filling.clear();
      filling_bytes = 0;
      return std::unexpected(std::move(text));
    };
    for (auto& pending : batch) {
      Pending& p = *pending;
      const Planned& file = planned[p.index];
      holders.current = file.source;
      holders.stage = "verify-temp-and-source";
      if (!p.verified) return fail(p.failure.empty() ? std::string(kSourceChangedOrHashMismatch) : p.failure);
      auto id_now = directory_id(destination);
      if (!id_now) return fail(id_now.error());
      if (*id_now != *dest_id) return fail(kDestinationChanged);

      holders.stage = "finalize-destination";
      holders.current = file.destination;
      ProgressContext ctx{.host = progress.host,
                          .thresholds = &progress.thresholds,
                          .files_handled = handled,
                          .bytes_done = progress.bytes_done,
                          .bytes_total = progress.bytes_total,
                          .last_event = &progress.last,
                          .source = file.source,
                          .before_claim = {}};
      if (in.base) {
        ctx.before_claim = [&in, &file, i = p.index]() -> base::Status {
          fs::path note = bookkeeping_path(*in.base, "claim-" + std::to_string(i) + ".json");
          if (exists_entry(note)) return {};
          return base::private_create(note, file.destination.native());
        };
      }
      auto published = publish_verified(std::move(p.temp), file.destination, report.warnings, ctx,
                                        CancelCondition{in.cancel_flag.get()});
      if (!published) return fail(published.error());
      detail::fault_point("published");

      report.files_copied += 1;
      report.items.push_back(Item{base::path_text(file.source), base::path_text(file.destination), p.sum, false});
      states.push_back(p.recorded);
      ++handled;
      progress.send("verified", &file.destination, handled);
    }
    return {};
  };
  // Hands the filled batch, all of it copied, to a checking thread (or
  // checks it here when no thread can be started).
  auto start_check = [&] {
    checking.push_back(Checking{std::move(filling), {}});
    filling.clear();
    filling_bytes = 0;
    PendingList& files = checking.back().files;
    try {
      checking.back().job = std::async(std::launch::async, [&files, &workers] { check_batch(files, workers); });
    } catch (...) {
      check_batch(files, workers);
    }
  };
  // Publishes everything copied so far.
  auto drain = [&]() -> base::Status {
    while (!checking.empty())
      if (auto r = publish_checked(); !r) return r;
    if (filling.empty()) return {};
    start_check();
    return publish_checked();
  };

  // One planned file: reused, or a temporary file made for it and its copy
  // handed to the workers; it joins the batch being filled.
  auto copy_one = [&](std::size_t i) -> base::Status {
    const Planned& file = planned[i];
    holders.current = file.source;
    holders.stage = "read-source";
    if (cancelled()) return std::unexpected(kCancelled);
    auto id_now = directory_id(destination);
    if (!id_now) return std::unexpected(id_now.error());
    if (*id_now != *dest_id) return std::unexpected(kDestinationChanged);

    const fs::path name = file.destination.filename();
    if (!file.destination.has_parent_path() || name.empty() || name == "." || name == "..")
      return std::unexpected(base::kInvalidPath);
    std::error_code ec;
    fs::path folder = fs::canonical(file.destination.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error(ec));
    if (!within(folder, destination)) return std::unexpected(kDestinationChanged);

    auto recorded = regular(file.source);
    if (!recorded) return std::unexpected(recorded.error());

    // Temporary files of runs that died in this folder go before the first
    // file is written here; a live run's are locked and stay.
    if (swept.insert(folder).second) base::remove_stale_temporaries(folder, kTransferTempPrefix);

    bool reuse = resume && exists_following(file.destination);
    if (reuse && recorded->st_size > 0 && own_empty_claim(in.base, i, file.destination)) {
      if (::unlink(file.destination.c_str()) != 0) return std::unexpected(base::last_os_error());
      reuse = false;
    }
    if (reuse) {
      // Items stay in plan order: the files copied before this one go first.
      if (auto c = finish_copies(); !c) return c;
      if (auto d = drain(); !d) return d;
      holders.current = file.source;
      holders.stage = "resume-verify";
      auto a = hash(file.source);
      if (!a) return std::unexpected(a.error());
      auto b = hash(file.destination);
      if (!b) return std::unexpected(b.error());
      if (*a != *b) return std::unexpected(kResumeDestinationMismatchNoOverwrite);
      auto again = regular(file.source);
      if (!again) return std::unexpected(again.error());
      if (!same(*again, *recorded)) return std::unexpected(kResumeDestinationMismatchNoOverwrite);
      // An earlier attempt may have died between publishing and carrying
      // over time and mode: the same step as for a fresh copy, then a flush.
      if (auto kept = preserve(file.destination, *recorded, report.warnings); !kept)
        return std::unexpected(kept.error());
      reused = saturating_add(reused, static_cast<std::uint64_t>(recorded->st_size));
      count_bytes();
      report.files_skipped += 1;
      report.reused_sources.push_back(base::path_text(file.source));
      report.items.push_back(Item{base::path_text(file.source), base::path_text(file.destination), *a, false});
      states.push_back(*recorded);
      ++handled;
      progress.send("resume-verified", &file.destination, handled);
      return {};
    }

    int src = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (src < 0) return std::unexpected(base::last_os_error());
    base::UniqueFd source_fd(src);
    {
      // The descriptor must be the very file examined a moment ago.
      struct ::stat opened {};
      if (::fstat(src, &opened) != 0) return std::unexpected(base::last_os_error());
      if (!S_ISREG(opened.st_mode) || !same(opened, *recorded))
        return std::unexpected(kSourceChangedOrHashMismatch);
    }
    if (!started && in.base && in.resumable && !(resume && plan_file && exists_entry(*plan_file))) {
      // Without a resume plan, this marker tells a later request with the
      // same id that something may have been written.
      fs::path marker = bookkeeping_path(*in.base, detail::kStartedMarker);
      if (!exists_entry(marker))
        if (auto w = base::private_create(marker, "{}"); !w) return std::unexpected(w.error());
    }
    started = true;
    holders.stage = "create-destination-temp";
    auto temp = base::TempFile::create(file.destination.parent_path(), kTransferTempPrefix);
    if (!temp) return std::unexpected(temp.error());

    auto pending = std::make_unique<Pending>(i, std::move(*temp), std::move(source_fd), *recorded);
    Pending& p = *pending;
    filling.push_back(std::move(pending));
    filling_bytes = saturating_add(filling_bytes, static_cast<std::uint64_t>(recorded->st_size));
    p.copied = workers.submit(
        [&p, &file, &cancel, &copied](DiskBuffer& buffer) { copy_file(p, file, buffer, cancel, copied); }, false);
    if (filling.size() >= kBatchFiles || filling_bytes >= kBatchBytes) {
      if (auto c = finish_copies(); !c) return c;
      start_check();
      // Batches whose check has ended are published now; the copying
      // waits for the oldest one only when too many are being checked.
      while (!checking.empty() && (checking.size() > kBatchesChecking || checked(checking.front())))
        if (auto r = publish_checked(); !r) return r;
    }
    return {};
  };

  // ---- each planned file ----
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (auto r = copy_one(i); !r) {
      // A failure ends the run, but the files copied before it are
      // published first, as they would have been one at a time; a copy
      // still running that failed comes first in plan order. A cancelled
      // run publishes nothing more.
      if (r.error() == kCancelled) return r;
      auto failed_at = holders.current;
      auto failed_stage = holders.stage;
      if (auto c = finish_copies(); !c) {
        if (c.error() == kCancelled) return c;
        r = c;
        failed_at = holders.current;
        failed_stage = holders.stage;
      }
      if (auto d = drain(); !d) return d;
      holders.current = failed_at;
      holders.stage = failed_stage;
      return r;
    }
  }
  if (auto c = finish_copies(); !c) {
    if (c.error() == kCancelled) return c;
    auto failed_at = holders.current;
    auto failed_stage = holders.stage;
    if (auto d = drain(); !d) return d;
    holders.current = failed_at;
    holders.stage = failed_stage;
    return c;
  }
  if (auto r = drain(); !r) return r;
  // ---- after the last file ----
  {
    std::set<fs::path> folders;
    for (const auto& p : planned) folders.insert(p.destination.parent_path());
    for (const auto& f : folders)
      if (auto r = sync_directory(f, report.warnings); !r) return std::unexpected(r.error());
  }
  auto journal_clock = Clock::now();
  report.phase_ms["copy_and_verify_files"] = whole_ms(journal_clock - copy_clock);

  holders.stage = "journal-before-source-removal";
  holders.current.reset();
  if (in.base) {
    fs::path verified = bookkeeping_path(*in.base, "verified.json");
    if (!exists_entry(verified))
      if (auto r = write_journal(*in.base, report, "verified"); !r) return std::unexpected(r.error());
  }
  if (!in.moving) return {};

  detail::MoveState move{planned, states, plan.source_folders, destination, *dest_id, handled};
  return detail::complete_move(in, report, holders, progress, move);
}

}  // namespace transfer
