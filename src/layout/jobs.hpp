// Layout jobs: the reviews kept between `layout_review` and `layout_execute`
// (and the later hand-off), and the bodies of those commands.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host/app_state.hpp"
#include "base/sync.hpp"
#include "layout/export.hpp"
#include "handoff/workflow.hpp"

namespace layout_commands {

namespace fs = std::filesystem;

struct Job {
  workflow::Plan plan;
  layout_export::Review review;
  std::optional<layout_export::Report> report;
  std::optional<workflow::Plan> handoff;
  bool running = false;
};

// Review id -> job, behind one lock; never persisted.
struct JobTable {
  base::PoisonMutex lock;
  std::map<std::string, Job> jobs;
};
extern JobTable JOBS;
inline constexpr std::size_t kMaxJobs = 20;

// The copy of a prepared hand-off plan for a layout review: the hand-off job
// table answers it ("WORKFLOW_PLAN_NOT_FOUND", "WORKFLOW_BUSY",
// "LAYOUT_PAGORA_ONLY"). The hand-off job table's own lookup is installed
// from the start; tests may replace it.
using PlanLookup = std::function<std::expected<workflow::Plan, std::string>(const std::string& id)>;
void set_plan_lookup(PlanLookup lookup);

// tessary lies beside the native preview tool.
fs::path raw_tool(const fs::path& preview_tool);

// Stores a reviewed job, evicting every idle job when the table is full
// ("LAYOUT_BUSY" when all are running).
base::Status store_job(Job job);

// Command bodies.
std::expected<layout_export::Review, std::string> layout_review(const app::AppState& state, const std::string& id,
                                                                const layout_export::Options& options);
std::expected<layout_export::Report, std::string> layout_execute(const app::AppState& state, const std::string& id,
                                                                 bool allow_low,
                                                                 const layout_export::ProgressSink& progress);
// Turns a complete export into a new Pagora hand-off plan of its references
// (working copies for raw photos, own paths for the others), stored in the
// hand-off job table and kept in the layout job: asking again gives the same
// plan. Holds the layout job table throughout; the hand-off job table is
// only ever taken inside it, never the other way round.
std::expected<workflow::Plan, std::string> layout_handoff(const app::AppState& state, const std::string& id);

}  // namespace layout_commands
