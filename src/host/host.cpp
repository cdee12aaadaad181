#include "host/host.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "host/codes.hpp"

namespace host {

std::expected<fs::path, std::string> xdg_app_folder(const char* env, const char* home_default) {
  const char* v = std::getenv(env);
  if (v && *v && v[0] == '/') return fs::path(v) / kIdentifier;
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::unexpected(std::string("unable to resolve ") + env + ": HOME is not set");
  return fs::path(h) / home_default / kIdentifier;
}

static std::string unquote_shell_value(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  const char* h = std::getenv("HOME");
  if (v.rfind("$HOME", 0) == 0) v = std::string(h ? h : "") + v.substr(5);
  return v;
}

std::optional<fs::path> xdg_downloads_folder() {
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d) return fs::path(d);
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  fs::path cfg;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) cfg = fs::path(c);
  else cfg = fs::path(h) / ".config";
  std::ifstream in(cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("XDG_DOWNLOAD_DIR=", 0) == 0) {
      auto v = unquote_shell_value(line.substr(17));
      if (!v.empty() && v != std::string(h) && v != std::string(h) + "/") return fs::path(v);
      return std::nullopt;
    }
  }
  fs::path def = fs::path(h) / "Downloads";
  std::error_code ec;
  if (fs::is_directory(def, ec)) return def;
  return std::nullopt;
}

namespace {
fs::path read_program_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}
// Read during static initialisation, before any command can run.
const fs::path kInstalledProgram = read_program_path();
}  // namespace

fs::path installed_program() { return kInstalledProgram.empty() ? read_program_path() : kInstalledProgram; }

// From the path read at start-up, like the program itself: once another
// instance has updated the bundle, /proc/self/exe names the removed old tree,
// while the start-up path holds the new bundle with its tools.
fs::path program_folder() {
  const fs::path program = installed_program();
  if (program.empty()) return fs::current_path();
  return program.parent_path();
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv, const std::string& folder) {
  base::RunLimits limits;
  limits.detach = true;
  limits.search_path = true;
  limits.out = base::Stream::Discard;
  limits.err = base::Stream::Inherit;
  limits.folder = folder;
  auto r = base::run(argv, limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  return {};
}

// Waits for the opener for `settle` at most: a failure within it is told; one
// still running then (a handler in the foreground) is left running.
std::expected<void, std::string> spawn_opener(const std::vector<std::string>& argv, std::chrono::milliseconds settle) {
  base::RunLimits limits;
  limits.timeout = settle;
  limits.keep_on_timeout = true;
  limits.search_path = true;
  limits.out = base::Stream::Discard;
  limits.err = base::Stream::Inherit;
  auto r = base::run(argv, limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  if (r.timed_out || r.exit_code == 0) return {};
  const std::string how = r.signal ? "signal " + std::to_string(r.signal) : "exit status " + std::to_string(r.exit_code);
  return std::unexpected(argv[0] + " found no application to open it (" + how + ")");
}

std::expected<std::int64_t, std::string> Host::clipboard_write(const std::vector<std::string>&) {
  return std::unexpected(std::string(kClipboardFailed));
}
std::expected<ClipboardFiles, std::string> Host::clipboard_read() {
  return std::unexpected(std::string(kClipboardFailed));
}

}  // namespace host
