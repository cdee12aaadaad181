// Programs started from the window (an editor from "Open in…", the file
// manager or a link's handler through xdg-open) may take the focus: each is
// given what the display system hands out for it, made on the main thread
// while a pool thread that starts the program waits for it.
//
// On X11 that is GDK's startup notification id. On Wayland it is an XDG
// activation token (xdg-activation-v1), asked for here and not through GDK:
// GTK 3 waits for the compositor's answer without a limit, reading the
// display itself from inside the main loop, and under sway that wait did
// not end after a click in the window. Here nothing reads the display but
// GTK's own event source: the answer arrives on a queue of this file's own,
// which the main loop empties at each turn; a compositor that gives no
// token within a short time is not waited for longer, and the program
// starts without one.
//
// The token names the seat and the serial of the user's last click or key
// press in the window. GTK 3 keeps that serial to itself, so this file binds
// the seat once more, on its own queue, and notes the serials of its presses
// (the compositor sends each event with one serial to all of a client's
// pointers and keyboards).
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "handoff/native.hpp"
#include "window_host.hpp"

// Last: X11's own macros (Status, None, ...) would break the headers above.
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#ifdef KAVRO_XDG_ACTIVATION
#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"
#endif
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace window {

namespace {

// A display that gives no startup id in this time is not waited for longer.
constexpr auto kTokenWait = std::chrono::seconds(5);

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

// The X11 startup notification id for the program of `desktop_file`.
std::vector<std::string> make_environment(const std::string& desktop_file) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || on_wayland()) return {};
  GAppInfo* info = nullptr;
  if (!desktop_file.empty()) info = G_APP_INFO(g_desktop_app_info_new_from_filename(desktop_file.c_str()));
  if (!info) info = g_app_info_create_from_commandline("xdg-open", "xdg-open", G_APP_INFO_CREATE_NONE, nullptr);
  if (!info) return {};
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  if (time == GDK_CURRENT_TIME && GDK_IS_X11_DISPLAY(display)) time = gdk_x11_display_get_user_time(display);
#endif
  gdk_app_launch_context_set_timestamp(context, time);
  char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
  g_object_unref(context);
  g_object_unref(info);
  std::vector<std::string> out;
  if (id && *id) out.push_back(std::string("DESKTOP_STARTUP_ID=") + id);
  g_free(id);
  return out;
}

// The environment a program gets with a Wayland activation token: the
// freedesktop name, and the startup id older toolkits read it from (as GIO
// passes it on Wayland).
std::vector<std::string> token_environment(const std::string& token) {
  if (token.empty()) return {};
  return {"XDG_ACTIVATION_TOKEN=" + token, "DESKTOP_STARTUP_ID=" + token};
}

#if defined(GDK_WINDOWING_WAYLAND) && defined(KAVRO_XDG_ACTIVATION)

// The compositor's answer is waited for this long (it comes at once).
constexpr guint kActivationDeadlineMs = 2000;

// Everything below is used on the main thread only.
struct Activation {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_display* wrapper = nullptr;
  wl_registry* registry = nullptr;
  xdg_activation_v1* manager = nullptr;
  std::uint32_t manager_name = 0;
  wl_seat* seat = nullptr;
  std::uint32_t seat_name = 0;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::optional<std::uint32_t> serial;  // of the last press in the window
};
Activation* g_activation = nullptr;

// Bound at version 1: only the version's events come. Presses note their serial.
void pointer_button(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t, std::uint32_t,
                    std::uint32_t state) {
  if (state == WL_POINTER_BUTTON_STATE_PRESSED) static_cast<Activation*>(data)->serial = serial;
}
// Filled by name: the listener types grow with libwayland's versions.
const wl_pointer_listener kPointerListener = [] {
  wl_pointer_listener l{};
  l.enter = [](void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {};
  l.leave = [](void*, wl_pointer*, std::uint32_t, wl_surface*) {};
  l.motion = [](void*, wl_pointer*, std::uint32_t, wl_fixed_t, wl_fixed_t) {};
  l.button = pointer_button;
  l.axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {};
  return l;
}();

void keyboard_key(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t, std::uint32_t state) {
  if (state == WL_KEYBOARD_KEY_STATE_PRESSED) static_cast<Activation*>(data)->serial = serial;
}
const wl_keyboard_listener kKeyboardListener = [] {
  wl_keyboard_listener l{};
  l.keymap = [](void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); };
  l.enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {};
  l.leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {};
  l.key = keyboard_key;
  l.modifiers = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {};
  return l;
}();

void seat_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* a = static_cast<Activation*>(data);
  const bool pointer = caps & WL_SEAT_CAPABILITY_POINTER, keyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
  if (pointer && !a->pointer) {
    a->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(a->pointer, &kPointerListener, a);
  } else if (!pointer && a->pointer) {
    wl_pointer_destroy(a->pointer);
    a->pointer = nullptr;
  }
  if (keyboard && !a->keyboard) {
    a->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(a->keyboard, &kKeyboardListener, a);
  } else if (!keyboard && a->keyboard) {
    wl_keyboard_destroy(a->keyboard);
    a->keyboard = nullptr;
  }
}
const wl_seat_listener kSeatListener = {.capabilities = seat_capabilities,
                                        .name = [](void*, wl_seat*, const char*) {}};

void forget_seat(Activation* a) {
  if (a->pointer) wl_pointer_destroy(a->pointer);
  if (a->keyboard) wl_keyboard_destroy(a->keyboard);
  if (a->seat) wl_seat_destroy(a->seat);
  a->pointer = nullptr;
  a->keyboard = nullptr;
  a->seat = nullptr;
  a->serial.reset();
}

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t) {
  auto* a = static_cast<Activation*>(data);
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0 && !a->manager) {
    a->manager = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    a->manager_name = name;
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !a->seat) {
    a->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    a->seat_name = name;
    wl_seat_add_listener(a->seat, &kSeatListener, a);
  }
}
void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* a = static_cast<Activation*>(data);
  if (a->seat && name == a->seat_name) forget_seat(a);
  if (a->manager && name == a->manager_name) {
    xdg_activation_v1_destroy(a->manager);
    a->manager = nullptr;
  }
}
const wl_registry_listener kRegistryListener = {registry_global, registry_global_remove};

// Takes what GTK's event source read for this file's queue, at every turn
// of the main loop before it sleeps. Never reads the display itself.
gboolean drain_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  if (g_activation) wl_display_dispatch_queue_pending(g_activation->display, g_activation->queue);
  return FALSE;
}
gboolean drain_check(GSource*) { return FALSE; }
gboolean drain_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
GSourceFuncs kDrainFuncs = {drain_prepare, drain_check, drain_dispatch, nullptr, nullptr, nullptr};

// Binds the seat and the activation manager on a queue of this file's own.
void start_activation() {
  GdkDisplay* display = gdk_display_get_default();
  if (g_activation || !display || !on_wayland()) return;
  auto* a = new Activation;
  a->display = gdk_wayland_display_get_wl_display(display);
  a->queue = wl_display_create_queue(a->display);
  a->wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(a->display));
  if (!a->queue || !a->wrapper) {
    if (a->wrapper) wl_proxy_wrapper_destroy(a->wrapper);
    if (a->queue) wl_event_queue_destroy(a->queue);
    delete a;
    return;
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(a->wrapper), a->queue);
  a->registry = wl_display_get_registry(a->wrapper);
  wl_registry_add_listener(a->registry, &kRegistryListener, a);
  wl_display_flush(a->display);
  g_activation = a;
  GSource* source = g_source_new(&kDrainFuncs, sizeof(GSource));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_name(source, "activation tokens");
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// One request for a token: ends with the compositor's answer or at the
// deadline, whichever comes first, and then calls `done` once.
struct TokenRequest {
  xdg_activation_token_v1* token = nullptr;
  guint timer = 0;
  std::function<void(std::string)> done;
};

void finish(TokenRequest* r, const char* token) {
  if (r->timer) g_source_remove(r->timer);
  xdg_activation_token_v1_destroy(r->token);
  auto done = std::move(r->done);
  delete r;
  done(token ? token : "");
}

void token_done(void* data, xdg_activation_token_v1*, const char* token) { finish(static_cast<TokenRequest*>(data), token); }
const xdg_activation_token_v1_listener kTokenListener = {token_done};

// The surface of the window that has the keyboard focus, if one of ours has.
wl_surface* focused_surface() {
  wl_surface* surface = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !surface; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gtk_window_is_active(w) && gdk && GDK_IS_WAYLAND_WINDOW(gdk)) surface = gdk_wayland_window_get_wl_surface(gdk);
  }
  g_list_free(windows);
  return surface;
}

// Asks the compositor for a token for the program of `desktop_file`; `done`
// gets it, or "" where the compositor has no activation or misses the
// deadline.
void request_token(const std::string& desktop_file, std::function<void(std::string)> done) {
  Activation* a = g_activation;
  if (a) wl_display_dispatch_queue_pending(a->display, a->queue);
  if (!a || !a->manager) {
    done("");
    return;
  }
  auto* r = new TokenRequest;
  r->done = std::move(done);
  r->token = xdg_activation_v1_get_activation_token(a->manager);
  xdg_activation_token_v1_add_listener(r->token, &kTokenListener, r);
  if (a->seat && a->serial) xdg_activation_token_v1_set_serial(r->token, *a->serial, a->seat);
  if (wl_surface* surface = focused_surface()) xdg_activation_token_v1_set_surface(r->token, surface);
  if (!desktop_file.empty()) {
    const std::string id = std::filesystem::path(desktop_file).stem().string();
    if (g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr))
      xdg_activation_token_v1_set_app_id(r->token, id.c_str());
  }
  xdg_activation_token_v1_commit(r->token);
  wl_display_flush(a->display);
  r->timer = g_timeout_add(kActivationDeadlineMs, [](gpointer p) -> gboolean {
    auto* request = static_cast<TokenRequest*>(p);
    request->timer = 0;
    finish(request, nullptr);
    return G_SOURCE_REMOVE;
  }, r);
}

#else

void start_activation() {}
void request_token(const std::string&, std::function<void(std::string)> done) { done(""); }

#endif

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<std::string>> result;
  void give(std::vector<std::string> environment) {
    std::lock_guard lk(m);
    result = std::move(environment);
    cv.notify_all();
  }
};

}  // namespace

std::vector<std::string> launch_environment(const std::string& desktop_file) {
  // The main thread cannot wait for the compositor's answer, which its own
  // loop reads: there a Wayland start goes without a token.
  if (on_main_thread()) return make_environment(desktop_file);
  auto pending = std::make_shared<Pending>();
  struct Job {
    std::shared_ptr<Pending> pending;
    std::string desktop_file;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        // Outside the main loop (start-up, shutdown) GLib runs this at once
        // on the calling thread: no GTK or Wayland call from there.
        if (!on_main_thread()) {
          job->pending->give({});
          return G_SOURCE_REMOVE;
        }
        if (on_wayland()) {
          request_token(job->desktop_file, [pending = job->pending](std::string token) {
            pending->give(token_environment(token));
          });
        } else {
          job->pending->give(make_environment(job->desktop_file));
        }
        return G_SOURCE_REMOVE;
      },
      new Job{pending, desktop_file}, [](gpointer p) { delete static_cast<Job*>(p); });
  std::unique_lock lk(pending->m);
  if (!pending->cv.wait_for(lk, kTokenWait, [&] { return pending->result.has_value(); })) return {};
  return std::move(*pending->result);
}

void install_launch_environment() {
  start_activation();
  workflow::native::set_launch_environment(launch_environment);
}

}  // namespace window
