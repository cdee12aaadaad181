// Programs started from the window (an editor from "Open in…", the file
// manager or a link's handler through xdg-open) may take the focus: each is
// given the startup notification id the display system hands out for it
// (X11). GDK makes it, on the main thread; a pool thread that starts the
// program waits for it.
//
// On Wayland GTK 3 would ask the compositor for an XDG activation token and
// wait for the answer without a limit on the main thread; under sway that
// wait did not end after a click in the window (the window hung), so no
// token is asked for there until it can be asked with a bounded wait.
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "handoff/native.hpp"
#include "window_host.hpp"

// Last: X11's own macros (Status, None, ...) would break the headers above.
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace window {

namespace {

// A display that gives no token in this time is not waited for longer.
constexpr auto kTokenWait = std::chrono::seconds(5);

std::vector<std::string> make_environment(const std::string& desktop_file) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return {};
#endif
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

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<std::string>> result;
};

}  // namespace

std::vector<std::string> launch_environment(const std::string& desktop_file) {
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
        auto environment = make_environment(job->desktop_file);
        std::lock_guard lk(job->pending->m);
        job->pending->result = std::move(environment);
        job->pending->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new Job{pending, desktop_file}, [](gpointer p) { delete static_cast<Job*>(p); });
  std::unique_lock lk(pending->m);
  if (!pending->cv.wait_for(lk, kTokenWait, [&] { return pending->result.has_value(); })) return {};
  return std::move(*pending->result);
}

void install_launch_environment() { workflow::native::set_launch_environment(launch_environment); }

}  // namespace window
