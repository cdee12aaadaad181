// The application's lifecycle: the setup hook, the window-close guard and
// what quit waits for.
#pragma once
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/app_state.hpp"
#include "host/host.hpp"

namespace app {

namespace fs = std::filesystem;

// The setup hook: prepares folders, catalogue and cache and makes AppState.
std::expected<std::shared_ptr<AppState>, std::string> setup(host::Host& host);
// The text a host prints when the hook failed.
std::string setup_failure_text(const std::string& error);

// Window-close guard: true when the window may close. While a transfer or an
// exclusive task runs the close is refused and a running transfer is asked
// to cancel (TRANSFER 1 -> 2).
bool close_requested();

// What quit waits for, in this order: a running transfer is asked to cancel
// (TRANSFER 1 -> 2) and waited for, then the exclusive task, polling every
// 30 ms; then the metadata writer; then a layout export, which is asked to
// stop first. No overall time limit.
struct QuitWaits {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> metadata_idle;  // xmp::wait_idle
  std::function<void()> layout_idle;    // layout_export::wait_idle
};
QuitWaits quit_waits();
void wait_for_quit(const QuitWaits& waits);

}  // namespace app
