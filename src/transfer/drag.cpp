#include "transfer/drag.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <set>

#include "base/codes.hpp"
#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "library/formats.hpp"
#include "transfer/clipboard.hpp"
#include "transfer/codes.hpp"
#include "transfer/flags.hpp"

namespace transfer {

namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Folder parts equal by components, or both absent.
bool same_folder(const fs::path& a, const fs::path& b) {
  const fs::path pa = a.parent_path(), pb = b.parent_path();
  if (pa.empty() || pb.empty()) return pa.empty() && pb.empty();
  return same_components(pa, pb);
}

}  // namespace

base::Status apply_promised_targets(std::vector<Planned>& planned, std::size_t folder_sources,
                                    const Mapping& mapping, const fs::path& destination) {
  if (mapping.size() != planned.size() || folder_sources != 0) return failure(kPromiseBatchMismatch);

  std::vector<std::pair<fs::path, std::string>> by_source;
  std::set<std::string> seen;
  for (const auto& [source, promised] : mapping) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(source), ec);
    if (ec) return failure(base::os_error(ec));
    if (auto st = regular(canonical); !st) return failure(st.error());
    const fs::path target(promised);
    const fs::path folder = target.parent_path();
    if (folder.empty()) return failure(base::kInvalidPath);
    fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return failure(base::os_error(ec));
    if (!same_components(canonical_folder, destination)) return failure(kPromiseDestinationMismatch);
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return failure(kPromiseDestinationMismatch);
    struct ::stat st {};
    if (::lstat(target.c_str(), &st) == 0) return failure(kDestinationExists);
    if (errno != ENOENT) return failure(base::last_os_error());
    if (!seen.insert(base::unicode_lower(base::path_text(target))).second) return failure(kPromiseBatchMismatch);
    for (const auto& [known, _] : by_source)
      if (same_components(known, canonical)) return failure(kPromiseBatchMismatch);
    by_source.emplace_back(std::move(canonical), promised);
  }

  for (auto& entry : planned) {
    const std::string* promised = nullptr;
    for (const auto& [known, target] : by_source)
      if (same_components(known, entry.source)) {
        promised = &target;
        break;
      }
    if (!promised) return failure(kPromiseBatchMismatch);
    entry.destination = fs::path(*promised);
  }

  for (const auto& x : planned) {
    if (!formats::is_raw(x.source)) continue;
    for (const auto& y : planned) {
      if (same_components(y.source, x.source) || !same_folder(x.source, y.source)) continue;
      if (y.source.stem() == x.source.stem() && y.destination.stem() != x.destination.stem())
        return failure(kPromiseSidecarNameMismatch);
      if (y.source.has_filename() &&
          base::path_text(y.source.filename()) == base::path_text(x.source.filename()) + ".xmp" &&
          base::path_text(y.destination.filename()) != base::path_text(x.destination.filename()) + ".xmp")
        return failure(kPromiseSidecarNameMismatch);
    }
  }
  return {};
}

std::expected<Report, std::string> execute_transfer_promises(host::Host& host, const fs::path& catalog,
                                                             const std::vector<std::string>& paths,
                                                             bool include_jpeg, const Mapping& mapping,
                                                             const CancelFlag& cancel) {
  if (mapping.empty()) return failure(kPromiseBatchEmpty);
  const fs::path folder = fs::path(mapping.front().second).parent_path();
  if (folder.empty()) return failure(base::kInvalidPath);
  RunRequest request;
  request.paths = paths;
  request.destination = base::path_text(folder);
  request.include_jpeg = include_jpeg;
  request.moving = false;
  request.confirmed = true;
  request.cancel_flag = cancel;
  request.catalogue = false;
  request.promised = [mapping](std::vector<Planned>& planned, std::size_t folder_sources, const fs::path& dest) {
    return apply_promised_targets(planned, folder_sources, mapping, dest);
  };
  return execute_transfer_requested(host, catalog, request);
}

}  // namespace transfer

namespace drag {

Table SESSIONS;

namespace {

std::mutex native_mutex;
Native native_source;

Native registered() {
  std::lock_guard lock(native_mutex);
  return native_source;
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string text_of(const base::Json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_of(const base::Json& message, const char* key) {
  if (!message.is_object()) return 0;
  auto it = message.find(key);
  return it != message.end() && it->is_number() ? it->get<double>() : 0;
}

std::optional<bool> flag_of(const base::Json& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> texts_of(const base::Json& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

void remove(const std::string& token) {
  if (auto guard = SESSIONS.mutex.lock()) SESSIONS.sessions.erase(token);
}

// The copy of one batch of promised files, on the blocking pool.
void promise_task(Session session, std::string token, std::string batch,
                  std::optional<std::vector<std::string>> destinations) {
  std::expected<transfer::Report, std::string> result = failure(kDragWorkerFailed);
  try {
    if (!destinations || destinations->size() != session.files.size()) {
      result = failure(transfer::kPromiseBatchMismatch);
    } else {
      transfer::Mapping pairs;
      pairs.reserve(session.files.size());
      for (std::size_t i = 0; i < session.files.size(); ++i) pairs.emplace_back(session.files[i], (*destinations)[i]);
      result = transfer::execute_transfer_promises(*session.app, session.catalog, session.paths,
                                                   session.include_jpeg, pairs, session.cancel);
    }
  } catch (...) {
    result = failure(kDragWorkerFailed);
  }
  std::optional<std::string> error;
  if (result) {
    session.app->emit("drag-transfer-complete", base::dump(transfer::to_json(*result)));
    if (!result->errors.empty()) {
      std::string joined;
      for (const auto& e : result->errors) joined += (joined.empty() ? "" : "; ") + e;
      error = joined;
    } else if (result->cancelled) {
      error = transfer::kTransferCancelled;
    }
  } else {
    session.app->emit("drag-transfer-error", base::quote(result.error()));
    error = result.error();
  }
  complete(*session.app, batch, error);
  remove(token);
}

}  // namespace

void register_native(Native native) {
  std::lock_guard lock(native_mutex);
  native_source = std::move(native);
}

void clear_native() { register_native({}); }

base::OJson to_json(const DropTarget& t) {
  base::OJson j = base::OJson::object();
  j["x"] = t.x;
  j["y"] = t.y;
  j["width"] = t.width;
  j["height"] = t.height;
  return j;
}

std::expected<DropTarget, std::string> read_target(const base::Json& j) {
  base::fields::Record r(j, "struct DropTarget");
  DropTarget t;
  t.x = r.number("x");
  t.y = r.number("y");
  t.width = r.number("width");
  t.height = r.number("height");
  return r.result(t);
}

base::OJson to_json(const Event& e) {
  base::OJson j = base::OJson::object();
  j["kind"] = base::lossy_utf8(e.kind);
  j["token"] = base::lossy_utf8(e.token);
  j["x"] = e.x;
  j["y"] = e.y;
  j["moving"] = e.moving;
  return j;
}

std::expected<std::string, std::string> drag_begin(host::Host& app, const fs::path& catalog,
                                                   const std::vector<std::string>& paths, bool include_jpeg,
                                                   const std::vector<DropTarget>& targets) {
  if (targets.size() > kMaxEntries) return failure(kDragTargetInvalid);
  base::OJson target_list = base::OJson::array();
  for (const auto& t : targets) {
    if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(t.width) || !std::isfinite(t.height) ||
        !(t.width > 0) || !(t.height > 0))
      return failure(kDragTargetInvalid);
    target_list.push_back(to_json(t));
  }
  std::string targets_text;
  try {
    targets_text = target_list.dump();
  } catch (const std::exception&) {
    return failure(kDragTargetInvalid);
  }

  if (paths.empty() || paths.size() > kMaxEntries || TRANSFER_TASK.load() != 0)
    return failure(kDragUnavailable);

  auto files = transfer::clipboard_paths(paths, include_jpeg);
  if (!files) return failure(files.error());
  if (files->size() > kMaxEntries) return failure(kDragUnavailable);

  // The files as the desktop's drags name them: one "file:" URI each.
  base::Json uri_list = base::Json::array();
  for (const auto& f : *files) {
    fs::path name = fs::path(f).filename();
    if (name.empty()) return failure(base::kInvalidPath);
    uri_list.push_back(transfer::file_uri(f));
  }
  std::string names_text;
  try {
    names_text = uri_list.dump();
  } catch (const std::exception&) {
    return failure(kDragUnavailable);
  }

  const std::string token = base::uuid_v4();
  {
    auto guard = SESSIONS.mutex.lock();
    if (!guard) return failure(kDragUnavailable);
    // A drag dropped on another application only waits for its receiver's
    // answer: it holds no one up.
    for (const auto& [_, other] : SESSIONS.sessions)
      if (!other.released) return failure(transfer::kTransferBusy);
    Session s;
    s.app = &app;
    s.catalog = catalog;
    s.paths = paths;
    s.files = std::move(*files);
    s.cancel = std::make_shared<std::atomic<bool>>(false);
    s.include_jpeg = include_jpeg;
    SESSIONS.sessions.emplace(token, std::move(s));
  }

  // The native start runs on the main thread and replies once; a posted
  // closure that is dropped unrun replies "DRAG_UNAVAILABLE".
  struct Reply {
    std::promise<std::optional<std::string>> promise;
    std::once_flag once;
    void set(std::optional<std::string> v) {
      std::call_once(once, [&] { promise.set_value(std::move(v)); });
    }
    ~Reply() { set(std::string(kDragUnavailable)); }
  };
  auto reply = std::make_shared<Reply>();
  auto answer = reply->promise.get_future();
  try {
    app.post_main([reply, token, names_text, targets_text] {
      Native native = registered();
      if (!native.begin) return reply->set(std::string("no native drag source for this window"));
      if (has_nul(targets_text)) return reply->set(std::string(kDragTargetInvalid));
      if (has_nul(names_text)) return reply->set(std::string(kDragUnavailable));
      int started = native.begin(token.c_str(), names_text.c_str(), targets_text.c_str(), &callback);
      reply->set(started == 1 ? std::nullopt : std::optional<std::string>(kDragMouseReleased));
    });
  } catch (const std::exception& e) {
    reply->set(std::string(e.what()));
  }
  reply.reset();
  std::optional<std::string> outcome = answer.get();
  if (!outcome) return token;

  auto guard = SESSIONS.mutex.lock();
  if (!guard) return failure(kDragUnavailable);
  SESSIONS.sessions.erase(token);
  return failure(*outcome);
}

std::expected<transfer::Report, std::string> drag_drop(const std::string& token, const std::string& destination,
                                                       bool moving, bool confirmed) {
  if (moving) return failure(kDragIsCopyOnlyUseMoveTo);
  Session session;
  {
    auto guard = SESSIONS.mutex.lock();
    if (!guard) return failure(kDragUnavailable);
    auto it = SESSIONS.sessions.find(token);
    if (it == SESSIONS.sessions.end()) return failure(kDragExpired);
    if (it->second.consumed) return failure(kDragAlreadyConsumed);
    it->second.consumed = true;
    session = it->second;
  }
  // The session goes whatever the outcome, a failing run included.
  struct Remove {
    const std::string& token;
    ~Remove() { remove(token); }
  } removal{token};

  transfer::RunRequest request;
  request.paths = session.paths;
  request.destination = destination;
  request.include_jpeg = session.include_jpeg;
  request.moving = false;
  request.confirmed = confirmed;
  request.cancel_flag = session.cancel;
  return transfer::execute_transfer_requested(*session.app, session.catalog, request);
}

base::Status drag_accept(host::Host& app, const std::string& token, bool accepted) {
  try {
    app.post_main([token, accepted] {
      if (has_nul(token)) return;
      Native native = registered();
      if (native.accept) native.accept(token.c_str(), accepted ? 1 : 0);
    });
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return {};
}

void drag_discard(const std::string& token) {
  auto guard = SESSIONS.mutex.lock();
  if (!guard) return;
  auto it = SESSIONS.sessions.find(token);
  if (it != SESSIONS.sessions.end() && !it->second.consumed) SESSIONS.sessions.erase(it);
}

void callback(const char* message) {
  if (!message) return;
  base::Json m;
  try {
    m = base::Json::parse(std::string_view(message));
  } catch (const std::exception&) {
    return;
  }
  const std::string kind = text_of(m, "kind"), token = text_of(m, "token");
  try {
    auto guard = SESSIONS.mutex.lock();
    if (!guard) return;
    auto it = SESSIONS.sessions.find(token);
    if (it == SESSIONS.sessions.end()) return;
    Session& session = it->second;

    if (kind == "promise") {
      const std::string batch = text_of(m, "request");
      if (session.consumed) {
        host::Host& app = *session.app;
        *guard = base::PoisonMutex::Guard();
        complete(app, batch, std::string(kDragAlreadyConsumed));
        return;
      }
      session.consumed = true;
      Session copy = session;
      auto destinations = texts_of(m, "destinations");
      *guard = base::PoisonMutex::Guard();
      copy.app->emit("drag-transfer-start", "null");
      base::Pool::shared().submit([copy, token, batch, destinations]() mutable {
        promise_task(std::move(copy), token, batch, std::move(destinations));
      });
      return;
    }
    if (kind == "promise-failed") {
      session.app->emit("drag-transfer-error", base::quote(kPromiseCoordinationFailed));
      SESSIONS.sessions.erase(it);
      return;
    }
    if (kind == "offered") {
      // What the application the photos were dropped on did with them: it
      // took the list (and copies the files itself), refused it, or did not
      // answer.
      base::OJson offered = base::OJson::object();
      offered["photos"] = session.paths.size();
      offered["files"] = session.files.size();
      const std::string outcome = text_of(m, "outcome");
      offered["outcome"] = outcome == "taken" || outcome == "refused" ? outcome : "no-answer";
      session.app->emit("drag-offered", base::dump(offered));
      if (!session.consumed) SESSIONS.sessions.erase(it);
      return;
    }
    Event event{kind, token, number_of(m, "x"), number_of(m, "y"), false};
    if (kind == "drop") event.moving = flag_of(m, "moving").value_or(false);
    session.app->emit("photo-drag", base::dump(to_json(event)));
    if (!session.consumed) {
      auto accepted = flag_of(m, "accepted");
      if ((kind == "end" && accepted == false) || kind == "expire") SESSIONS.sessions.erase(it);
      // Dropped on another application: the gesture is over, only the
      // receiver's answer is still to come.
      else if (kind == "end" && flag_of(m, "outside") == true) session.released = true;
    }
  } catch (...) {
    // Never fails toward the native layer.
  }
}

void cancel() {
  auto guard = SESSIONS.mutex.lock();
  if (!guard) return;
  for (auto& [_, session] : SESSIONS.sessions)
    if (session.cancel) session.cancel->store(true);
}

void complete(host::Host& app, const std::string& batch, const std::optional<std::string>& error) {
  try {
    app.post_main([batch, error] {
      Native native = registered();
      if (!native.complete || has_nul(batch) || (error && has_nul(*error))) return;
      native.complete(batch.c_str(), error ? error->c_str() : nullptr);
    });
  } catch (...) {
    // A completion that cannot be posted is dropped.
  }
}

}  // namespace drag
