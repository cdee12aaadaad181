// The desktop host: a GTK 3 window "main" with a WebKitGTK web view that
// shows the packaged page, carries the page's calls to the dispatcher and
// the core's events to the page.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/lifecycle.hpp"
#include "base/json.hpp"
#include "driver/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "host/context.hpp"
#include "host/host.hpp"
#include "event_queue.hpp"
#include "operation_args.hpp"

namespace window {


// True on the thread that runs the GTK main loop.
bool on_main_thread();

// The environment entries ("NAME=value") that let a program started now
// take the focus: the display's activation token or startup id, made for
// the desktop entry at `desktop_file` (empty: the desktop's opener). Any
// thread; nothing when the display gives no token.
std::vector<std::string> launch_environment(const std::string& desktop_file);
// Makes the hand-off's starts ask for it.
void install_launch_environment();

struct Options {
  bool automation = false;                // driven by WebKitWebDriver (test builds only)
  std::optional<std::string> screenshot;  // save the first painted frame as PNG and exit
  int timeout_seconds = 0;                // hard stop for test runs (0: none)
  std::vector<std::string> argv;          // for restart
};

class WindowHost final : public host::Host {
 public:
  WindowHost(const context::ApplicationContext& ctx, Options options);
  ~WindowHost() override;

  // ---- host::Host ----
  std::expected<host::fs::path, std::string> data_dir() override;
  std::expected<host::fs::path, std::string> cache_dir() override;
  std::expected<host::fs::path, std::string> resources_dir() override;
  std::optional<host::fs::path> downloads_dir() override;
  host::fs::path home_dir() override;
  std::string version() const override;
  void emit(const std::string& event, const std::string& payload_json) override;
  void post_main(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  std::expected<void, std::string> open_external(const std::string& target) override;
  // The display's clipboard (window_clipboard.cpp).
  std::expected<std::int64_t, std::string> clipboard_write(const std::vector<std::string>& paths) override;
  std::expected<host::ClipboardFiles, std::string> clipboard_read() override;

  // Creates the window "main" with its web view showing the page.
  void create_window();
  // Hands over the state made by the setup hook; commands are served from now on.
  void attach(std::shared_ptr<app::AppState> state);
  // Shows the page afresh (after the catalogue was restored or given up).
  void reload_page();
  // Registers extra commands (test builds).
  void add_command(commands::Command command);
  // Runs the event loop; returns the exit status.
  int run();

  // ---- called from the GTK/WebKit callbacks ----
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_app_request(WebKitURISchemeRequest* request);
  void on_asset_request(WebKitURISchemeRequest* request);
  void close_request();
  void on_window_destroyed();
  void on_load_finished();
  // The page that made the calls so far is gone (another is loading, or its
  // process ended): nobody waits for their answers any more.
  void on_page_gone();
  void on_view_close();
  void on_window_configured();
  void on_window_state(GdkWindowState state, GdkWindowState changed);
  // A key press handed to the page (counted so that a close waits for the
  // page to read every key typed before it).
  void on_view_key() { ++keys_to_page_; }
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  WebKitWebView* view() const { return view_; }
  GtkWidget* main_window() const { return window_; }

 private:
  using Answer = std::function<void(commands::Reply)>;
  // The host's own operations, by name, as the dispatcher's commands are: each
  // runs on the main thread and answers through `answer`, at once or later.
  struct HostOperation {
    std::string_view name;
    void (WindowHost::*run)(const OperationArgs& args, Answer answer);
  };
  static std::span<const HostOperation> host_operations();
  void host_operation(const std::string& name, const base::Json& args, Answer answer);
  void app_version(const OperationArgs& args, Answer answer);
  void event_listen(const OperationArgs& args, Answer answer);
  void event_unlisten(const OperationArgs& args, Answer answer);
  void window_set_fullscreen(const OperationArgs& args, Answer answer);
  void window_set_theme(const OperationArgs& args, Answer answer);
  void window_close(const OperationArgs& args, Answer answer);
  void window_destroy(const OperationArgs& args, Answer answer);
  // The application menu (window_menu.cpp).
  void menu_new(const OperationArgs& args, Answer answer);
  void menu_set_as_app_menu(const OperationArgs& args, Answer answer);
  void resources_close(const OperationArgs& args, Answer answer);
  void set_menu(int rid);
  GtkWidget* build_menu_item(const bridge::MenuItem& item, GtkAccelGroup* accel);
  void release_menus();
  // The native dialogs (window_dialogs.cpp).
  void dialog_open(const OperationArgs& args, Answer answer);
  void dialog_message(const OperationArgs& args, Answer answer);

  void push_event(const std::string& event, const std::string& payload_json);
  // Delivers what the event queue lets go now (main thread) and arms the
  // next delivery for what it holds back.
  void deliver_events();
  void destroy_window();
  void begin_shutdown();
  // Closes the window and ends the loop once the page's storage is on disk,
  // starting then_start (a program and its arguments) first when given.
  void end_after_storage(int code, std::vector<std::string> then_start);
  void take_screenshot();
  // The catalogue turned out damaged while in use (main thread): the
  // start-up dialog, once.
  void catalog_damaged(const std::string& error);
  // Marks are no longer saved; the page is shown afresh and says why.
  void go_on_without_saving(const app::SetupFailure& failure);
  bool damage_told_ = false;

  const context::ApplicationContext& ctx_;
  Options options_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;  // shown application menu (owned by menus_)
  bool fullscreen_ = false;       // full screen asked for: the menu bar hides, its keys still work
  // What the window keeps between runs: the page's theme, so that the window
  // opens in the page's colour before the page runs, and its size.
  struct Memory {
    std::string theme = "dark";
    int width = 0, height = 0;  // the last size neither maximised nor full screen
    bool maximized = false;
  };
  Memory memory_;
  GtkCssProvider* theme_css_ = nullptr;
  host::fs::path memory_file();
  void read_memory();
  void write_memory();
  void paint_theme();
  int menu_rid_ = 0;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ctx_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;

  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::vector<commands::Command> extra_commands_;

  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 1;
  // Key presses handed to the page since it began to listen for a close.
  std::uint64_t keys_to_page_ = 0;
  struct Menu {
    GtkWidget* bar;
    GtkAccelGroup* accel;
  };
  std::map<int, Menu> menus_;
  int next_rid_ = 1;
  int crashes_ = 0;
  // Turns true when the page whose calls carry it is gone.
  std::shared_ptr<std::atomic<bool>> page_gone_ = std::make_shared<std::atomic<bool>>(false);

  // The core's events on their way to the page (sent from any thread).
  std::mutex events_lock_;
  EventQueue events_;
  bool delivery_armed_ = false;

  bool shutting_down_ = false;
  int exit_code_ = 0;
};

}  // namespace window
