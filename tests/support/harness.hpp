// Test support: temporary folders and the core behind a headless host.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/lifecycle.hpp"
#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "driver/headless.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Writes `data` to `p`, creating parent folders.
void write(const fs::path& p, const std::string& data);

// The whole content of a file, empty when it cannot be read.
std::string slurp(const fs::path& p);
// The permission bits (07777) of `p` itself (links not followed); 0 when missing.
unsigned mode_of(const fs::path& p);
// The value of the extended attribute `name` of `p`; none when it has none.
std::optional<std::string> attribute(const fs::path& p, const char* name);
// A POSIX access list as the kernel stores it in "system.posix_acl_access":
// owner rw-, the user `uid` rw-, the owning group r--, mask rw-, others r--
// (a file shared with one other person; its mode then reads 0664).
std::string shared_access_list(unsigned uid);
// Gives `p` that list, and a trusted.* attribute where the process may (as
// root); false where the volume refuses the list (tmpfs without them).
bool share_with(const fs::path& p, unsigned uid);

// The names in `dir`, sorted; none when it cannot be read.
std::vector<std::string> names(const fs::path& dir);

// True when the process is gone or only waits to be reaped.
bool dead(int pid);

// Runs `argv` (no shell) in a temporary home: HOME and the XDG folders point
// under `home` (data, cache, Downloads), `extra_env` is added, `input` goes to
// its standard input. Returns its exit status and standard output.
struct Ran {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};
Ran run_in_home(const std::vector<std::string>& argv, const fs::path& home, const std::string& input,
                const std::vector<std::string>& extra_env = {});
// The headless driver of the built program.
inline std::string driver_program() { return std::string(KAVRO_BUILD_DIR) + "/kavro-sorvin"; }

// The application set up in a temporary home: HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_DOWNLOAD_DIR point into it, the setup hook has run
// and commands go through the real dispatcher.
class Harness {
 public:
  // `resources` defaults to the build folder (build/native/...).
  explicit Harness(std::optional<fs::path> resources = std::nullopt);
  ~Harness();

  // Calls a command as the page does and waits for its reply (30 s).
  commands::Reply call(const std::string& name, const base::Json& args = base::Json::object());
  // The reply value parsed (ok replies) or the error parsed (failures).
  static base::Json value(const commands::Reply& r) { return base::Json::parse(r.json); }

  host::HeadlessHost& host() { return *host_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }
  app::AppState& state() { return *state_; }
  const fs::path& home() const { return tmp_.path(); }
  fs::path data() const { return tmp_.path() / "data/com.kavro.sorvin"; }
  fs::path cache() const { return tmp_.path() / "cache/com.kavro.sorvin"; }
  fs::path downloads() const { return tmp_.path() / "Downloads"; }

 private:
  TempDir tmp_;
  std::unique_ptr<host::HeadlessHost> host_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace testing_support
