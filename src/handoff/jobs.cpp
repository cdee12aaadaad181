// Hand-off job table and command bodies.
#include "handoff/jobs.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/codes.hpp"
#include "base/json.hpp"
#include "handoff/codes.hpp"
#include "handoff/native.hpp"
#include "handoff/write.hpp"
#include "sync/xmp.hpp"

namespace workflow_commands {

using workflow::Plan;
using workflow::Receipt;
using workflow::Target;

// Runs photo hand-offs from one process-wide table in which a plan's id leads to its job.
// Preparing discovers the installed applications, builds a plan and stores it. Executing claims
// that job, works on a copy of the plan with the table unlocked, and stores the receipt at the
// end. The running flag, set and cleared under the table's mutex, keeps two executions of one job
// apart. Once a receipt is stored, executing the same id returns it instead of doing the work
// again.
Table JOBS;

namespace {

using Error = std::string;

constexpr std::size_t kFinderFolders = 20;

// Compares by text and appends at the end, so a code the plan's own warnings already carry is not
// listed twice.
void add_once(std::vector<std::string>& list, const char* code) {
  for (const auto& w : list)
    if (w == code) return;
  list.emplace_back(code);
}

}  // namespace

std::expected<Plan, std::string> store_plan(const Plan& plan, bool embedded_allowed) {
  auto guard = JOBS.mutex.lock();
  if (!guard) return std::unexpected(Error(kWorkflowBusy));
  auto& jobs = JOBS.jobs;
  // Finished jobs go along with the unstarted ones, so their receipts are lost and their ids are
  // no longer found. With 50 jobs of which 2 run, 48 are dropped and the new one becomes the
  // third. With all 50 running nothing can go, and the check below reports busy.
  if (jobs.size() >= kMaxJobs) std::erase_if(jobs, [](const auto& e) { return !e.second.running; });
  if (jobs.size() >= kMaxJobs) return std::unexpected(Error(kWorkflowBusy));
  jobs.insert_or_assign(plan.id, Job{plan, std::nullopt, false, embedded_allowed});
  return plan;
}

std::expected<Plan, std::string> plan_for_layout(const std::string& id) {
  auto guard = JOBS.mutex.lock();
  if (!guard) return std::unexpected(Error(kWorkflowBusy));
  auto found = JOBS.jobs.find(id);
  if (found == JOBS.jobs.end()) return std::unexpected(Error(kWorkflowPlanNotFound));
  // A job with a receipt is no longer running, so its plan can still be read here.
  if (found->second.running) return std::unexpected(Error(kWorkflowBusy));
  if (found->second.plan.target != Target::Pagora) return std::unexpected(Error(kLayoutPagoraOnly));
  return found->second.plan;
}

std::expected<std::variant<Claimed, Receipt>, std::string> claim(const std::string& id) {
  auto guard = JOBS.mutex.lock();
  if (!guard) return std::unexpected(Error(kWorkflowBusy));
  auto found = JOBS.jobs.find(id);
  if (found == JOBS.jobs.end()) return std::unexpected(Error(kWorkflowPlanNotFound));
  Job& job = found->second;
  // The receipt is looked at before the running flag and the blockers, so a repeated request gets
  // the first result. That holds for a failed receipt too: another attempt needs a newly stored
  // plan.
  if (job.receipt) return std::variant<Claimed, Receipt>(*job.receipt);
  if (job.running) return std::unexpected(Error(kWorkflowBusy));
  if (!job.plan.blockers.empty()) return std::unexpected(Error(kWorkflowBlockedReviewPlan));
  // Set under the same lock as the check above; otherwise two callers could both find the job idle
  // and both execute it.
  job.running = true;
  // Hands out copies, so the execution can read its plan without the lock, whatever happens to the
  // table meanwhile.
  return std::variant<Claimed, Receipt>(Claimed{job.plan, job.embedded_allowed});
}

void finish(const Receipt& receipt) {
  auto guard = JOBS.mutex.lock();
  if (!guard) return;
  auto found = JOBS.jobs.find(receipt.id);
  if (found == JOBS.jobs.end()) return;
  // Both fields change under one lock, so a claim finds the job either running or with its
  // receipt, not idle in between.
  found->second.running = false;
  found->second.receipt = receipt;
}

std::expected<std::vector<workflow::Application>, std::string> applications() {
  // The text is allocated with strdup on the native side, so it goes back through that side's own
  // free function on every return.
  std::unique_ptr<char, void (*)(char*)> text(kavro_workflow_inventory(), kavro_workflow_free);
  if (!text) return std::unexpected(Error(kApplicationDiscoveryFailed));
  auto apps = workflow::read_inventory(std::string(text.get()));
  if (!apps) return std::unexpected(Error(kApplicationDiscoveryFailed));
  return apps;
}

base::Status launch(const workflow::Application& application, const std::vector<std::string>& paths) {
  // The native call takes a C string, which would end at an embedded NUL and name a different
  // path.
  if (application.path.find('\0') != std::string::npos) return std::unexpected(Error(kInvalidApplication));
  std::string encoded;
  try {
    base::Json list = base::Json::array();
    for (const auto& p : paths) list.push_back(p);
    encoded = base::dump(list);
  } catch (const std::exception&) {
    return std::unexpected(Error(kInvalidPaths));
  }
  // The native side answers 4 on the main thread, 5 for an application its scan does not offer, 6
  // for a bad list, 7 for a bad path, 9 for a failed start and 10 when the wait runs out. After 10
  // the start may still succeed, since its thread carries on.
  int status = kavro_workflow_open(application.path.c_str(), encoded.c_str());
  if (status != 0) return std::unexpected(kWorkflowLaunchFailedPrefix + std::to_string(status));
  return {};
}

std::expected<fs::path, std::string> handoff_root(host::Host& host) {
  auto data = host.data_dir();
  if (!data) return std::unexpected(data.error());
  fs::path folder = *data;
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "a/b/" -> "a/b"
  // A bare root such as "/" has no folder beside it. For "/home/u/data" the result is
  // "/home/u/KAVRO Corvane/handoffs".
  if (!folder.has_relative_path()) return std::unexpected(Error(kWorkflowRootUnavailable));
  fs::path parent = folder.parent_path();
  if (parent.empty()) return std::unexpected(Error(kWorkflowRootUnavailable));
  return parent / "KAVRO Corvane" / "handoffs";
}

std::expected<Plan, std::string> workflow_prepare(const fs::path& catalog, const std::vector<std::string>& paths,
                                                  const std::string& scope, Target target,
                                                  const std::optional<workflow::EmbeddedAccess>& embedded) {
  // Discovery and planning finish before the table is locked, so a slow scan does not hold up
  // other jobs.
  auto apps = applications();
  if (!apps) return std::unexpected(apps.error());
  auto plan = workflow::prepare(catalog, paths, scope, target, *apps, embedded);
  if (!plan) return std::unexpected(plan.error());
  return store_plan(*plan, embedded.has_value() && workflow::writes_inside(target));
}

namespace {

// The files the target application is given.
std::expected<std::vector<std::string>, std::string> paths_to_open(const Plan& plan, const Receipt& receipt) {
  std::vector<std::string> out;
  switch (plan.target) {
    case Target::Lightroom:
      if (plan.application && !imports_through_plugin(*plan.application))
        for (const auto& p : plan.photos) out.push_back(p.path);
      break;
    // Takes the path from the receipt, so the manifests must be written before this runs.
    case Target::Pagora: out.push_back(receipt.manifest); break;
    case Target::Finder:
      for (const auto& p : plan.photos) {
        fs::path path(p.path);
        if (!path.has_relative_path() || !path.has_parent_path()) return std::unexpected(Error(base::kInvalidPath));
        std::string folder = path.parent_path().native();
        // Keeps each folder once, in the order first met: 300 photos from 2 folders give 2
        // entries.
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
      }
      if (out.size() > kFinderFolders) return std::unexpected(Error(kFinderFolderLimit));
      break;
    case Target::CaptureOne:
    case Target::Photoshop:
    case Target::Bridge:
      for (const auto& p : plan.photos) out.push_back(p.path);
      break;
  }
  if (!plan.application || plan.target == Target::Pagora || plan.target == Target::Finder) return out;
  // What the program's entry really takes: nothing (one start, the photos
  // are opened or imported there), or one file per start (GIO starts the
  // program once for each), then its folders where it opens folders.
  const std::string& opens = plan.application->opens;
  if (opens == "nothing") return std::vector<std::string>{};
  if (opens == "folder") {
    std::vector<std::string> folders;
    for (const auto& p : out) {
      std::string folder = fs::path(p).parent_path().native();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    out = std::move(folders);
  }
  // Counted after photos are reduced to folders, because each remaining entry costs one start: 30
  // photos in 3 folders count as 3. An entry that takes a list is not limited here.
  if ((opens == "one-file" || opens == "folder") && out.size() > workflow::kStartLimit)
    return std::unexpected(Error(workflow::kWorkflowStartLimit));
  return out;
}

// Steps from the first check to the launch; failures land in the receipt.
base::Status run_execution(host::Host& host, const fs::path& catalog, const Plan& plan, bool write_xmp,
                           bool allow_embedded, Receipt& receipt, bool& xmp_started) {
  if (auto r = workflow::validate_snapshot(plan); !r) return r;
  auto apps = applications();
  if (!apps) return std::unexpected(apps.error());
  // Points into the list held by apps, which must therefore live until the launch.
  const workflow::Application* app = nullptr;
  if (plan.application)
    for (const auto& a : *apps)
      if (a.path == plan.application->path && a.target == plan.target) {
        app = &a;
        break;
      }
  if (!app) return std::unexpected(Error(kApplicationChangedReviewAgain));
  if (plan.target == Target::Pagora && app->workflowProtocol != 1u)
    return std::unexpected(Error(workflow::kPagoraWorkflowReceiverRequired));
  auto root = handoff_root(host);
  if (!root) return std::unexpected(root.error());
  auto manifests = workflow::write_manifests(*root, plan);
  if (!manifests) return std::unexpected(manifests.error());
  // Recorded as soon as the manifests exist, so a later failure still reports them; the caller
  // also reads an empty manifest as failure before this point.
  receipt.manifest = base::path_text(manifests->first);
  receipt.pluginManifest = base::path_text(manifests->second);
  // Inside the JPEG, TIFF and DNG photos only with the user's leave, given
  // to the plan and still given now.
  std::optional<workflow::EmbeddedWrites> embedded;
  if (write_xmp) {
    if (allow_embedded && workflow::writes_inside(plan.target)) {
      embedded = workflow::EmbeddedWrites{};
      // ExifTool is needed only where a photo is to be written inside.
      if (std::any_of(plan.photos.begin(), plan.photos.end(), [](const workflow::Photo& p) {
            return workflow::reviewed_inside(p) && workflow::embedded_write_wanted(p);
          })) {
        // Fetched before xmp_started is set, so a missing tool ends the run with no photo metadata
        // written.
        auto script = xmp::metadata_tool(host);
        if (!script) return std::unexpected(script.error());
        embedded->script = *script;
      }
    }
    // Set before the call, because writing can fail after some files have already changed.
    xmp_started = true;
    auto written = workflow::write_metadata(catalog, plan, receipt.metadataWritten, receipt.warnings,
                                            embedded ? &*embedded : nullptr);
    // Copied before the error check, so a partial write still shows its count in the receipt.
    if (embedded) receipt.embeddedWritten = embedded->written;
    if (!written) return written;
  }
  // The photos written inside changed by that write alone.
  if (auto r = workflow::validate_snapshot(embedded ? workflow::as_written(plan, *embedded) : plan); !r) return r;
  auto paths = paths_to_open(plan, receipt);
  if (!paths) return std::unexpected(paths.error());
  if (auto r = launch(*app, *paths); !r) return r;
  // A launch request means the native start reported success, not that the application has loaded
  // the photos.
  receipt.status = workflow::imports_through_plugin(*app) ? "plugin-import-required" : "launch-requested";
  return {};
}

}  // namespace

std::expected<Receipt, std::string> workflow_execute(host::Host& host, const fs::path& catalog, const std::string& id,
                                                     bool write_xmp, bool allow_embedded) {
  auto claimed = claim(id);
  if (!claimed) return std::unexpected(claimed.error());
  if (auto* stored = std::get_if<Receipt>(&*claimed)) return *stored;
  const Claimed& job = std::get<Claimed>(*claimed);
  const Plan& plan = job.plan;

  Receipt receipt;
  receipt.id = id;
  receipt.count = plan.count;
  receipt.warnings = plan.warnings;
  receipt.application = plan.application;
  bool xmp_started = false;
  base::Status outcome;
  try {
    // Writing inside photos needs leave both now and at preparation. The receipt goes in by
    // reference, so whatever was done before a failure stays recorded. An exception becomes an
    // ordinary failure, so finish is still reached and the job does not stay marked as running.
    outcome = run_execution(host, catalog, plan, write_xmp, allow_embedded && job.embedded_allowed, receipt, xmp_started);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    receipt.status = "failed";
    receipt.errors.push_back(outcome.error());
    // Only a sidecar actually replaced calls for a review of the backups.
    if (xmp_started && (receipt.metadataWritten > 0 || receipt.embeddedWritten > 0))
      add_once(receipt.warnings, kWorkflowXmpPartialReviewBackups);
    if (receipt.manifest.empty()) add_once(receipt.warnings, kSelectionRetainedPrepareAgain);
  }
  finish(receipt);
  return receipt;
}

}  // namespace workflow_commands
