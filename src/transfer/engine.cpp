// The copy, verify and publish engine: preparation (destination, plan or
// stored resume plan, free space), then every planned file through a
// temporary file in its destination folder, verified and published without
// replacing anything, then the folder flush and the "verified" journal.
#include "transfer/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/codes.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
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
  static long remaining = [] {
    const char* n = std::getenv("KAVRO_TEST_KILL_AFTER");
    return n ? std::atol(n) : 1L;
  }();
  if (--remaining <= 0) ::kill(::getpid(), SIGKILL);
}
#endif

}  // namespace detail

namespace {

using detail::exists_entry;
using detail::exists_following;
using detail::saturating_add;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint64_t kHeadroom = 4ull << 20;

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
    if (!unsupported_errno(e)) return std::unexpected(os_text(e));
    warning(warnings, kTimestampPreservationUnsupported);
  }
  if (::fchmod(fd, source.st_mode & 07777) != 0) {
    int e = errno;
    if (!unsupported_errno(e)) return std::unexpected(os_text(e));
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

// SHA-256 of what the volume holds for a flushed file: its cached pages are
// dropped first, so the read comes from the disk's data, not from the copy
// just written into memory.
std::expected<std::string, std::string> hash_from_disk(int fd, std::vector<char>& buffer) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  base::Sha256 digest;
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error());
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return digest.hex();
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
      if (auto w = private_create(*plan_file, *text); !w) return std::unexpected(w.error());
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
  std::vector<char> buffer(kChunk);
  std::set<fs::path> swept;
  bool started = false;

  // ---- each planned file ----
  for (std::size_t i = 0; i < planned.size(); ++i) {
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
    fs::path folder = fs::canonical(file.destination.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error(ec));
    if (!within(folder, destination)) return std::unexpected(kDestinationChanged);

    auto recorded = regular(file.source);
    if (!recorded) return std::unexpected(recorded.error());

    // Temporary files of runs that died in this folder go before the first
    // file is written here; a live run's are locked and stay.
    if (swept.insert(folder).second) remove_stale_temporaries(folder, kTransferTempPrefix);

    bool reuse = resume && exists_following(file.destination);
    if (reuse && recorded->st_size > 0 && own_empty_claim(in.base, i, file.destination)) {
      if (::unlink(file.destination.c_str()) != 0) return std::unexpected(base::last_os_error());
      reuse = false;
    }
    if (reuse) {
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
      progress.bytes_done = saturating_add(progress.bytes_done, static_cast<std::uint64_t>(recorded->st_size));
      report.files_skipped += 1;
      report.reused_sources.push_back(base::path_text(file.source));
      report.items.push_back(Item{base::path_text(file.source), base::path_text(file.destination), *a, false});
      states.push_back(*recorded);
      ++handled;
      progress.send("resume-verified", &file.destination, handled);
      continue;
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
        if (auto w = private_create(marker, "{}"); !w) return std::unexpected(w.error());
    }
    started = true;
    holders.stage = "create-destination-temp";
    auto temp = TempFile::create(file.destination.parent_path(), kTransferTempPrefix);
    if (!temp) return std::unexpected(temp.error());

    base::Sha256 digest;
    for (;;) {
      if (cancelled()) return std::unexpected(kCancelled);
      holders.stage = "read-source";
      ssize_t n = ::read(source_fd.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(base::last_os_error());
      if (n == 0) break;
      holders.stage = "write-destination-temp";
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(temp->fd(), buffer.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          // The destination file's name, not the private working file's path.
          return std::unexpected(base::last_os_error() + " writing " + base::quote(base::path_text(name)));
        }
        off += w;
      }
      digest.update(buffer.data(), static_cast<std::size_t>(n));
      progress.bytes_done = saturating_add(progress.bytes_done, static_cast<std::uint64_t>(n));
      auto now = Clock::now();
      if (whole_ms(now - progress.last) > 80) {
        progress.last = now;
        progress.send("copy", &file.source, handled);
      }
    }

    detail::fault_point("temp-written");
    holders.stage = "verify-temp-and-source";
    std::string sum = digest.hex();
    auto again = regular(file.source);
    if (!again) return std::unexpected(again.error());
    if (!same(*again, *recorded)) return std::unexpected(kSourceChangedOrHashMismatch);
    // Time and mode go onto the file before its one flush, so the published
    // name never shows a file without them.
    detail::fault_point("before-time-and-mode");
    if (auto kept = apply_time_and_mode(temp->fd(), *recorded, report.warnings); !kept)
      return std::unexpected(kept.error());
    if (::fsync(temp->fd()) != 0) return std::unexpected(base::last_os_error());
    auto temp_sum = hash_from_disk(temp->fd(), buffer);
    if (!temp_sum) return std::unexpected(temp_sum.error());
    if (*temp_sum != sum) return std::unexpected(kSourceChangedOrHashMismatch);
    id_now = directory_id(destination);
    if (!id_now) return std::unexpected(id_now.error());
    if (*id_now != *dest_id) return std::unexpected(kDestinationChanged);

    holders.stage = "finalize-destination";
    holders.current = file.destination;
    {
      ProgressContext ctx{.host = progress.host,
                          .thresholds = &progress.thresholds,
                          .files_handled = handled,
                          .bytes_done = progress.bytes_done,
                          .bytes_total = progress.bytes_total,
                          .last_event = &progress.last,
                          .source = file.source,
                          .before_claim = {}};
      if (in.base) {
        ctx.before_claim = [&, i]() -> base::Status {
          fs::path note = bookkeeping_path(*in.base, "claim-" + std::to_string(i) + ".json");
          if (exists_entry(note)) return {};
          return private_create(note, file.destination.native());
        };
      }
      auto published = publish_verified(std::move(*temp), file.destination, report.warnings, ctx,
                                        CancelCondition{in.cancel_flag.get()});
      if (!published) return std::unexpected(published.error());
    }
    detail::fault_point("published");

    report.files_copied += 1;
    report.items.push_back(Item{base::path_text(file.source), base::path_text(file.destination), sum, false});
    states.push_back(*recorded);
    ++handled;
    progress.send("verified", &file.destination, handled);
  }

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
