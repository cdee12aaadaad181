#include "window_host.hpp"

#include "drag_source.hpp"

#include <cairo.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/asset_scope.hpp"
#include "host/assets.hpp"
#include "base/fs.hpp"
#include "base/pool.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "library/store_health.hpp"
#include "sync/xmp.hpp"
#include "startup_failure.hpp"

namespace window {

namespace {

// The page's end of the bridge, injected at document start into the top
// frame of the packaged page only. Calls resolve with an envelope; events
// arrive through `_emit` with their payload already parsed.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__kavro) return;
  const handler = window.webkit.messageHandlers.kavro;
  let sink = null;
  Object.defineProperty(window, "__kavro", {
    value: Object.freeze({
      invoke: (cmd, args) => handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }),
      sink: (fn) => { sink = typeof fn === "function" ? fn : null; },
      _emit: (name, payload) => { if (sink) { sink(name, payload); return true; } return false; },
    }),
  });
})();)JS";

// Runs in the page with the locals `name` and `payload` (JSON text): the
// payload is passed as an argument, never pasted into script text.
constexpr const char* kEmitScript = "return window.__kavro ? window.__kavro._emit(name, JSON.parse(payload)) : false;";

// Runs `fn` from the main loop once, on the main thread.
void call_from_main_loop(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(d))();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kavro-sorvin: main-thread task failed: %s\n", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// The page's pending reply: answered once, released on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PendingReply() {
    auto* reply = reply_;
    auto* ctx = ctx_;
    auto release = [reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (on_main_thread()) release();
    else call_from_main_loop(release);
  }
  void answer(const commands::Reply& r) {
    if (answered_) return;
    answered_ = true;
    std::string env = bridge::envelope(r);
    JSCValue* v = jsc_value_new_from_json(ctx_, env.c_str());
    if (v) {
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply_, "reply is not JSON");
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  bool answered_ = false;
};

std::string jsc_text(JSCValue* v) {
  if (!v || !jsc_value_is_string(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

GBytes* bytes_of(std::string&& data) {
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    owned);
}

void finish(WebKitURISchemeRequest* request, int status, std::string body, const std::string& type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = bytes_of(std::move(body));
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
}

bool is_page_uri(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string prefix = std::string(context::kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// ---- GTK/WebKit trampolines ----

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WindowHost*>(self)->on_message(value, reply);
  return TRUE;
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowHost*>(self)->close_request();
  return TRUE;  // the host holds every native close; the decision comes later
}

void on_destroy_cb(GtkWidget*, gpointer self) { static_cast<WindowHost*>(self)->on_window_destroyed(); }

gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        std::fprintf(stderr, "kavro-sorvin: navigation refused: %s\n", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(resp)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);  // never a download
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<WindowHost*>(self)->on_page_gone();
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowHost*>(self)->on_load_finished();
}

void on_view_close_cb(WebKitWebView*, gpointer self) { static_cast<WindowHost*>(self)->on_view_close(); }

gboolean on_configure_cb(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<WindowHost*>(self)->on_window_configured();
  return FALSE;
}

gboolean on_window_state_cb(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<WindowHost*>(self)->on_window_state(e->new_window_state, e->changed_mask);
  return FALSE;
}

gboolean on_view_key_cb(GtkWidget*, GdkEventKey*, gpointer self) {
  static_cast<WindowHost*>(self)->on_view_key();
  return FALSE;  // the page still gets the key
}

void on_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<WindowHost*>(self)->on_web_process_terminated(reason);
}

gboolean on_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // The page draws its own context menus; text fields and selected text keep
  // the web view's editing menu (no navigation items).
  if (hit && (webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit)))
    return FALSE;
  return TRUE;
}

WebKitWebView* on_automation_view_cb(WebKitAutomationSession*, gpointer self) {
  return static_cast<WindowHost*>(self)->view();
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kavro-sorvin");
  webkit_application_info_set_version(info, KAVRO_VERSION_MAJOR, KAVRO_VERSION_MINOR, KAVRO_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view_cb), self);
}

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// ---- the host ----

// Progress is drawn a few times a second at most: a transfer of a thousand
// small photos sends an event per file, and handing each to the page kept the
// main loop and the page so busy that clicks (Cancel among them) waited for
// seconds.
constexpr auto kProgressSpacing = std::chrono::milliseconds(100);
// How long WebKit may take to put the page's last storage writes on disk.
constexpr auto kStorageSettle = std::chrono::seconds(1);

WindowHost::WindowHost(const context::ApplicationContext& ctx, Options options)
    : ctx_(ctx), options_(std::move(options)), events_({"transfer-progress", "layout-progress"}, kProgressSpacing) {}

WindowHost::~WindowHost() {
  store::on_damage(nullptr);
  release_menus();
}

std::expected<host::fs::path, std::string> WindowHost::data_dir() {
  return host::xdg_app_folder("XDG_DATA_HOME", ".local/share");
}
std::expected<host::fs::path, std::string> WindowHost::cache_dir() {
  return host::xdg_app_folder("XDG_CACHE_HOME", ".cache");
}
std::expected<host::fs::path, std::string> WindowHost::resources_dir() { return host::program_folder(); }
std::optional<host::fs::path> WindowHost::downloads_dir() { return host::xdg_downloads_folder(); }
host::fs::path WindowHost::home_dir() { return base::home_folder(); }
std::string WindowHost::version() const { return ctx_.version; }

void WindowHost::post_main(std::function<void()> fn) { call_from_main_loop(std::move(fn)); }

void WindowHost::emit(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lock(events_lock_);
    events_.push(event, payload_json);
    if (delivery_armed_) return;
    delivery_armed_ = true;
  }
  // Below the priority of input and of the page's calls: a click, and the
  // cancel it sends, never wait behind the events already queued.
  auto* self = this;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        static_cast<WindowHost*>(p)->deliver_events();
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
}

void WindowHost::deliver_events() {
  EventQueue::Taken taken;
  {
    std::lock_guard lock(events_lock_);
    taken = events_.take(EventQueue::Clock::now());
    delivery_armed_ = taken.wait.has_value();
  }
  for (const auto& e : taken.events) push_event(e.name, e.payload);
  if (!taken.wait) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*taken.wait).count();
  g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(std::max<long long>(ms, 1)),
      [](gpointer p) -> gboolean {
        static_cast<WindowHost*>(p)->deliver_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WindowHost::push_event(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "name", "s", base::lossy_utf8(event).c_str());
  g_variant_dict_insert(&d, "payload", "s", base::lossy_utf8(payload_json).c_str());
  webkit_web_view_call_async_javascript_function(view_, kEmitScript, -1, g_variant_dict_end(&d), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void WindowHost::exit(int code) { end_after_storage(code, {}); }

void WindowHost::end_after_storage(int code, std::vector<std::string> then_start) {
  post_main([this, code, then_start = std::move(then_start)]() mutable {
    exit_code_ = code;
    shutting_down_ = true;  // the caller already waited (quit_app)
    if (window_) gtk_widget_destroy(window_);
    // As at any close: the page's web storage reaches the disk first, also
    // before the program started in this one's place reads it.
    auto* start = new std::vector<std::string>(std::move(then_start));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kStorageSettle).count()),
        [](gpointer p) -> gboolean {
          const auto& argv = *static_cast<std::vector<std::string>*>(p);
          if (!argv.empty())
            if (auto r = host::spawn_detached(argv); !r)
              std::fprintf(stderr, "kavro-sorvin: restart failed: %s\n", r.error().c_str());
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        start, [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
  });
}

void WindowHost::restart() {
  // The installed program, not /proc/self/exe: after an update that names
  // the replaced tree. Through kavro-sorvin beside it, as any start.
  auto self = host::installed_program().parent_path() / "kavro-sorvin";
  std::vector<std::string> argv = options_.argv;
  if (argv.empty()) argv.push_back(self.string());
  else argv[0] = self.string();
  end_after_storage(0, std::move(argv));
}

// The desktop's opener as host::spawn_opener starts it, with the token that
// lets the program it starts take the focus added to the environment.
std::expected<void, std::string> WindowHost::open_external(const std::string& target) {
  const std::vector<std::string> token = launch_environment("");
  if (token.empty()) return host::spawn_opener({"xdg-open", target}, host::kOpenerSettle);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::ranges::none_of(token, [&](const std::string& t) { return t.starts_with(name); }))
      environment.emplace_back(entry);
  }
  environment.insert(environment.end(), token.begin(), token.end());
  base::RunLimits limits;
  limits.timeout = host::kOpenerSettle;
  limits.keep_on_timeout = true;
  limits.search_path = true;
  limits.out = base::Stream::Discard;
  limits.err = base::Stream::Inherit;
  limits.environment = std::move(environment);
  auto r = base::run({"xdg-open", target}, limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  if (r.timed_out || r.exit_code == 0) return {};
  const std::string how = r.signal ? "signal " + std::to_string(r.signal) : "exit status " + std::to_string(r.exit_code);
  return std::unexpected("xdg-open found no application to open it (" + how + ")");
}

void WindowHost::add_command(commands::Command command) {
  if (dispatcher_) dispatcher_->add(command);
  extra_commands_.push_back(std::move(command));
}

void WindowHost::attach(std::shared_ptr<app::AppState> state) {
  state_ = std::move(state);
  dispatcher_ = std::make_unique<commands::Dispatcher>(*this, state_);
  for (const auto& c : extra_commands_) dispatcher_->add(c);
  // The first answer (from any thread) that finds the catalogue damaged
  // leads to the dialog a damaged catalogue gets at start-up.
  store::on_damage([this](const std::string& text) { post_main([this, text] { catalog_damaged(text); }); });
}

void WindowHost::reload_page() {
  // The page comes back believing the window is not full screen: make it so.
  if (fullscreen_ && window_) gtk_window_unfullscreen(GTK_WINDOW(window_));
  if (view_) webkit_web_view_reload(view_);
}

void WindowHost::catalog_damaged(const std::string& error) {
  if (damage_told_ || shutting_down_ || !state_ || store::unsaved(state_->catalog)) return;
  damage_told_ = true;
  auto failure = app::explain_setup_failure(state_->catalog.parent_path(), error, {});
  failure.problem = app::SetupProblem::Damaged;
  switch (ask_recovery(window_, failure, true)) {
    case Recovery::Restore:
      // As for quit: a running transfer is asked to stop and waited for, then
      // the writers; the catalogue is swapped while nothing uses it, and the
      // program starts again on the restored one (no connection of this
      // process ever touches the new file).
      // The catalogue is closed first: from now on no save, viewed flag or
      // transfer opens it (a save fails and is told as not saved), so no
      // mark said to be saved goes into the file put aside.
      store::close_catalog(state_->catalog);
      base::Pool::shared().submit([this, failure] {
        try {
          app::wait_for_quit(app::quit_waits());
          xmp::drop_kept_connections();
        } catch (...) {
        }
        post_main([this, failure] {
          if (restore_catalog(window_, failure)) return restart();
          // Read-only before it opens again: nothing writes it meanwhile.
          store::keep_read_only(state_->catalog,
                                {app::problem_name(failure.problem), base::lossy_utf8(failure.error)});
          store::reopen_catalog(state_->catalog);
          go_on_without_saving(failure);
        });
      });
      return;
    case Recovery::WithoutSaving:
      go_on_without_saving(failure);
      return;
    case Recovery::Quit:
      base::Pool::shared().submit([this] {
        try {
          app::wait_for_quit(app::quit_waits());
        } catch (...) {
        }
        exit(0);
      });
      return;
  }
}

void WindowHost::go_on_without_saving(const app::SetupFailure& failure) {
  store::keep_read_only(state_->catalog, {app::problem_name(failure.problem), base::lossy_utf8(failure.error)});
  reload_page();
}

namespace {

// The build's window icons (RGBA, smallest first) as the window's icon list.
void set_window_icons(GtkWindow* window, std::span<const assets::Icon> icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) continue;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    list = g_list_append(list, pixbuf);
  }
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

void WindowHost::create_window() {
  const auto& w = ctx_.main_window();

  // One context for the one view: packaged page, asset scheme, automation.
  std::string data = data_dir().value_or(host::fs::path("/nonexistent")).string();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (data + "/webview").c_str(), "base-cache-directory", (data + "/webview/cache").c_str(),
      nullptr);
  web_ctx_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm, nullptr));
  g_object_unref(dm);
  webkit_web_context_set_cache_model(web_ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web_ctx_, "app", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<WindowHost*>(self)->on_app_request(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_ctx_, "asset",
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<WindowHost*>(self)->on_asset_request(r); }, this,
      nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_ctx_);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(on_automation_started_cb), this);
  }

  // The bridge: one message handler with reply, the page's script interface.
  ucm_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "kavro", nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::kavro", G_CALLBACK(on_message_cb), this);
  std::string allow = std::string(context::kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
#ifdef KAVRO_TEST_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm_,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  read_memory();
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close_cb), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_view_key_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated_cb), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu_cb), this);
  drag_source::install(*this, GTK_WIDGET(view_));

  // The window "main".
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, w.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  // The configured size, but never larger than the monitor's usable area (a
  // 1440 x 920 window on a 1440 x 900 screen would hide the page's bottom).
  int width = static_cast<int>(w.width), height = static_cast<int>(w.height);
  // The size the window had when it last closed, within the same bounds.
  if (memory_.width > 0 && memory_.height > 0) {
    width = memory_.width;
    height = memory_.height;
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      // The work area where the display system tells it (X11 with a window
      // manager), else the monitor's whole size (GTK 3 on Wayland knows no
      // work area and gives that), less a margin for the desktop's panels
      // and the window's own title bar, which a tiling or headless
      // compositor would otherwise push off the screen.
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width <= 0 || area.height <= 0) gdk_monitor_get_geometry(monitor, &area);
      if (area.width > 0 && area.height > 0) {
        auto usable = [](int side) { return side - std::max(48, side / 20); };
        width = std::min(width, usable(area.width));
        height = std::min(height, usable(area.height));
      }
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  if (memory_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  // Until the page paints, the window and the view show the page's own
  // background in the theme last used, not an empty light-grey window.
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "kavro-main");
  paint_theme();
  set_window_icons(GTK_WINDOW(window_), ctx_.window_icons);
  // Where the icon theme holds the installed icon, the window names it too
  // (Wayland ignores the icon list; the desktop finds the entry by app id).
  gtk_window_set_default_icon_name(host::kIdentifier);
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(w.min_width);
  geo.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), w.always_on_top);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_cb), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_cb), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state_cb), this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show_all(window_);
  if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, (std::string(context::kPageOrigin) + "/" + w.url).c_str());

  if (options_.timeout_seconds > 0) {
    g_timeout_add_seconds(
        static_cast<guint>(options_.timeout_seconds),
        [](gpointer) -> gboolean {
          std::fprintf(stderr, "kavro-sorvin: test time-out reached\n");
          std::fflush(nullptr);
          ::_exit(5);
        },
        nullptr);
  }
}

int WindowHost::run() {
  gtk_main();
  // The workers finish what they started before the process ends.
  if (!base::Pool::shared().wait_idle(std::chrono::seconds(30)))
    std::fprintf(stderr, "kavro-sorvin: background work still running at exit\n");
  return exit_code_;
}

// ---- closing ----

void WindowHost::close_request() {
  if (!window_ || shutting_down_) return;
  bool may_close = app::close_requested();  // asks a running transfer to cancel
  auto it = listeners_.find(bridge::kCloseRequested);
  if (it != listeners_.end() && !it->second.empty()) {
    // The page decides: it reads the keys typed before the close (they may
    // still wait in the view's queue), awaits its own writes, then destroys
    // the window.
    push_event(bridge::kCloseRequested, "{\"keys\":" + std::to_string(keys_to_page_) + "}");
    return;
  }
  if (may_close) destroy_window();
}

void WindowHost::destroy_window() {
  if (window_) gtk_widget_destroy(window_);
}

void WindowHost::on_window_destroyed() {
  write_memory();
  window_ = nullptr;
  box_ = nullptr;
  view_ = nullptr;
  menubar_ = nullptr;
  begin_shutdown();
}

void WindowHost::begin_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  // The window is gone, the process is not: a transfer, an update install
  // or a metadata write finishes (or cancels) first.
  // The page's web storage (its open folders, its preferences) reaches the
  // disk a moment after the page writes it, in WebKit's own process, which
  // ends with this one: the process ends no sooner than a second after the
  // window, so what the page wrote last is kept.
  const auto closed = std::chrono::steady_clock::now();
  std::thread([this, closed] {
    app::wait_for_quit(app::quit_waits());
    std::this_thread::sleep_until(closed + kStorageSettle);
    post_main([] { gtk_main_quit(); });
  }).detach();
}

void WindowHost::on_view_close() {
  // window.close() in the page, or the end of a WebDriver session.
  if (options_.automation) destroy_window();
  else close_request();
}

void WindowHost::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  std::fprintf(stderr, "kavro-sorvin: the page's process ended (%d)\n", static_cast<int>(reason));
  on_page_gone();
  if (view_ && reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && ++crashes_ <= 3) webkit_web_view_reload(view_);
}

// ---- screenshot of the first painted frame ----

void WindowHost::on_page_gone() {
  page_gone_->store(true);
  page_gone_ = std::make_shared<std::atomic<bool>>(false);
}

void WindowHost::on_load_finished() {
  if (!options_.screenshot) return;
  // Two animation frames after load, plus a moment for the page's first
  // calls, so the snapshot shows what was painted.
  g_timeout_add(
      300,
      [](gpointer self) -> gboolean {
        static_cast<WindowHost*>(self)->take_screenshot();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowHost::take_screenshot() {
  if (!view_) return;
  webkit_web_view_call_async_javascript_function(
      view_, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer self) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        if (v) g_object_unref(v);
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* shot_view, GAsyncResult* shot, gpointer owner) {
              auto* host = static_cast<WindowHost*>(owner);
              GError* err = nullptr;
              cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(shot_view), shot, &err);
              int code = 0;
              if (!s) {
                std::fprintf(stderr, "kavro-sorvin: snapshot failed: %s\n", err ? err->message : "");
                if (err) g_error_free(err);
                code = 1;
              } else {
                if (cairo_surface_write_to_png(s, host->options_.screenshot->c_str()) != CAIRO_STATUS_SUCCESS) {
                  std::fprintf(stderr, "kavro-sorvin: cannot write %s\n", host->options_.screenshot->c_str());
                  code = 1;
                } else {
                  std::printf("kavro-sorvin: screenshot saved to %s\n", host->options_.screenshot->c_str());
                }
                cairo_surface_destroy(s);
              }
              host->exit(code);
            },
            self);
      },
      this);
}

// ---- the packaged page and the asset scheme ----

void WindowHost::on_app_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve(*ctx_.assets, path ? path : "", ctx_.csp);
  if (!served) {
    finish(request, 404, "not found", "text/plain", {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (served->csp) headers.emplace_back("Content-Security-Policy", *served->csp);
  finish(request, 200, std::move(served->body), served->content_type, headers);
}

void WindowHost::on_asset_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!state_) {
    finish(request, 403, "forbidden", "text/plain", {});
    return;
  }
  auto root = state_->cache;
  g_object_ref(request);
  // File reading goes to the pool; the answer is given on the main thread.
  base::Pool::shared().submit([this, request, root, path] {
    auto file = asset_scope::read(root, path);
    post_main([request, file = std::move(file), path]() mutable {
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Access-Control-Allow-Origin", context::kPageOrigin}};
      if (file) {
        finish(request, 200, std::move(file->bytes), file->content_type, headers);
      } else {
        std::fprintf(stderr, "kavro-sorvin: asset refused (%d, %s): %s\n", file.error().status,
                     file.error().reason.c_str(), path.c_str());
        finish(request, file.error().status, file.error().status == 404 ? "not found" : "forbidden", "text/plain",
               headers);
      }
      g_object_unref(request);
    });
  });
}

// ---- the bridge ----

void WindowHost::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_object(value)) {
    pending->answer(commands::fail("invalid call: expected {cmd, args}"));
    return;
  }
  JSCValue* cmd_v = jsc_value_object_get_property(value, "cmd");
  JSCValue* args_v = jsc_value_object_get_property(value, "args");
  std::string cmd = jsc_text(cmd_v);
  base::Json args = base::Json::object();
  std::optional<std::string> too_deep;
  if (args_v && !jsc_value_is_undefined(args_v)) {
    char* text = jsc_value_to_json(args_v, 0);
    if (text) {
      try {
        auto read = base::parse_bounded(text);
        if (read.too_deep) {
          // Refused before the arguments are copied or written anywhere.
          const std::string key = read.keys.empty() || read.keys[0].empty() ? "args" : read.keys[0];
          too_deep = bridge::too_deep_text(cmd, key, *read.too_deep);
        } else if (read.too_large) {
          // Too many values: refused at the bound, the rest never read.
          too_deep = bridge::too_deep_text(cmd, "args", *read.too_large);
        } else {
          args = std::move(read.value);
        }
      } catch (const std::exception&) {
        args = base::Json::object();
      }
      g_free(text);
    }
  }
  if (cmd_v) g_object_unref(cmd_v);
  if (args_v) g_object_unref(args_v);
  if (cmd.empty()) {
    pending->answer(commands::fail("invalid call: expected {cmd, args}"));
    return;
  }
  if (too_deep) {
    pending->answer(commands::fail(*too_deep));
    return;
  }

  permissions::Caller caller;
  caller.window = "main";
  caller.packaged_page = view_ && is_page_uri(webkit_web_view_get_uri(view_));
  auto routed = bridge::route(cmd, caller);
  Answer answer = [pending](commands::Reply r) { pending->answer(r); };
  switch (routed.route) {
    case bridge::Route::Answered:
      answer(*routed.answer);
      return;
    case bridge::Route::Host:
      host_operation(cmd, args, answer);
      return;
    case bridge::Route::Application:
      if (!dispatcher_) {
        answer(commands::fail(commands::not_found_text(cmd)));
        return;
      }
      if (!dispatcher_->dispatch(cmd, args, answer, page_gone_)) answer(commands::fail(commands::not_found_text(cmd)));
      return;
  }
}

// ---- the host's own operations ----

std::span<const WindowHost::HostOperation> WindowHost::host_operations() {
  // The names the bridge routes to the host (bridge::host_operations()).
  static const HostOperation table[] = {
      {"plugin:app|version", &WindowHost::app_version},
      {"plugin:event|listen", &WindowHost::event_listen},
      {"plugin:event|unlisten", &WindowHost::event_unlisten},
      {"plugin:window|set_fullscreen", &WindowHost::window_set_fullscreen},
      {"plugin:window|set_theme", &WindowHost::window_set_theme},
      {"plugin:window|close", &WindowHost::window_close},
      {"plugin:window|destroy", &WindowHost::window_destroy},
      {"plugin:menu|new", &WindowHost::menu_new},                        // window_menu.cpp
      {"plugin:menu|set_as_app_menu", &WindowHost::menu_set_as_app_menu},
      {"plugin:resources|close", &WindowHost::resources_close},
      {"plugin:dialog|open", &WindowHost::dialog_open},                  // window_dialogs.cpp
      {"plugin:dialog|message", &WindowHost::dialog_message},
  };
  return table;
}

void WindowHost::host_operation(const std::string& name, const base::Json& args, Answer answer) {
  auto ops = host_operations();
  auto op = std::ranges::find(ops, std::string_view(name), &HostOperation::name);
  if (op == ops.end()) return answer(commands::fail(commands::not_found_text(name)));
  try {
    (this->*op->run)(OperationArgs(name, args), answer);
  } catch (const std::exception& e) {
    answer(commands::fail(e.what()));
  }
}

void WindowHost::app_version(const OperationArgs&, Answer answer) { answer(commands::ok_text(ctx_.version)); }

void WindowHost::event_listen(const OperationArgs& args, Answer answer) {
  std::string event = args.text("event");
  if (event.empty()) return answer(commands::fail(args.invalid("event")));
  auto id = next_listener_++;
  listeners_[event].insert(id);
  // The page counts the keys it reads from the time it listens for a close.
  if (event == bridge::kCloseRequested) keys_to_page_ = 0;
  answer(commands::ok(base::Json(id)));
}

void WindowHost::event_unlisten(const OperationArgs& args, Answer answer) {
  // An id that was never given, or given for another event, changes nothing.
  if (auto id = args.unsigned_number("eventId")) listeners_[args.text("event")].erase(*id);
  answer(commands::ok_null());
}

void WindowHost::window_set_fullscreen(const OperationArgs& args, Answer answer) {
  auto value = args.flag("value");
  if (!value) return answer(commands::fail(args.invalid("value")));
  fullscreen_ = *value;
  if (window_) {
    if (*value) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  // Full screen gives the photo the whole screen, the menu bar included;
  // its accelerators stay with the window.
  if (menubar_) gtk_widget_set_visible(menubar_, !fullscreen_);
  answer(commands::ok_null());
}

// Closing and destroying answer first and act later from the main loop: the
// act may destroy the web view, which must not happen inside the view's own
// message signal, and the reply goes out while the page is still there.
void WindowHost::window_close(const OperationArgs&, Answer answer) {
  answer(commands::ok_null());
  post_main([this] { close_request(); });
}

void WindowHost::window_destroy(const OperationArgs&, Answer answer) {
  answer(commands::ok_null());
  post_main([this] { destroy_window(); });
}

// ---- what the window keeps between runs ----

host::fs::path WindowHost::memory_file() {
  auto dir = data_dir();
  return dir ? *dir / "window-state.ini" : host::fs::path();
}

void WindowHost::read_memory() {
  const auto file = memory_file();
  if (file.empty()) return;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* theme = g_key_file_get_string(kf, "window", "theme", nullptr)) {
      if (std::string_view(theme) == "light" || std::string_view(theme) == "dark") memory_.theme = theme;
      g_free(theme);
    }
    const int width = g_key_file_get_integer(kf, "window", "width", nullptr);
    const int height = g_key_file_get_integer(kf, "window", "height", nullptr);
    if (width > 0 && height > 0 && width <= 100000 && height <= 100000) {
      memory_.width = width;
      memory_.height = height;
    }
    memory_.maximized = g_key_file_get_boolean(kf, "window", "maximized", nullptr);
  }
  g_key_file_free(kf);
}

void WindowHost::write_memory() {
  const auto file = memory_file();
  if (file.empty()) return;
  std::error_code ec;
  host::fs::create_directories(file.parent_path(), ec);
  GKeyFile* kf = g_key_file_new();
  g_key_file_set_string(kf, "window", "theme", memory_.theme.c_str());
  if (memory_.width > 0 && memory_.height > 0) {
    g_key_file_set_integer(kf, "window", "width", memory_.width);
    g_key_file_set_integer(kf, "window", "height", memory_.height);
  }
  g_key_file_set_boolean(kf, "window", "maximized", memory_.maximized);
  // g_key_file_save_to_file writes a new file and renames it over the old.
  if (!g_key_file_save_to_file(kf, file.c_str(), nullptr))
    std::fprintf(stderr, "kavro-sorvin: the window's size and theme could not be kept\n");
  g_key_file_free(kf);
}

// The page's background colours (its "--bg" of each theme).
void WindowHost::paint_theme() {
  const bool light = memory_.theme == "light";
  const char* css = light ? "window.kavro-main, window.kavro-main box { background-color: #f7f8fa; }"
                          : "window.kavro-main, window.kavro-main box { background-color: #17191c; }";
  const GdkRGBA background = light ? GdkRGBA{0xf7 / 255.0, 0xf8 / 255.0, 0xfa / 255.0, 1.0}
                                   : GdkRGBA{0x17 / 255.0, 0x19 / 255.0, 0x1c / 255.0, 1.0};
  if (!theme_css_) {
    theme_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(theme_css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(theme_css_, css, -1, nullptr);
  if (view_) webkit_web_view_set_background_color(view_, &background);
}

void WindowHost::window_set_theme(const OperationArgs& args, Answer answer) {
  const std::string theme = args.text("theme");
  if (theme != "light" && theme != "dark") return answer(commands::fail(args.invalid("theme")));
  if (theme != memory_.theme) {
    memory_.theme = theme;
    paint_theme();
    write_memory();
  }
  answer(commands::ok_null());
}

void WindowHost::on_window_configured() {
  if (!window_ || memory_.maximized || fullscreen_) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  if (width > 0 && height > 0) {
    memory_.width = width;
    memory_.height = height;
  }
}

void WindowHost::on_window_state(GdkWindowState state, GdkWindowState changed) {
  memory_.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // Full screen as the window manager has it, whoever asked for it (the
  // page, or the window manager ending it): the menu bar follows, and the
  // page hears of it so that its next "Full screen" asks for the other state.
  if (changed & GDK_WINDOW_STATE_FULLSCREEN) {
    fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (menubar_) gtk_widget_set_visible(menubar_, !fullscreen_);
    push_event(bridge::kFullscreenChanged, fullscreen_ ? "true" : "false");
  }
}

}  // namespace window
