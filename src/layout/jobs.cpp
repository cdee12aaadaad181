#include "layout/jobs.hpp"

#include "handoff/codes.hpp"
#include "handoff/jobs.hpp"
#include "layout/codes.hpp"

#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace layout_commands {

JobTable JOBS;

namespace {

std::mutex lookup_lock;
// The hand-off job table answers by default; tests may install another.
PlanLookup lookup = workflow_commands::plan_for_layout;

std::expected<workflow::Plan, std::string> plan_for_layout(const std::string& id) {
  PlanLookup find;
  {
    std::lock_guard g(lookup_lock);
    find = lookup;
  }
  if (!find) return std::unexpected(std::string(workflow_commands::kWorkflowPlanNotFound));
  auto plan = find(id);
  if (plan && plan->target != workflow::Target::Pagora) return std::unexpected(std::string(workflow_commands::kLayoutPagoraOnly));
  return plan;
}

}  // namespace

void set_plan_lookup(PlanLookup l) {
  std::lock_guard g(lookup_lock);
  lookup = std::move(l);
}

fs::path raw_tool(const fs::path& preview_tool) { return preview_tool.parent_path() / "tessary"; }

base::Status store_job(Job job) {
  auto guard = JOBS.lock.lock();
  if (!guard) return std::unexpected(guard.error());
  if (JOBS.jobs.size() >= kMaxJobs) {
    std::erase_if(JOBS.jobs, [](const auto& entry) { return !entry.second.running; });
    if (JOBS.jobs.size() >= kMaxJobs) return std::unexpected(std::string(layout_export::kLayoutBusy));
  }
  const std::string id = job.review.id;
  JOBS.jobs.insert_or_assign(id, std::move(job));
  return {};
}

std::expected<layout_export::Review, std::string> layout_review(const app::AppState& state, const std::string& id,
                                                                const layout_export::Options& options) {
  auto plan = plan_for_layout(id);
  if (!plan) return std::unexpected(plan.error());
  auto review = layout_export::review(*plan, options, raw_tool(state.preview_tool));
  if (!review) return std::unexpected(review.error());
  if (auto ok = store_job(Job{std::move(*plan), *review, std::nullopt, std::nullopt, false}); !ok)
    return std::unexpected(ok.error());
  return review;
}

std::expected<layout_export::Report, std::string> layout_execute(const app::AppState& state, const std::string& id,
                                                                 bool allow_low,
                                                                 const layout_export::ProgressSink& progress) {
  workflow::Plan plan;
  layout_export::Review review;
  {
    auto guard = JOBS.lock.lock();
    if (!guard) return std::unexpected(guard.error());
    auto it = JOBS.jobs.find(id);
    if (it == JOBS.jobs.end()) return std::unexpected(std::string(kLayoutReviewNotFound));
    if (it->second.running) return std::unexpected(std::string(layout_export::kLayoutBusy));
    if (it->second.report) return *it->second.report;
    it->second.running = true;
    plan = it->second.plan;
    review = it->second.review;
  }
  std::optional<layout_export::Report> stored;
  // The running flag is cleared on every way out, an exception included, so
  // the job can be exported again or evicted.
  struct Finish {
    const std::string& id;
    std::optional<layout_export::Report>& report;
    ~Finish() {
      auto guard = JOBS.lock.lock_anyway();
      auto it = JOBS.jobs.find(id);
      if (it == JOBS.jobs.end()) return;
      it->second.running = false;
      if (report) it->second.report = report;
    }
  } finish{id, stored};
  auto report = layout_export::execute(plan, review, raw_tool(state.preview_tool), true, allow_low, progress);
  if (report) stored = *report;
  return report;
}

std::expected<workflow::Plan, std::string> layout_handoff(const app::AppState& state, const std::string& id) {
  using Fail = std::unexpected<std::string>;
  auto guard = JOBS.lock.lock();
  if (!guard) return Fail(guard.error());
  auto it = JOBS.jobs.find(id);
  if (it == JOBS.jobs.end()) return Fail(kLayoutReviewNotFound);
  Job& job = it->second;
  if (job.running) return Fail(layout_export::kLayoutBusy);
  if (job.handoff) return *job.handoff;
  if (!job.report) return Fail(kLayoutExportRequired);
  const layout_export::Report& report = *job.report;
  const workflow::Plan& reviewed = job.plan;
  if (report.cancelled || !report.errors.empty() || report.references.size() != reviewed.count ||
      reviewed.photos.size() != reviewed.count)
    return Fail(kLayoutIncompleteNoHandoff);
  if (auto ok = workflow::validate_snapshot(reviewed); !ok) return Fail(ok.error());
  {
    std::set<std::string_view> seen;
    for (const auto& r : report.references)
      if (!seen.insert(r).second) return Fail(kLayoutDuplicateReferencesRequiresReview);
  }
  auto apps = workflow_commands::applications();
  if (!apps) return Fail(apps.error());
  auto plan = workflow::prepare(state.catalog, report.references, "selected", workflow::Target::Pagora, *apps);
  if (!plan) return Fail(plan.error());
  // The photos pair up with the reviewed ones by position. Preparation
  // plans a file once, so references that differ as text but name the same
  // file (through a linked folder) would shift every later classification.
  if (plan->photos.size() != reviewed.photos.size()) return Fail(kLayoutDuplicateReferencesRequiresReview);
  for (std::size_t i = 0; i < plan->photos.size(); ++i) {
    workflow::Photo& photo = plan->photos[i];
    const workflow::Photo& from = reviewed.photos[i];
    photo.rating = from.rating;
    photo.label = from.label;
    photo.pick = from.pick;
    photo.catalogPath = from.catalogPath;
    for (const auto& copy : report.copies)
      if (copy.jpeg == photo.path) {
        photo.sourceRaw = workflow::SourceRaw{copy.source, copy.sourceSha256, copy.recipe};
        break;
      }
  }
  auto stored = workflow_commands::store_plan(*plan);
  if (!stored) return Fail(stored.error());
  job.handoff = *stored;
  return stored;
}

}  // namespace layout_commands
