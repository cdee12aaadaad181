#include "drag_source.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "transfer/clipboard.hpp"
#include "transfer/drag.hpp"

// One outgoing drag at a time, all on the main thread. A drop on another
// application asks for "text/uri-list" or "x-special/gnome-copied-files"
// (a request while the button is still held, on the way over, gets no files);
// the answer waits (nested main loop) until the core has copied the photos
// (verified) into a private staging folder under the cache folder, then
// hands over their URIs. Staged copies stay two minutes after the drag ends,
// so the receiver has time to copy them. Each run stages in a part of its
// own ("<id>" beside "<id>.lock", the lock held while the run lives); at
// start-up the parts of runs that have ended go, and another running
// instance keeps its copies. A drop on the page's own folders is answered here from
// the targets list and reported to the core.
namespace drag_source {

namespace {

namespace fs = std::filesystem;

enum Info : guint { kUriList = 1, kCopiedFiles = 2 };

constexpr const char* kStagingFolder = "drag-staging";

struct Rect {
  double x, y, width, height;
  bool contains(double px, double py) const { return x <= px && px < x + width && y <= py && py < y + height; }
};

struct State {
  host::Host* host = nullptr;
  GtkWidget* view = nullptr;
  GdkDragContext* context = nullptr;  // the drag in progress (not owned)
  std::string token;
  std::vector<std::string> names;
  std::vector<Rect> targets;
  bool accepted = false;  // the pointer is over a target
  bool failed = false;
  drag::Callback callback = nullptr;
  // The promise batch of this drag.
  std::string batch;
  bool waiting = false;
  bool done = false;
  std::optional<std::string> error;
  fs::path staging;
  std::vector<std::string> staged;  // the staged copies' paths, once copied
};

State state;

// This run's part of the staging folder and the lock that marks it alive.
fs::path own_staging;
base::UniqueFd own_lock;

void send(const base::Json& message) {
  if (state.callback) state.callback(base::dump(message).c_str());
}

// The source side sees the context gtk_drag_begin gave; the receiving side
// (the view itself) has a context of its own that names the view as source.
bool ours(GdkDragContext* context) {
  return state.context && (context == state.context || gtk_drag_get_source_widget(context) == state.view);
}

void remove_staging(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The staging folder, made private (0700, ours, not a link) before use.
bool private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct ::stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// Takes a part of `root` for this run and removes the parts of runs that
// have ended (their lock free or gone). Empty when `root` cannot be used.
fs::path claim_staging(const fs::path& root) {
  if (!private_folder(root)) return {};
  std::string id;
  base::UniqueFd lock;
  for (int attempt = 0; attempt < 3 && !lock; ++attempt) {
    id = base::uuid_v4();
    const fs::path lock_path = root / (id + ".lock");
    base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Another instance may have taken the fresh lock file for a leftover
    // before it was locked: keep it only while it is still in place.
    struct ::stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      lock = std::move(fd);
  }
  if (!lock) return {};
  std::vector<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.ends_with(".lock")) name.resize(name.size() - 5);
    if (name != id) parts.push_back(std::move(name));
  }
  for (const auto& part : parts) {
    const fs::path lock_path = root / (part + ".lock");
    base::UniqueFd other(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running instance's
    remove_staging(root / part);
    std::error_code ignored;
    fs::remove(lock_path, ignored);
  }
  const fs::path own = root / id;
  if (::mkdir(own.c_str(), 0700) != 0) return {};
  own_lock = std::move(lock);
  return own;
}

int begin(const char* token, const char* names, const char* targets, drag::Callback callback) {
  if (state.context || !state.view) return 0;
  std::vector<std::string> name_list;
  std::vector<Rect> rects;
  try {
    for (const auto& n : base::Json::parse(names)) name_list.push_back(n.get<std::string>());
    for (const auto& t : base::Json::parse(targets))
      rects.push_back({t.at("x").get<double>(), t.at("y").get<double>(), t.at("width").get<double>(),
                       t.at("height").get<double>()});
  } catch (const std::exception&) {
    return 0;
  }
  GdkWindow* window = gtk_widget_get_window(state.view);
  GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return 0;
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return 0;  // the button is up: no drag

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string(transfer::kUriListTarget), 0, kUriList);
  gtk_target_list_add(list, gdk_atom_intern_static_string(transfer::kCopiedFilesTarget), 0, kCopiedFiles);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(state.view, list, GDK_ACTION_COPY, 1, nullptr, x, y);
  gtk_target_list_unref(list);
  if (!context) return 0;

  // A previous drag's staged copies stay until their own two minutes are up.
  state.context = context;
  state.token = token;
  state.names = std::move(name_list);
  state.targets = std::move(rects);
  state.accepted = false;
  state.failed = false;
  state.callback = callback;
  state.batch.clear();
  state.waiting = false;
  state.done = false;
  state.error.reset();
  state.staging.clear();
  state.staged.clear();
  return 1;
}

void accept(const char* token, int accepted) {
  if (state.context && state.token == token) state.accepted = accepted != 0;
}

void complete(const char* batch, const char* error) {
  if (!state.waiting || state.batch != batch) return;
  state.done = true;
  if (error) state.error = std::string(error);
}

// True while the drag's button is still held: the pointer is only passing
// over a receiver (after the drop it is up).
bool button_held() {
  GdkWindow* window = state.view ? gtk_widget_get_window(state.view) : nullptr;
  GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// The receiver asks for the files: copy them through the core, then answer.
// Some receivers (file managers among them) ask already while the pointer
// passes over them, to choose the cursor: they get no files then, and
// nothing is copied until the drop, when they ask again.
void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint, gpointer) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-get");
  if (state.staged.empty() && button_held()) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(""), 0);
    return;
  }
  if (state.staged.empty() && !state.waiting && state.batch.empty()) {
    auto cache = state.host->cache_dir();
    if (!cache) return;
    std::error_code ec;
    fs::create_directories(*cache, ec);
    if (!ec && own_staging.empty()) own_staging = claim_staging(*cache / kStagingFolder);
    state.batch = base::uuid_v4();
    state.staging = own_staging / state.batch;
    if (ec || own_staging.empty() || !private_folder(own_staging) || ::mkdir(state.staging.c_str(), 0700) != 0) {
      send({{"kind", "promise-failed"}, {"token", state.token}});
      return;
    }
    base::Json destinations = base::Json::array();
    for (const auto& name : state.names) {
      fs::path name_path(name);
      if (name_path.filename() != name_path || name == "." || name == "..") {  // never leave the staging folder
        send({{"kind", "promise-failed"}, {"token", state.token}});
        return;
      }
      destinations.push_back(base::path_text(state.staging / name_path));
    }
    state.waiting = true;
    send({{"kind", "promise"}, {"token", state.token}, {"request", state.batch}, {"destinations", destinations}});
    // The core may never answer (its session is gone): wait at most an hour,
    // waking once a second, and give up when the program is quitting.
    const gint64 deadline = g_get_monotonic_time() + gint64(3600) * G_USEC_PER_SEC;
    guint tick = g_timeout_add_seconds(1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!state.done) {
      if (gtk_main_iteration() || g_get_monotonic_time() > deadline) {
        state.error = std::string("PROMISE_TIMEOUT");
        break;
      }
    }
    g_source_remove(tick);
    state.waiting = false;
    if (!state.error)
      for (const auto& d : destinations) state.staged.push_back(d.get<std::string>());
  }
  if (state.staged.empty()) return;
  const std::string bytes = info == kCopiedFiles ? transfer::copied_files(state.staged) : transfer::uri_list(state.staged);
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

// The overlay part: the page's folders are the only drop targets in the window.
void update_pointer(int x, int y) {
  state.accepted = false;
  for (const auto& r : state.targets)
    if (r.contains(x, y)) {
      state.accepted = true;
      break;
    }
  send({{"kind", "hover"}, {"token", state.token}, {"x", double(x)}, {"y", double(y)}});
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!ours(context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  update_pointer(x, y);
  gdk_drag_status(context, state.accepted ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  state.accepted = false;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!ours(context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  update_pointer(x, y);
  if (state.accepted)
    send({{"kind", "drop"}, {"token", state.token}, {"x", double(x)}, {"y", double(y)}, {"moving", false}});
  gtk_drag_finish(context, state.accepted, FALSE, time);
  return TRUE;
}

gboolean on_failed(GtkWidget* widget, GdkDragContext* context, GtkDragResult, gpointer) {
  if (!ours(context)) return FALSE;
  state.failed = true;
  return FALSE;
}

void on_end(GtkWidget* widget, GdkDragContext* context, gpointer) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-end");
  send({{"kind", "end"}, {"token", state.token}, {"accepted", !state.failed}});
  state.context = nullptr;
  // The core hears "expire" 120 s later; the staged copies go then.
  struct Later {
    std::string token;
    drag::Callback callback;
    fs::path staging;
  };
  auto* later = new Later{state.token, state.callback, state.staging};
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 120,
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Later*>(p);
        if (l->callback) l->callback(base::dump(base::Json{{"kind", "expire"}, {"token", l->token}}).c_str());
        if (state.staging == l->staging) state.staging.clear();
        remove_staging(l->staging);
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer p) { delete static_cast<Later*>(p); });
}

}  // namespace

void install(host::Host& host, GtkWidget* view) {
  state.host = &host;
  state.view = view;
  // What ended runs left behind goes now.
  if (auto cache = host.cache_dir()) own_staging = claim_staging(*cache / kStagingFolder);
  g_signal_connect(view, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(view, "drag-end", G_CALLBACK(on_end), nullptr);
  drag::register_native({begin, accept, complete});
}

}  // namespace drag_source
