// What the engine shares with move completion: the progress counters and the
// state the copy phase hands over.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#ifdef KAVRO_FAULT_HOOKS
void fault_point(const char* stage);
#else
inline void fault_point(const char*) {}
#endif

// The bookkeeping file that marks a run as having begun to write into its
// destination (runs without a resume plan).
inline constexpr const char* kStartedMarker = "started.json";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
bool exists_following(const std::filesystem::path& p);
bool exists_entry(const std::filesystem::path& p);

}  // namespace transfer::detail
