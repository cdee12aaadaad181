// Drags of photos out of the window: the one drag session, the promise
// batches that receiving applications ask for, and the native drag source
// the window registers (a test registers a fake one).
#pragma once
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "host/host.hpp"
#include "transfer/transfer.hpp"
#include "transfer/engine.hpp"

namespace transfer {

// Replaces every planned destination by its promised one: the promises must
// cover the planned files one to one, lie in `destination` (canonical), name
// nothing that exists, not clash by case, and keep sidecar names in step
// with their photos.
base::Status apply_promised_targets(std::vector<Planned>& planned, std::size_t folder_sources,
                                    const Mapping& mapping, const fs::path& destination);

// A batch of promised files as one confirmed copy run into the folder of
// the first promise.
std::expected<Report, std::string> execute_transfer_promises(host::Host& host, const fs::path& catalog,
                                                             const std::vector<std::string>& paths,
                                                             bool include_jpeg, const Mapping& mapping,
                                                             const CancelFlag& cancel);

}  // namespace transfer

namespace drag {

namespace fs = std::filesystem;

// The native layer's entry point into the core: one NUL-terminated UTF-8
// JSON message.
using Callback = void (*)(const char* message);

// The native drag source, registered by the window program. All three run
// on the main thread. `begin` answers 1 when a dragging session started.
struct Native {
  // `files`: a JSON array of the promised files' "file:" URIs.
  std::function<int(const char* token, const char* files, const char* targets, Callback callback)> begin;
  std::function<void(const char* token, int accepted)> accept;
  // `error` is null when the batch was copied.
  std::function<void(const char* batch, const char* error)> complete;
};
void register_native(Native native);
// Removes the registration (tests).
void clear_native();

struct DropTarget {
  double x = 0, y = 0, width = 0, height = 0;
};
base::OJson to_json(const DropTarget& t);
// Every key present once and a JSON number; other keys ignored.
std::expected<DropTarget, std::string> read_target(const base::Json& j);

struct Event {
  std::string kind;
  std::string token;
  double x = 0, y = 0;
  bool moving = false;
};
base::OJson to_json(const Event& e);

struct Session {
  host::Host* app = nullptr;
  fs::path catalog;
  std::vector<std::string> paths;  // as the page sent them
  std::vector<std::string> files;  // promised files, in promise order
  transfer::CancelFlag cancel;
  bool include_jpeg = false;
  bool consumed = false;
  // Dropped on another application, waiting only for its answer.
  bool released = false;
};

struct Table {
  base::PoisonMutex mutex;
  std::map<std::string, Session> sessions;
};
// The process-wide session table: at most one session at a time.
extern Table SESSIONS;

inline constexpr std::size_t kMaxEntries = 10000;

std::expected<std::string, std::string> drag_begin(host::Host& app, const fs::path& catalog,
                                                   const std::vector<std::string>& paths, bool include_jpeg,
                                                   const std::vector<DropTarget>& targets);
std::expected<transfer::Report, std::string> drag_drop(const std::string& token, const std::string& destination,
                                                       bool moving, bool confirmed);
base::Status drag_accept(host::Host& app, const std::string& token, bool accepted);
void drag_discard(const std::string& token);

// The native layer's messages; never fails.
void callback(const char* message);
// Raises the cancel flag of every session; removes nothing.
void cancel();
// Posts the completion of a promise batch to the native layer.
void complete(host::Host& app, const std::string& batch, const std::optional<std::string>& error);

}  // namespace drag
