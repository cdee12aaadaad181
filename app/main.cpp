// kavro-sorvin-window: the window host around the core (started by
// kavro-sorvin, which starts kavro-sorvin-headless for --headless).
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/memory.hpp"
#include "commands/lifecycle.hpp"
#include "host/assets.hpp"
#include "host/context.hpp"
#include "driver/headless.hpp"
#include "startup_failure.hpp"
#include "window_host.hpp"
#include "handoff/native.hpp"

#ifdef KAVRO_TEST_BUILD
namespace window {
std::vector<commands::Command> probe_commands();
}
#endif

namespace {

[[noreturn]] void stop(int code) {
  app::remove_unsaved_catalog();
  std::fflush(nullptr);
  ::_exit(code);
}

// The context is built once, on its own thread with an 8 MiB stack.
struct ContextJob {
  std::optional<context::ApplicationContext> ctx;
  std::string error;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->ctx = context::build_context(assets::packaged());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by kavro-sorvin with the allocator's settings: programs started
  // from here get the environment as it was.
  base::restore_tunables();
  // Still one thread. The activation token we were started with is ours: GTK takes it from
  // the startup id and clears that, so no program started later is handed
  // it as its own.
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) {
    if (*token && !std::getenv("DESKTOP_STARTUP_ID")) ::setenv("DESKTOP_STARTUP_ID", token, 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
  }
  // The hand-off open refuses to wait on the event-loop thread.
  workflow::native::record_main_thread();
  window::Options options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") return host::run_headless_driver();
    if (a.rfind("--screenshot=", 0) == 0) {
      options.screenshot = a.substr(13);
    } else if (a == "--automation") {
#ifdef KAVRO_TEST_BUILD
      options.automation = true;
#else
      std::fprintf(stderr, "kavro-sorvin: --automation is only available in test builds\n");
      return 2;
#endif
    }
  }
#ifdef KAVRO_TEST_BUILD
  if (const char* t = std::getenv("KAVRO_TEST_TIMEOUT_S")) options.timeout_seconds = std::atoi(t);
#endif

  // The embedded release configuration.
  auto release = app::parse_release_config(app::release_config_text());
  if (!release) {
    std::fprintf(stderr, "release config: %s\n", release.error().c_str());
    stop(101);
  }

  // The generated context, on the context-creation thread.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    stop(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.error.c_str());
    stop(101);
  }

  // One name for the desktop to find the window's entry and icon by: the
  // Wayland app id (GTK 3 takes the program name), the X11 window class and
  // the desktop entry's name, Icon and StartupWMClass.
  g_set_prgname(host::kIdentifier);
  gdk_set_program_class(host::kIdentifier);
  g_set_application_name(job.ctx->product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "KAVRO Sorvin startup failed: cannot open the display\n");
    stop(1);
  }

  window::install_launch_environment();
  window::WindowHost host(*job.ctx, options);
  host.create_window();

  auto state = app::setup(host);
  // A failed start is told in the window: a damaged catalogue may be restored
  // from its newest backup before trying again, and the user may go on
  // without saving marks. The page, loaded meanwhile, found no core to
  // answer it: it is loaded again once there is one.
  bool asked = false;
  while (!state) {
    auto data = host.data_dir();
    if (!data) {
      std::fprintf(stderr, "%s\n", app::setup_failure_text(state.error()).c_str());
      stop(1);
    }
    const auto failure = app::explain_setup_failure(*data, state.error(), app::folder_facts(*data));
    asked = true;
    switch (window::ask_recovery(host.main_window(), failure)) {
      case window::Recovery::Restore:
        if (window::restore_catalog(host.main_window(), failure)) state = app::setup(host);
        break;
      case window::Recovery::WithoutSaving:
        state = app::setup_without_catalog(host, failure);
        break;
      case window::Recovery::Quit:
        stop(1);
    }
  }
  host.attach(*state);
#ifdef KAVRO_TEST_BUILD
  if (options.automation)
    for (auto& c : window::probe_commands()) host.add_command(std::move(c));
#endif
  if (asked) host.reload_page();

  stop(host.run());
}
