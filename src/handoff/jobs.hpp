// Hand-off commands: the process-wide job table of prepared plans, target
// application discovery and launch, and the prepare/execute bodies.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync.hpp"
#include "host/host.hpp"
#include "handoff/workflow.hpp"

namespace workflow_commands {

namespace fs = std::filesystem;

struct Job {
  workflow::Plan plan;
  std::optional<workflow::Receipt> receipt;
  bool running = false;
  // The plan was prepared with the user's leave to write inside JPEG, TIFF
  // and DNG photos (and for a target that may).
  bool embedded_allowed = false;
};

// A job claimed for execution.
struct Claimed {
  workflow::Plan plan;
  bool embedded_allowed = false;
};

inline constexpr std::size_t kMaxJobs = 50;

// The job table: plan id -> job. Empty at every start of the program.
struct Table {
  base::PoisonMutex mutex;
  std::map<std::string, Job> jobs;
};
extern Table JOBS;

// Puts a new prepared job under the plan's id (replacing one with that id);
// a full table first loses every job that is not running.
std::expected<workflow::Plan, std::string> store_plan(const workflow::Plan& plan, bool embedded_allowed = false);
// The plan of a job for layout review (pagora plans only).
std::expected<workflow::Plan, std::string> plan_for_layout(const std::string& id);
// Claims a prepared job for execution, or gives its stored receipt.
std::expected<std::variant<Claimed, workflow::Receipt>, std::string> claim(const std::string& id);
// Stores an execution's receipt in its job, if the job is still there.
void finish(const workflow::Receipt& receipt);

// The installed target applications ("APPLICATION_DISCOVERY_FAILED").
std::expected<std::vector<workflow::Application>, std::string> applications();
// Opens `paths` with the application; never on the main thread.
base::Status launch(const workflow::Application& application, const std::vector<std::string>& paths);

// The hand-off root: "KAVRO Corvane/handoffs" beside the application data folder.
std::expected<fs::path, std::string> handoff_root(host::Host& host);

// `embedded`: reads the XMP inside JPEG, TIFF and DNG photos (and says
// whether the user allows writes there); without it that XMP is not read.
std::expected<workflow::Plan, std::string> workflow_prepare(
    const fs::path& catalog, const std::vector<std::string>& paths, const std::string& scope, workflow::Target target,
    const std::optional<workflow::EmbeddedAccess>& embedded = std::nullopt);
// With `write_xmp`, and `allow_embedded` here as at the plan's preparation,
// the marks also go inside the JPEG, TIFF and DNG photos reviewed there,
// before the application starts.
std::expected<workflow::Receipt, std::string> workflow_execute(host::Host& host, const fs::path& catalog,
                                                               const std::string& id, bool write_xmp,
                                                               bool allow_embedded = false);

}  // namespace workflow_commands
