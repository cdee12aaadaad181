// The copy, verify and publish engine, move completion, and the transfer
// runs built on them (request ids, bookkeeping, classifications, events).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "host/host.hpp"
#include "transfer/transfer.hpp"
#include "transfer/files.hpp"

namespace transfer {

namespace fs = std::filesystem;

// A run's own cancel flag (a drop or a promise batch); set by another party.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// (source path, promised destination path) of a file-promise batch.
using Mapping = std::vector<std::pair<std::string, std::string>>;

// Replaces the planned destinations by promised ones after planning: the
// planned list, the number of folder sources, the canonical destination.
using PromisedTargets = std::function<base::Status(std::vector<Planned>&, std::size_t, const fs::path&)>;

// The two values a run shares with its caller, quoted in the run's error line.
struct RunHolders {
  std::string stage = "preflight";
  std::optional<fs::path> current;
};

// The inputs of one engine run.
struct RunInput {
  host::Host* host = nullptr;            // events; may be null
  fs::path destination;                  // as requested
  std::vector<std::string> sources;      // as requested, in order
  std::optional<fs::path> base;          // <transfers>/<id>.json
  bool resumable = false;
  bool moving = false;
  bool include_jpeg = false;
  CancelFlag cancel_flag;                // optional
  PromisedTargets promised;              // optional
  // Called by a move after its batch verification and before the first
  // source is removed (the catalogue carry-over); a failure keeps every
  // source. Optional.
  std::function<base::Status(const Report&)> before_removal;
  // Removes one verified source (the item names it) by calling `unlink`,
  // settling the catalogue around it. Optional: without it the source is
  // just unlinked.
  std::function<base::Status(const Item&, const std::function<base::Status()>& unlink)> leave_source;
  // Told each destination folder before the first temporary file there.
  // Optional.
  RunTrace* trace = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// True when the engine state reads 2 or the run's own flag is set.
bool cancel_requested(const CancelFlag& flag);

// One engine run (copy, verify, publish, flush, "verified" journal and, for
// a move, move completion). Fills `report` in place and stops at its first
// failure with one error text ("TRANSFER_CANCELLED" when cancelled).
base::Status run_impl(const RunInput& input, Report& report, RunHolders& holders);

// Whole milliseconds of a duration (truncated).
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

// ---- runs and requests ----

// The canonical lower-case text of a UUID given in any standard form
// (simple, hyphenated, braced, URN; either letter case); nullopt otherwise.
std::optional<std::string> parse_request_id(std::string_view text);

// The identity of a request: compact JSON [paths, destination, includeJpeg, moving].
std::string request_record(const std::vector<std::string>& paths, const std::string& destination, bool include_jpeg,
                           bool moving);

// The error line of a failed engine run.
std::string error_line(const std::optional<fs::path>& current, const std::string& stage, const std::string& cause);

base::Status request_gate(const fs::path& base, const std::string& record, bool moving);
std::expected<std::optional<Report>, std::string> saved_result(const fs::path& base);
base::Status save_result(const fs::path& base, const Report& report);

struct RunRequest {
  std::vector<std::string> paths;
  std::string destination;
  bool include_jpeg = false;
  bool moving = false;
  bool confirmed = false;
  CancelFlag cancel_flag;              // own cancel flag (drops, promise batches)
  PromisedTargets promised;            // a promise batch's mapping, applied after planning
  std::optional<std::string> request_id;
  std::function<base::Status(const Report&)> before_removal;  // see RunInput
  std::function<base::Status(const Item&, const std::function<base::Status()>&)> leave_source;  // see RunInput
  // The copies get the sources' classifications in the catalogue. Not for
  // the private copies handed to another application in a drag: the
  // catalogue never lists them.
  bool catalogue = true;
  RunTrace* trace = nullptr;                                   // see RunInput
};

// The two engine variants: resumable (request id, plan file allowed) and
// mapped/controlled (own cancel flag and promised targets). Never fail: the
// outcome is in the report.
Report run_resumable(host::Host* host, const RunRequest& request, const fs::path& base);
Report run_mapped_controlled(host::Host* host, const RunRequest& request, const fs::path& base);

// Cancel flags of transfer requests between their receipt and the end of
// their engine run, by request key (the canonical request id; "" for a
// request without one).
namespace requests {
std::string key_of(const std::optional<std::string>& request_id);
// A request was received (called before it waits for a worker): its flag,
// registered until released.
CancelFlag receive(const std::string& key);
// The flag of the oldest received and unclaimed request with that key; one
// registered now when there is none.
CancelFlag claim(const std::string& key);
// The run of that flag has ended: cancels no longer reach it.
void release(const CancelFlag& flag);
// Sets the flags of every registered request with that key (every one
// without a key); true when it reached one.
bool cancel(const std::optional<std::string>& key);
}  // namespace requests

// The one way into the engine: the exclusive task, the run id and its
// bookkeeping, the request gate and saved result, the run, the catalogue
// carry-over, the final journal, the saved result and the final events.
std::expected<Report, std::string> execute_transfer_requested(host::Host& host, const fs::path& catalog,
                                                              const RunRequest& request);

// Start-up: the rows written under sources that runs which died had removed
// follow the copies those runs noted (see RunTrace); the copies they made
// stay noted for the run that finishes their work.
void settle_dead_runs(const fs::path& transfers, const fs::path& catalog);

}  // namespace transfer
