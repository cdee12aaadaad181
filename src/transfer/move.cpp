// Move completion: the whole batch is verified again before any source is
// removed; each source is checked once more right before its removal; then
// the source folders the move emptied are removed, deepest first.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "transfer/codes.hpp"
#include "transfer/engine_internal.hpp"

namespace transfer::detail {

namespace {

std::size_t depth(const std::filesystem::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

}  // namespace

base::Status complete_move(const RunInput& in, Report& report, RunHolders& holders, Counters& progress,
                           const MoveState& move) {
  using Clock = std::chrono::steady_clock;
  const auto cancelled = [&] { return cancel_requested(in.cancel_flag); };
  const std::string kCancelled = kTransferCancelled;
  const auto& planned = move.planned;
  // The copy phase leaves one item and one recorded state per planned file;
  // both loops cover only what all three lists hold.
  const std::size_t count = std::min({planned.size(), report.items.size(), move.states.size()});

  // Every source and its copy are read again and compared before the first
  // source goes: a move that finds any of them changed removes nothing, so it
  // never ends with part of the photos moved and part left behind because of
  // a copy it could not vouch for.
  auto batch_clock = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& source = planned[i].source;
    progress.send("verify-move", &source, i);
    holders.stage = "verify-complete-move-batch";
    holders.current = source;
    if (cancelled()) return std::unexpected(kCancelled);
    if (auto same = same_destination(move.destination, move.destination_id, kSourceChangedOrHashMismatch); !same)
      return same;
    auto a = hash(source);
    if (!a) return std::unexpected(a.error());
    if (*a != report.items[i].sha256) return std::unexpected(kSourceChangedOrHashMismatch);
    auto b = hash(planned[i].destination);
    if (!b) return std::unexpected(b.error());
    if (*b != report.items[i].sha256) return std::unexpected(kSourceChangedOrHashMismatch);
  }
  auto removal_clock = Clock::now();
  report.phase_ms["verify_move_batch"] = whole_ms(removal_clock - batch_clock);

  if (count < planned.size()) {
    // A planned file without an item was never verified: keep every source.
    holders.stage = "verify-complete-move-batch";
    holders.current = planned[count].source;
    return std::unexpected(kTransferChangedSourcesRetained);
  }

  // A source goes only where its copy is proved to be another file: the
  // copy's folder must not be the source's own folder seen through a second
  // mount (same files, other device and inode numbers), where removing the
  // "source" removes the copy too.
  {
    std::map<std::pair<std::string, std::string>, bool> proved;
    for (std::size_t i = 0; i < count; ++i) {
      const auto from = planned[i].source.parent_path();
      const auto to = planned[i].destination.parent_path();
      auto [it, fresh] = proved.try_emplace({from.native(), to.native()}, false);
      if (!fresh) continue;
      holders.stage = "verify-complete-move-batch";
      holders.current = planned[i].source;
      auto same = same_folder(from, to, true);
      if (!same) return std::unexpected(std::string(kMoveSecondCopyUnproven) + " (" + same.error() + ")");
      if (*same) return std::unexpected(kDestinationIsSourceFolder);
      it->second = true;
    }
  }

  // The user's classifications reach the new paths before any source is
  // removed: a move that dies during removal strands none of them.
  if (in.before_removal)
    if (auto carried = in.before_removal(report); !carried) return std::unexpected(carried.error());
  fault_point("sources-carried");

  for (std::size_t i = 0; i < count; ++i) {
    const auto& source = planned[i].source;
    holders.stage = "remove-verified-source";
    holders.current = source;
    if (cancelled()) return std::unexpected(kCancelled);
    if (auto same = same_destination(move.destination, move.destination_id, kTransferChangedSourcesRetained); !same)
      return same;
    auto now = regular(source);
    if (!now) return std::unexpected(now.error());
    if (!same(*now, move.states[i])) return std::unexpected(kTransferChangedSourcesRetained);
    auto b = hash(planned[i].destination);
    if (!b) return std::unexpected(b.error());
    if (*b != report.items[i].sha256) return std::unexpected(kTransferChangedSourcesRetained);
    auto a = hash(source);
    if (!a) return std::unexpected(a.error());
    if (*a != report.items[i].sha256) return std::unexpected(kTransferChangedSourcesRetained);
    if (cancelled()) return std::unexpected(kCancelled);
    const auto unlink_source = [&]() -> base::Status {
      if (::unlink(source.c_str()) != 0) return std::unexpected(base::last_os_error());
      return {};
    };
    if (auto r = in.leave_source ? in.leave_source(report.items[i], unlink_source) : unlink_source(); !r) return r;
    report.items[i].moved = true;
    report.files_moved += 1;
    fault_point("removing-sources");
    progress.send("move", &source, i + 1);
  }
  report.phase_ms["remove_verified_sources"] = whole_ms(Clock::now() - removal_clock);

  std::vector<std::filesystem::path> folders = move.source_folders;
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& folder : folders)
    if (::rmdir(folder.c_str()) != 0) return std::unexpected(base::last_os_error());
  return {};
}

}  // namespace transfer::detail
