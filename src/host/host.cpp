#include "host/host.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/fs.hpp"

extern char** environ;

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

fs::path program_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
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

namespace {
std::expected<pid_t, std::string> spawn_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(base::os_error(EINVAL));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(base::os_error(rc));
  return pid;
}

void reap_later(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_child(argv);
  if (!pid) return std::unexpected(pid.error());
  reap_later(*pid);
  return {};
}

std::expected<void, std::string> spawn_opener(const std::vector<std::string>& argv, std::chrono::milliseconds settle) {
  auto pid = spawn_child(argv);
  if (!pid) return std::unexpected(pid.error());
  const auto until = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == *pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
      const std::string how = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                                            : "signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      return std::unexpected(argv[0] + " found no application to open it (" + how + ")");
    }
    if (r < 0) return {};  // already reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap_later(*pid);
  return {};
}

std::expected<std::int64_t, std::string> Host::clipboard_write(const std::vector<std::string>&) {
  return std::unexpected(std::string("CLIPBOARD_FAILED"));
}
std::expected<ClipboardFiles, std::string> Host::clipboard_read() {
  return std::unexpected(std::string("CLIPBOARD_FAILED"));
}

}  // namespace host
