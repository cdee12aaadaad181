#include "drag_source.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "transfer/clipboard.hpp"
#include "transfer/drag.hpp"

// Last: X11's own macros (Status, None, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// Photos dragged out of the window, as the Linux desktop drags files: the
// drag offers the originals themselves ("text/uri-list", with their sidecars
// and paired JPEGs as the core expanded them), for a copy only. Every
// request is answered at once with the whole list, whether a receiver asks
// while the pointer passes over it (file managers do, to choose the cursor)
// or at the drop; the receiver makes its own copies and the originals are
// never touched. Nothing asks for the pointer's state: the drop is told by
// the drag context itself, so the same code serves X11 and Wayland.
//
// A drop on another application ends the gesture for the core at once (the
// next drag may start); what the receiver did with the offer follows when
// the drag ends: it took the list, refused it, or gave no answer (a
// receiver that crashed or hangs is not waited for beyond a short time).
// A drop on the page's own folders is answered here from the targets list
// and reported to the core, which copies the photos there.
namespace drag_source {

namespace {

namespace fs = std::filesystem;

enum Info : guint { kUriList = 1 };

// How long a receiver may take to confirm a drop before the drag is ended
// without its answer.
constexpr guint kAnswerSeconds = 15;
// How long a drop on an unknown window waits for the view's own drop.
constexpr guint kDecideMs = 300;
// The core hears "expire" this long after a drag ended.
constexpr guint kExpireSeconds = 120;

struct Rect {
  double x, y, width, height;
  bool contains(double px, double py) const { return x <= px && px < x + width && y <= py && py < y + height; }
};

// One outgoing drag, from its start until GTK ends it.
struct Drag {
  std::string token;
  std::string uris;  // the "text/uri-list" answer
  std::vector<Rect> targets;
  bool accepted = false;  // the pointer is over a page folder
  bool inside = false;    // the pointer is over this window; after the drop: dropped on it
  bool dropped = false;          // the source saw the drop
  bool dropped_in_view = false;  // the view's own drop handler took it
  bool taken_in_view = false;    // ... and it was on a page folder
  guint decide_timer = 0;        // the drop's window is not known yet
  bool asked = false;     // a receiver asked for the list
  bool outside = false;   // dropped on another application
  bool failed = false;
  bool no_answer = false;  // ended here after the receiver kept silent
  guint answer_timer = 0;
};

struct State {
  GtkWidget* view = nullptr;
  drag::Callback callback = nullptr;
  std::map<GdkDragContext*, Drag> drags;  // source contexts, not owned
  GdkDragContext* live = nullptr;          // the drag the user still holds
  // The primary button as the view saw it: pressed inside the view, not yet
  // released (the implicit grab delivers the release to the view wherever
  // the pointer is), and where the pointer last was over the view.
  bool button_held = false;
  double pointer_x = 0, pointer_y = 0;
};

State state;

void send(const base::Json& message) {
  if (state.callback) state.callback(base::dump(message).c_str());
}

Drag* drag_of(GdkDragContext* context) {
  auto it = state.drags.find(context);
  return it == state.drags.end() ? nullptr : &it->second;
}

// The drag a signal of the view as receiver belongs to: its own context
// names the view as the source, and only the live drag moves over it.
Drag* live_drag(GdkDragContext* context) {
  if (!state.live || gtk_drag_get_source_widget(context) != state.view) return nullptr;
  return drag_of(state.live);
}

// Copies in the staging folder that earlier versions kept for drags: the
// parts of runs that have ended (their lock free or gone) are removed; a
// running instance's part stays.
void remove_ended_staging(const fs::path& root) {
  // Only our own real folder: a link there must never lead the removal into
  // whatever it points at.
  struct ::stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::vector<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.ends_with(".lock")) continue;
    parts.push_back(std::move(name));
  }
  for (const auto& part : parts) {
    const fs::path lock_path = root / (part + ".lock");
    base::UniqueFd other(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running instance's
    std::error_code ignored;
    fs::remove_all(root / part, ignored);
    fs::remove(lock_path, ignored);
  }
  std::error_code ignored;
  fs::remove(root, ignored);  // only when empty
}

gboolean on_no_answer(gpointer p) {
  auto* context = static_cast<GdkDragContext*>(p);
  Drag* d = drag_of(context);
  if (!d) return G_SOURCE_REMOVE;
  d->answer_timer = 0;
  d->no_answer = true;
  gtk_drag_cancel(context);  // ends it: "drag-failed", then "drag-end"
  return G_SOURCE_REMOVE;
}

enum class Destination { Ours, Other, Unknown };

// The window the drag was dropped on, as GDK found it under the pointer.
// X11 names the toplevel it sent the drop to, ours or another program's.
// A Wayland compositor names no window to the source (the pointer has left
// every surface of ours while it drags): unknown, and the drop then goes to
// our own view exactly when the compositor hands the view the drop.
Destination destination(GdkDragContext* context) {
  GdkWindow* dest = gdk_drag_context_get_dest_window(context);
  GdkWindow* view = state.view ? gtk_widget_get_window(state.view) : nullptr;
  if (!dest || !view) return Destination::Unknown;
  GdkWindow* ours = gdk_window_get_toplevel(view);
  if (dest == ours || gdk_window_get_toplevel(dest) == ours) return Destination::Ours;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(dest) && GDK_IS_X11_WINDOW(ours) && gdk_x11_window_get_xid(dest) == gdk_x11_window_get_xid(ours))
    return Destination::Ours;
#endif
  return Destination::Other;
}

// Dropped on another application: the gesture is over, and the core frees
// the drag at once; the receiver's answer follows when the drag ends.
void dropped_outside(GdkDragContext* context, Drag& d) {
  d.outside = true;
  send({{"kind", "end"}, {"token", d.token}, {"accepted", true}, {"outside", true}});
  d.answer_timer = g_timeout_add_seconds(kAnswerSeconds, on_no_answer, context);
}

// A drop whose window was unknown and that the view did not receive in
// the meantime went to another application.
gboolean on_undecided(gpointer p) {
  auto* context = static_cast<GdkDragContext*>(p);
  Drag* d = drag_of(context);
  if (!d) return G_SOURCE_REMOVE;
  d->decide_timer = 0;
  if (!d->dropped_in_view) dropped_outside(context, *d);
  return G_SOURCE_REMOVE;
}

// The button went up over a receiver that takes the drop. The view's own
// drop handler may run before or after this: X11 tells the source first,
// a Wayland compositor either one first.
void on_drop_performed(GdkDragContext* context, gint, gpointer) {
  Drag* d = drag_of(context);
  if (!d) return;
  if (state.live == context) state.live = nullptr;
  d->dropped = true;
  if (d->dropped_in_view) return;
  switch (destination(context)) {
    case Destination::Ours: d->inside = true; return;  // the view's drop handler follows
    case Destination::Other: dropped_outside(context, *d); return;
    case Destination::Unknown:
      // The compositor sends the view its drop with this one; the events
      // already read are handled before this timer, later ones within it.
      d->decide_timer = g_timeout_add_full(G_PRIORITY_LOW, kDecideMs, on_undecided, context, nullptr);
      return;
  }
}

// Ends the drags that still wait for a receiver's answer: a new drag means
// the user has moved on.
void end_waiting() {
  std::vector<GdkDragContext*> waiting;
  for (auto& [context, d] : state.drags)
    if (d.outside) waiting.push_back(context);
  for (auto* context : waiting)
    if (Drag* d = drag_of(context)) {
      if (d->answer_timer) g_source_remove(d->answer_timer);
      d->answer_timer = 0;
      d->no_answer = true;
      gtk_drag_cancel(context);
    }
}

int begin(const char* token, const char* files, const char* targets, drag::Callback callback) {
  if (!state.view || state.live || !state.button_held) return 0;
  std::vector<std::string> uris;
  std::vector<Rect> rects;
  try {
    for (const auto& f : base::Json::parse(files)) uris.push_back(f.get<std::string>());
    for (const auto& t : base::Json::parse(targets))
      rects.push_back({t.at("x").get<double>(), t.at("y").get<double>(), t.at("width").get<double>(),
                       t.at("height").get<double>()});
  } catch (const std::exception&) {
    return 0;
  }
  if (uris.empty()) return 0;
  std::string list;
  for (const auto& u : uris) {
    if (u.empty() || u.find_first_of("\r\n", 0) != std::string::npos) return 0;
    list += u + "\r\n";
  }
  end_waiting();

  GtkTargetList* target_list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(target_list, gdk_atom_intern_static_string(transfer::kUriListTarget), 0, kUriList);
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(state.view, target_list, GDK_ACTION_COPY, 1, nullptr,
                                      static_cast<gint>(state.pointer_x), static_cast<gint>(state.pointer_y));
  gtk_target_list_unref(target_list);
  if (!context) return 0;
  state.callback = callback;
  state.live = context;
  state.button_held = false;  // the drag's own grab takes the release
  Drag& d = state.drags[context];
  d = Drag{};
  d.token = token;
  d.uris = std::move(list);
  d.targets = std::move(rects);
  g_signal_connect(context, "drop-performed", G_CALLBACK(on_drop_performed), nullptr);
  return 1;
}

void accept(const char* token, int accepted) {
  Drag* d = state.live ? drag_of(state.live) : nullptr;
  if (d && d->token == token) d->accepted = accepted != 0;
}

// No promised files are handed out on this desktop: nothing waits for a
// completion.
void complete(const char*, const char*) {}

// A receiver asks for the files: the list of the originals, at once.
void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint, gpointer) {
  Drag* d = drag_of(context);
  if (!d) return;
  g_signal_stop_emission_by_name(widget, "drag-data-get");
  if (info != kUriList) return;
  d->asked = true;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(d->uris.data()),
                         static_cast<gint>(d->uris.size()));
}

// The overlay part: the page's folders are the only drop targets in the window.
void update_pointer(Drag& d, int x, int y) {
  d.inside = true;
  d.accepted = false;
  for (const auto& r : d.targets)
    if (r.contains(x, y)) {
      d.accepted = true;
      break;
    }
  send({{"kind", "hover"}, {"token", d.token}, {"x", double(x)}, {"y", double(y)}});
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  Drag* d = live_drag(context);
  if (!d) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  update_pointer(*d, x, y);
  gdk_drag_status(context, d->accepted ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (gtk_drag_get_source_widget(context) != state.view) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // Also sent just before a drop on the view: only the live drag leaves.
  if (Drag* d = live_drag(context)) d->inside = d->accepted = false;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context) != state.view) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  // The drag dropped here: still the live one when the receiver hears of
  // the drop first, else the one the source saw dropped and did not find
  // dropped elsewhere.
  Drag* d = state.live ? drag_of(state.live) : nullptr;
  if (!d)
    for (auto& [_, candidate] : state.drags)
      if (candidate.dropped && !candidate.outside && !candidate.dropped_in_view) d = &candidate;
  if (d) {
    if (d->decide_timer) g_source_remove(d->decide_timer);
    d->decide_timer = 0;
    d->inside = true;
    d->dropped_in_view = true;
    update_pointer(*d, x, y);
    d->taken_in_view = d->accepted;
    if (d->accepted)
      send({{"kind", "drop"}, {"token", d->token}, {"x", double(x)}, {"y", double(y)}, {"moving", false}});
  }
  gtk_drag_finish(context, d && d->accepted, FALSE, time);
  return TRUE;
}

gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer) {
  if (Drag* d = drag_of(context)) d->failed = true;
  return FALSE;
}

// Whether the receiver finished the drop with success. Under X11 its answer
// comes with the end of the drag, and a receiver that refuses the drop (even
// one that took the list while the pointer passed over it) ends the drag
// without "drag-failed". Under Wayland a refusal cancels the drag, which
// fails, and GDK keeps no answer to ask for.
bool receiver_succeeded(GdkDragContext* context) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DRAG_CONTEXT(context)) return gdk_drag_drop_succeeded(context);
#endif
  (void)context;
  return true;
}

gboolean on_expire(gpointer p) {
  auto* token = static_cast<std::string*>(p);
  send({{"kind", "expire"}, {"token", *token}});
  return G_SOURCE_REMOVE;
}

void on_end(GtkWidget* widget, GdkDragContext* context, gpointer) {
  auto it = state.drags.find(context);
  if (it == state.drags.end()) return;
  g_signal_stop_emission_by_name(widget, "drag-end");
  Drag d = std::move(it->second);
  state.drags.erase(it);
  if (state.live == context) state.live = nullptr;
  if (d.answer_timer) g_source_remove(d.answer_timer);
  // Ended before the view received the drop: it went elsewhere.
  if (d.decide_timer) {
    g_source_remove(d.decide_timer);
    if (!d.dropped_in_view) {
      d.outside = true;
      send({{"kind", "end"}, {"token", d.token}, {"accepted", true}, {"outside", true}});
    }
  }
  g_signal_handlers_disconnect_by_func(context, reinterpret_cast<gpointer>(on_drop_performed), nullptr);
  if (d.outside) {
    const bool taken = !d.failed && d.asked && receiver_succeeded(context);
    const char* outcome = d.no_answer ? "no-answer" : taken ? "taken" : "refused";
    send({{"kind", "offered"}, {"token", d.token}, {"outcome", outcome}});
  } else {
    // Only a drop on a page folder keeps the core's drag for the copy; any
    // other end lets it go at once, so the next drag is not told busy.
    send({{"kind", "end"}, {"token", d.token}, {"accepted", !d.failed && d.dropped_in_view && d.taken_in_view}});
  }
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kExpireSeconds, on_expire, new std::string(d.token),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
}

// The view's own pointer events, seen before the web view handles them.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button == 1) {
    if (event->type == GDK_BUTTON_PRESS) state.button_held = true;
    if (event->type == GDK_BUTTON_RELEASE) state.button_held = false;
  }
  state.pointer_x = event->x;
  state.pointer_y = event->y;
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
  state.pointer_x = event->x;
  state.pointer_y = event->y;
  if (!(event->state & GDK_BUTTON1_MASK)) state.button_held = false;
  return FALSE;
}

gboolean on_grab_lost(GtkWidget*, GdkEvent*, gpointer) {
  state.button_held = false;
  return FALSE;
}

}  // namespace

void install(host::Host& host, GtkWidget* view) {
  state.view = view;
  if (auto cache = host.cache_dir()) remove_ended_staging(*cache / "drag-staging");
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_pointer_motion), nullptr);
  g_signal_connect(view, "grab-broken-event", G_CALLBACK(on_grab_lost), nullptr);
  g_signal_connect(view, "focus-out-event", G_CALLBACK(on_grab_lost), nullptr);
  g_signal_connect(view, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(view, "drag-end", G_CALLBACK(on_end), nullptr);
  drag::register_native({begin, accept, complete});
}

}  // namespace drag_source
