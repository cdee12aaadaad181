// What the parts of an engine run share: preparation (engine.cpp) hands the
// planned files to the copy, check and publish pipeline (pipeline.cpp), which
// hands what it published to move completion (move.cpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "transfer/engine.hpp"

namespace transfer::detail {

// The counters behind every "transfer-progress" event of a run.
struct Counters {
  host::Host* host = nullptr;
  std::vector<std::uint64_t> thresholds;  // 1-based last position of each photo group, ascending
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::chrono::steady_clock::time_point last{};
  // Sends `phase` with `handled` files counted (groups finished by binary search).
  void send(const char* phase, const std::filesystem::path* current, std::uint64_t handled) const;
};

// Sends a "transfer-progress" event with file counts only (nothing without a
// host).
void send_phase(host::Host* host, const char* phase, std::uint64_t done, std::uint64_t total);

// What preparation settled for the pipeline.
struct Prepared {
  const std::vector<Planned>& planned;
  const std::filesystem::path& destination;  // canonical
  DirectoryId destination_id;
  // A resumable copy: a planned file already at its destination is verified
  // and kept instead of copied again.
  bool resume = false;
  std::optional<std::filesystem::path> plan_file;  // where a resume plan is stored
};

// What the pipeline leaves for move completion: the recorded state of every
// source, in plan order, and the number of files handled.
struct Published {
  std::vector<struct ::stat> states;
  std::uint64_t handled = 0;
};

// Copies, checks and publishes every planned file in plan order
// (pipeline.cpp). Fills the report's items, counts and warnings as files are
// published; on a failure the holders name the file and the stage.
std::expected<Published, std::string> copy_check_publish(const RunInput& in, Report& report, RunHolders& holders,
                                                         Counters& progress, const Prepared& run);

struct MoveState {
  const std::vector<Planned>& planned;
  const std::vector<struct ::stat>& states;
  const std::vector<std::filesystem::path>& source_folders;
  const std::filesystem::path& destination;
  DirectoryId destination_id;
  std::uint64_t handled;
};

base::Status complete_move(const RunInput& in, Report& report, RunHolders& holders, Counters& progress,
                           const MoveState& move);

// Test builds only: a run told through the environment to die at `stage`
// (KAVRO_TEST_KILL_AT, on its KAVRO_TEST_KILL_AFTER-th pass, default 1) kills
// its process there. Release builds have no such hook.
// Test builds only as well: a run told to (KAVRO_TEST_REWRITE_AT) rewrites
// the file at `stage`, once, in place and with its size and modification
// time put back, as some metadata tools do.
// Test builds only as well: a run told to (KAVRO_TEST_MARK_AT) calls the
// marker set here each time it passes `stage`, as a user rating photos while
// the run goes on would.
// Test builds only as well: a run told to (KAVRO_TEST_HOLD_AT) waits at
// `stage` until its own cancel flag is set (a minute at most), so a test can
// cancel it at that very point.
#ifdef KAVRO_FAULT_HOOKS
void set_fault_marker(std::function<void()> marker);
void fault_point(const char* stage);
void fault_rewrite(const char* stage, const std::filesystem::path& file);
void fault_hold(const char* stage, const CancelFlag& flag);
#else
inline void fault_point(const char*) {}
inline void fault_rewrite(const char*, const std::filesystem::path&) {}
inline void fault_hold(const char*, const CancelFlag&) {}
#endif

// The bookkeeping file that marks a run as having begun to write into its
// destination (runs without a resume plan).
inline constexpr const char* kStartedMarker = "started.json";

// Success while the destination folder is still the one the run began
// with (same device and inode), else `changed` or the status read's error.
base::Status same_destination(const std::filesystem::path& destination, const DirectoryId& id, const char* changed);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
bool exists_following(const std::filesystem::path& p);
bool exists_entry(const std::filesystem::path& p);

}  // namespace transfer::detail
