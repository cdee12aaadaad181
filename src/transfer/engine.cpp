// The engine run: preparation (destination, plan or stored resume plan, free
// space), then the copy, check and publish pipeline over every planned file
// (pipeline.cpp), then the folder flush, the "verified" journal and, for a
// move, move completion (move.cpp).
#include "transfer/engine.hpp"

#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "base/codes.hpp"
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

void send_phase(host::Host* host, const char* phase, std::uint64_t done, std::uint64_t total) {
  if (!host) return;
  Progress p;
  p.phase = phase;
  p.files_done = done;
  p.files_total = total;
  host->emit("transfer-progress", base::dump(to_json(p)));
}

base::Status same_destination(const fs::path& destination, const DirectoryId& id, const char* changed) {
  auto now = directory_id(destination);
  if (!now) return std::unexpected(now.error());
  if (*now != id) return std::unexpected(changed);
  return {};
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
namespace {
std::mutex marker_lock;
std::function<void()> fault_marker;
}  // namespace

void set_fault_marker(std::function<void()> marker) {
  std::lock_guard hold(marker_lock);
  fault_marker = std::move(marker);
}

void fault_point(const char* stage) {
  if (const char* mark_at = std::getenv("KAVRO_TEST_MARK_AT"); mark_at && std::string_view(mark_at) == stage) {
    std::lock_guard hold(marker_lock);
    if (fault_marker) fault_marker();
  }
  static const char* wanted = std::getenv("KAVRO_TEST_KILL_AT");
  if (wanted == nullptr || std::string_view(wanted) != stage) return;
  // Files are copied on several threads at once.
  static std::atomic<long> remaining = [] {
    const char* n = std::getenv("KAVRO_TEST_KILL_AFTER");
    return n ? std::atol(n) : 1L;
  }();
  if (remaining.fetch_sub(1) <= 1) ::kill(::getpid(), SIGKILL);
}

void fault_hold(const char* stage, const CancelFlag& flag) {
  static const char* wanted = std::getenv("KAVRO_TEST_HOLD_AT");
  if (wanted == nullptr || std::string_view(wanted) != stage || !flag) return;
  for (int k = 0; k < 6000 && !flag->load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void fault_rewrite(const char* stage, const fs::path& file) {
  static const char* wanted = std::getenv("KAVRO_TEST_REWRITE_AT");
  static std::atomic<bool> done{false};
  if (wanted == nullptr || std::string_view(wanted) != stage || done.exchange(true)) return;
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct ::stat st {};
  char first = 0;
  if (!fd || ::fstat(fd.get(), &st) != 0 || ::pread(fd.get(), &first, 1, 0) != 1) return;
  first = static_cast<char>(~first);
  if (::pwrite(fd.get(), &first, 1, 0) != 1) return;
  const struct ::timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd.get(), times);
}
#endif

}  // namespace detail

namespace {

using detail::exists_entry;
using detail::exists_following;
using detail::saturating_add;

// Room kept free beyond what the copies need.
constexpr std::uint64_t kHeadroom = 4ull << 20;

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

// The planned files of a run: its stored resume plan when there is one, else
// planned afresh (and stored when the copy is resumable, before anything is
// written).
std::expected<Plan, std::string> plan_files(const RunInput& in, const fs::path& destination, const DirectoryId& id,
                                            bool resume, const std::optional<fs::path>& plan_file,
                                            RunHolders& holders) {
  if (resume && plan_file && exists_entry(*plan_file)) {
    auto stored = resume_plan(*plan_file, in, destination, id, holders);
    if (!stored) return std::unexpected(stored.error());
    Plan plan;
    plan.planned = std::move(*stored);
    return plan;
  }
  std::vector<fs::path> sources(in.sources.begin(), in.sources.end());
  // Reading what is already there can take long (a card copied twice):
  // told at most every 80 ms, "check-present" with the files looked at.
  auto last = Clock::now();
  PlanProgress told = [&](std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    if (whole_ms(now - last) <= 80) return;
    last = now;
    detail::send_phase(in.host, "check-present", done, total);
  };
  fs::path failed_at;
  auto plan = transfer::plan(sources, destination, in.include_jpeg, [&] { return cancel_requested(in.cancel_flag); },
                             told, &failed_at);
  if (!plan) {
    if (!failed_at.empty()) holders.current = failed_at;  // the file it is about, not the destination
    return std::unexpected(plan.error());
  }
  if (resume && plan_file && !exists_entry(*plan_file)) {
    RecoveryPlan stored;
    stored.sources = in.sources;
    stored.destination = base::path_text(destination);
    stored.include_jpeg = in.include_jpeg;
    stored.destination_id = id;
    for (const auto& p : plan->planned) {
      auto snap = source_snapshot(p.source);
      if (!snap) return std::unexpected(snap.error());
      stored.snapshots.push_back(*snap);
    }
    stored.plan = plan->planned;
    auto text = write_recovery_plan(stored);
    if (!text) return std::unexpected(text.error());
    detail::fault_point("before-plan");
    if (auto w = base::private_create(*plan_file, *text); !w) return std::unexpected(w.error());
  }
  return plan;
}

// The bytes of all planned files, once the destination's volume has room for
// what is still to be copied (not the files found present and, for a resumed
// copy, not those at their destination already), the largest file once more
// and the headroom.
std::expected<std::uint64_t, std::string> check_free_space(const std::vector<Planned>& planned,
                                                           const fs::path& destination, bool resume,
                                                           std::optional<DiskSpace>& shortfall) {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> largest;
  for (const auto& p : planned) {
    auto st = regular(p.source);
    if (!st) return std::unexpected(st.error());
    const auto size = static_cast<std::uint64_t>(st->st_size);
    total = saturating_add(total, size);
    largest = std::max(largest.value_or(0), size);
  }
  // What is already at its destination (a resumed copy's files, files
  // found present) needs no room.
  std::uint64_t needed = 0;
  for (const auto& p : planned) {
    if (p.present || (resume && exists_following(p.destination))) continue;
    auto st = regular(p.source);
    if (!st) return std::unexpected(st.error());
    needed = saturating_add(needed, static_cast<std::uint64_t>(st->st_size));
  }
  std::uint64_t need = saturating_add(saturating_add(needed, largest.value_or(0)), kHeadroom);
  auto free = available(destination);
  if (!free) return std::unexpected(free.error());
  // The amounts go beside the code, so the refusal can say how much is missing.
  if (*free < need) {
    shortfall = DiskSpace{need, *free};
    return std::unexpected(kInsufficientDiskSpace);
  }
  return total;
}

}  // namespace

base::Status run_impl(const RunInput& in, Report& report, RunHolders& holders) {
  // ---- preparation ----
  if (cancel_requested(in.cancel_flag)) return std::unexpected(kTransferCancelled);
  if (base::has_nul(in.destination.native())) return std::unexpected(base::kNulPathText);
  std::error_code ec;
  const fs::path destination = fs::canonical(in.destination, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  auto dest_id = directory_id(destination);
  if (!dest_id) return std::unexpected(dest_id.error());

  detail::Counters progress;
  progress.host = in.host;
  detail::send_phase(in.host, "prepare", 0, in.sources.size());

  // Never into the photos' own folder (a move would take each photo for its
  // own copy, or rename all of them), checked before planning creates any
  // folder.
  bool check_own_folder = true;
#ifdef KAVRO_FAULT_HOOKS
  // Test builds: leaves the proof to move completion alone.
  check_own_folder = std::getenv("KAVRO_TEST_SKIP_OWN_FOLDER_CHECK") == nullptr;
#endif
  if (check_own_folder)
    if (auto own = not_into_own_folder(in.sources, destination, in.moving); !own) return own;

  const bool resume = in.resumable && !in.moving && all_plain_files(in.sources);
  std::optional<fs::path> plan_file;
  if (in.base) plan_file = bookkeeping_path(*in.base, "plan.json");
  auto plan = plan_files(in, destination, *dest_id, resume, plan_file, holders);
  if (!plan) return std::unexpected(plan.error());
  auto& planned = plan->planned;

  {
    std::vector<fs::path> sources;
    sources.reserve(planned.size());
    for (const auto& p : planned) sources.push_back(p.source);
    progress.thresholds = group_thresholds(sources);
  }

  const auto copy_clock = Clock::now();
  report.phase_ms["prepare"] = whole_ms(copy_clock - in.start);

  if (in.promised) {
    // The promised names are new files: nothing there was looked at.
    for (auto& p : planned) p.present = false;
    std::size_t folder_sources = plan->folder_pairs.size();
    if (auto r = in.promised(planned, folder_sources, destination); !r) return std::unexpected(r.error());
  }

  report.folders.clear();
  for (const auto& [from, to] : plan->folder_pairs)
    report.folders.emplace_back(base::path_text(from), base::path_text(to));

  // The temporary files that runs which died left in these folders (no
  // live process holds them) go before the room is measured: a resume on a
  // nearly full volume must not be refused for its own leftovers.
  {
    std::set<fs::path> folders;
    for (const auto& p : planned) folders.insert(p.destination.parent_path());
    for (const auto& f : folders) base::remove_stale_temporaries(f, kTransferTempPrefix);
  }
  auto total = check_free_space(planned, destination, resume, report.disk_space);
  if (!total) return std::unexpected(total.error());
  progress.bytes_total = *total;

  // ---- each planned file: copied, checked, published ----
  auto published = detail::copy_check_publish(in, report, holders, progress,
                                               detail::Prepared{planned, destination, *dest_id, resume, plan_file});
  if (!published) return std::unexpected(published.error());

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

  // A move removes sources only now: every copy is published and its folder
  // flushed, and the "verified" journal is written, so a move that dies
  // before this point has removed nothing. Move completion then verifies the
  // whole batch once more before the first source goes.
  detail::MoveState move{planned, published->states, plan->source_folders, destination, *dest_id,
                         published->handled};
  return detail::complete_move(in, report, holders, progress, move);
}

}  // namespace transfer
