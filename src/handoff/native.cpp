#include "handoff/native.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace workflow::native {

namespace fs = std::filesystem;

namespace {

std::atomic<pid_t> g_main_thread{0};

// ---- the recognition table, kept as data ----

// The targets' own application identifiers used as desktop file IDs.
struct Rule {
  bool prefix;
  std::string_view id;
  std::string_view target;
};
constexpr Rule kRules[] = {
    {false, "com.adobe.LightroomClassicCC7", "lightroom"},
    {false, "com.adobe.Photoshop", "photoshop"},
    {false, "com.adobe.bridge", "bridge"},
    {false, "com.kavro.pagora.desktop", "pagora"},
    {true, "com.phaseone.captureone", "captureOne"},
    {true, "com.captureone.captureone", "captureOne"},
    {false, "com.apple.finder", "finder"},
};

// The applications that play a target's role on Linux, in order of
// preference within the target, each by the desktop file IDs its Debian
// package and its Flathub build install (README, "Editor hand-off").
struct RoleApp {
  std::string_view target;
  std::array<std::string_view, 3> ids;
};
constexpr RoleApp kRoles[] = {
    {"lightroom", {"org.darktable.darktable", "org.darktable.Darktable", "darktable"}},
    {"lightroom", {"org.kde.digikam", "digikam", ""}},
    {"photoshop", {"org.gimp.GIMP", "gimp", ""}},
    {"photoshop", {"org.kde.krita", "krita", ""}},
    {"bridge", {"org.gnome.gThumb", "gthumb", ""}},
    {"bridge", {"org.geeqie.Geeqie", "geeqie", ""}},
    {"captureOne", {"com.rawtherapee.RawTherapee", "rawtherapee", ""}},
    {"captureOne", {"ART", "art", ""}},
};

// The entries of the common file managers: any of them stands for "finder"
// when the user's default one is not found.
constexpr std::string_view kFileManagers[] = {
    "org.gnome.Nautilus", "nautilus", "org.kde.dolphin", "dolphin", "thunar", "Thunar", "org.xfce.thunar",
    "nemo", "pcmanfm", "pcmanfm-qt", "caja",
};

constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;
constexpr std::uint64_t kDefaultQuerySeconds = 5;
constexpr std::size_t kMaxOpenPaths = 10000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ---- desktop entries, read by GIO ----

using AppInfo = std::shared_ptr<GDesktopAppInfo>;

AppInfo hold(GDesktopAppInfo* info) {
  return AppInfo(info, [](GDesktopAppInfo* i) {
    if (i) g_object_unref(i);
  });
}

std::string gstring(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The "applications" folders in search order.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  const char* home_data = std::getenv("XDG_DATA_HOME");
  if (home_data && *home_data && home_data[0] == '/') {
    out.push_back(fs::path(home_data) / "applications");
  } else if (auto home = base::home_folder(); !home.empty()) {
    out.push_back(home / ".local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    std::string item = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!item.empty() && item[0] == '/') out.push_back(fs::path(item) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Where snapd exports the entries of installed snaps; a session started
  // without snapd's profile lacks it in XDG_DATA_DIRS.
  if (std::find(out.begin(), out.end(), fs::path(kSnapdEntries)) == out.end()) out.push_back(kSnapdEntries);
  return out;
}

bool is_desktop_file(const std::string& name) {
  if (name.size() <= 8) return false;
  return base::ascii_lower(std::string_view(name).substr(name.size() - 8)) == ".desktop";
}

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    out.push_back(*it);
    it.increment(ec);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  return out;
}

// Shown in this desktop (OnlyShowIn / NotShowIn against XDG_CURRENT_DESKTOP).
// GIO reads XDG_CURRENT_DESKTOP once per process, so the list is read here
// at every scan and handed to GIO one desktop at a time: the first desktop
// whose answer differs from the answer for a desktop listed nowhere decides,
// which is the standard's rule for an entry carrying one of the two keys (it
// may not carry both).
bool shown_here(GDesktopAppInfo* info) {
  const bool otherwise = g_desktop_app_info_get_show_in(info, "X-KAVRO-Listed-Nowhere");
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view list = env ? env : "";
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string desktop(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (desktop.empty()) continue;
    const bool here = g_desktop_app_info_get_show_in(info, desktop.c_str());
    if (here != otherwise) return here;
  }
  return otherwise;
}

// The program the Exec line starts exists: an entry left behind by an
// uninstalled program (without a TryExec that would say so) is not offered,
// so that a plan is blocked at review instead of failing at the launch.
bool can_start(GDesktopAppInfo* info) {
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  if (!line || !*line) return g_desktop_app_info_get_boolean(info, "DBusActivatable");
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line, nullptr, &argv, nullptr)) return false;
  gchar* program = argv && argv[0] ? g_find_program_in_path(argv[0]) : nullptr;
  g_strfreev(argv);
  const bool found = program != nullptr;
  g_free(program);
  return found;
}

// A desktop entry GIO accepts as a usable application here: a regular file
// (never a pipe or a device, at most 1 MiB) that GIO loads (Type=Application,
// its TryExec found), not Hidden, shown in this desktop, its program present.
AppInfo load_entry(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec || !fs::is_regular_file(st)) return nullptr;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxEntryBytes) return nullptr;
  AppInfo info = hold(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info) return nullptr;
  if (g_desktop_app_info_get_is_hidden(info.get()) || !shown_here(info.get()) || !can_start(info.get()))
    return nullptr;
  return info;
}

// One recognised desktop entry.
struct Found {
  std::string target;
  int rank = 0;  // lower is preferred within the target
  std::string id;
  fs::path path;  // symbolic links resolved
  AppInfo info;
};

// The desktop file ID (without ".desktop") of the user's default file
// manager, as `xdg-mime query default inode/directory` names it; empty when
// it cannot be asked.
std::string ask_default_file_manager() {
  const char* path = std::getenv("PATH");
  std::string list = path && *path ? path : "/usr/bin:/bin";
  fs::path tool;
  std::size_t start = 0;
  while (tool.empty() && start <= list.size()) {
    auto colon = list.find(':', start);
    std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir[0] == '/' && ::access((fs::path(dir) / "xdg-mime").c_str(), X_OK) == 0)
      tool = fs::path(dir) / "xdg-mime";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (tool.empty()) return {};
  base::RunLimits limits;
  limits.timeout = std::chrono::seconds(kDefaultQuerySeconds);
  limits.out_keep = 4096;
  limits.err = base::Stream::Discard;
  const auto answer = base::run({tool.native(), "query", "default", "inode/directory"}, limits);
  if (!answer.succeeded()) return {};
  std::string_view text = trim(answer.out);
  if (text.find('\n') != std::string_view::npos || !is_desktop_file(std::string(text))) return {};
  return std::string(text.substr(0, text.size() - 8));
}

// Every recognised, usable entry in search order. A desktop file ID met once
// shadows the same ID in later folders, also when it is hidden or cannot be
// used.
std::vector<Found> scan_folders() {
  std::vector<Found> all;
  auto visit = [&](Found f) {
    all.push_back(std::move(f));
    return true;
  };
  std::set<std::string> seen;
  std::optional<std::string> file_manager;  // asked once, when first needed
  // Returns false to stop the scan.
  auto consider = [&](const fs::path& file, const std::string& id, const std::string& stem, bool snapd) -> bool {
    if (!seen.insert(id).second) return true;
    auto found = recognise(id, stem, {}, snapd);
    if (!found || found->target == "finder") {
      if (!file_manager) file_manager = ask_default_file_manager();
      found = recognise(id, stem, *file_manager, snapd);
    }
    if (!found) return true;
    std::error_code ec;
    fs::path resolved = fs::canonical(file, ec);
    if (ec || !base::valid_utf8(resolved.native())) return true;
    auto info = load_entry(resolved);
    if (!info) return true;
    return visit(Found{found->target, found->rank, id, resolved, std::move(info)});
  };
  for (const auto& root : application_folders()) {
    const bool snapd = root.lexically_normal() == fs::path(kSnapdEntries);
    for (const auto& e : sorted_entries(root)) {
      std::string name = e.path().filename().native();
      if (name.empty() || name[0] == '.') continue;
      std::error_code ec;
      if (is_desktop_file(name)) {
        // An entry is never descended into, whatever it is.
        std::string stem = name.substr(0, name.size() - 8);
        if (!consider(e.path(), stem, stem, snapd)) return all;
      } else if (e.is_directory(ec)) {
        // One folder deep: the folder name becomes a prefix of the ID.
        for (const auto& inner : sorted_entries(e.path())) {
          std::string inner_name = inner.path().filename().native();
          if (inner_name.empty() || inner_name[0] == '.' || !is_desktop_file(inner_name)) continue;
          std::string stem = inner_name.substr(0, inner_name.size() - 8);
          if (!consider(inner.path(), name + "-" + stem, stem, snapd)) return all;
        }
      }
    }
  }
  return all;
}

// What the scan depends on: the environment that names and filters the
// folders, and every entry's name, size and modification time (an entry
// added, removed or changed, a folder one deep included).
std::string scan_stamp() {
  std::string stamp;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP", "PATH", "XDG_CONFIG_HOME",
                           "XDG_CONFIG_DIRS"}) {
    const char* v = std::getenv(name);
    stamp += v ? v : "\x01";
    stamp += '\0';
  }
  auto add = [&](const fs::path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) != 0) return;
    stamp += p.native() + '\0' + std::to_string(st.st_size) + '.' + std::to_string(st.st_mtim.tv_sec) + '.' +
             std::to_string(st.st_mtim.tv_nsec) + '.' + std::to_string(st.st_ino) + '\0';
  };
  // The user's default file manager: the lists of default applications.
  std::vector<fs::path> configs;
  if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && *home == '/') configs.emplace_back(home);
  else if (auto home_folder = base::home_folder(); !home_folder.empty()) configs.push_back(home_folder / ".config");
  const char* config_dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string_view dirs = config_dirs && *config_dirs ? config_dirs : "/etc/xdg";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    if (const std::string_view one = dirs.substr(0, colon); !one.empty() && one[0] == '/') configs.emplace_back(one);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  for (const auto& folder : configs)
    for (const auto& e : sorted_entries(folder))
      if (e.path().filename().native().ends_with("mimeapps.list")) add(e.path());
  for (const auto& root : application_folders()) {
    add(root);
    for (const auto& e : sorted_entries(root)) {
      add(e.path());
      std::error_code ec;
      if (e.is_directory(ec))
        for (const auto& inner : sorted_entries(e.path())) add(inner.path());
    }
  }
  return stamp;
}

std::mutex g_scan_mutex;
std::optional<std::pair<std::string, std::vector<Found>>> g_scanned;  // stamp, entries
std::atomic<std::size_t> g_scans{0};

// The entries, scanned once and again only when something they depend on
// changed: an inventory, a preparation and an execution share one scan.
std::vector<Found> entries() {
  std::lock_guard lock(g_scan_mutex);
  std::string stamp = scan_stamp();
  if (!g_scanned || g_scanned->first != stamp) {
    g_scanned.emplace(std::move(stamp), scan_folders());
    ++g_scans;
  }
  return g_scanned->second;
}

// Visits every recognised, usable entry in search order; `visit` returns
// false to stop.
void scan(const std::function<bool(const Found&)>& visit) {
  for (const Found& f : entries())
    if (!visit(f)) return;
}

// How the entry's Exec line takes files: a list (%F, %U), one per start (%f,
// %u; "folder" when the program also opens folders, so that one start can
// take the photos' folder), or none at all.
std::string opens_of(GDesktopAppInfo* info) {
  const std::string exec = gstring(g_desktop_app_info_get_string(info, "Exec"));
  bool one = false;
  for (std::size_t i = 0; i + 1 < exec.size(); ++i) {
    if (exec[i] != '%') continue;
    const char code = exec[++i];
    if (code == 'F' || code == 'U') return "files";
    if (code == 'f' || code == 'u') one = true;
  }
  if (exec.empty()) return "files";  // started through D-Bus with a list
  if (!one) return "nothing";
  if (const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info)))
    for (; *types; ++types)
      if (std::string_view(*types) == "inode/directory") return "folder";
  return "one-file";
}

// The version of the Debian package that installed an entry, as its
// upstream version; empty for an entry no package owns. Asked of dpkg once
// per entry file and modification time.
std::string package_version(const fs::path& entry) {
  if (!entry.native().starts_with("/usr/") || ::access("/usr/bin/dpkg-query", X_OK) != 0) return {};
  struct ::stat st{};
  if (::stat(entry.c_str(), &st) != 0) return {};
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  const std::string key = entry.native() + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  base::RunLimits limits;
  limits.timeout = std::chrono::seconds(kDefaultQuerySeconds);
  limits.out_keep = 65536;
  limits.err = base::Stream::Discard;
  std::string version;
  // "package[:arch][, other]: /path"
  const auto owner = base::run({"/usr/bin/dpkg-query", "-S", entry.native()}, limits);
  if (owner.succeeded()) {
    std::string_view line = owner.out;
    line = line.substr(0, line.find('\n'));
    auto colon = line.find(": ");
    std::string_view package = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    package = package.substr(0, package.find(','));
    package = package.substr(0, package.find(':'));
    if (!package.empty() && package.find_first_of(" /") == std::string_view::npos) {
      const auto answer =
          base::run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", std::string(package)}, limits);
      if (answer.succeeded()) version = upstream_version(trim(answer.out));
    }
  }
  std::lock_guard lock(mutex);
  known[key] = version;
  return version;
}

std::string inventory_text() {
  // Per target the entry of the lowest rank, the first met among equals.
  std::vector<Found> chosen;
  scan([&](const Found& f) {
    auto it = std::find_if(chosen.begin(), chosen.end(), [&](const Found& c) { return c.target == f.target; });
    if (it == chosen.end()) chosen.push_back(f);
    else if (f.rank < it->rank) *it = f;
    return true;
  });
  base::OJson list = base::OJson::array();
  for (const Found& f : chosen) {
    GDesktopAppInfo* info = f.info.get();
    std::string version = gstring(g_desktop_app_info_get_string(info, "X-KAVRO-Version"));
    if (version.empty()) version = package_version(f.path);
    // The entry's own (localised) Name; GIO's stand-in for a missing one is
    // not a name, the desktop file ID is.
    std::string name = g_desktop_app_info_has_key(info, "Name") ? g_app_info_get_name(G_APP_INFO(info)) : f.id;
    base::OJson j = base::OJson::object();
    j["target"] = f.target;
    j["path"] = f.path.native();
    j["bundleId"] = f.id;
    j["version"] = base::lossy_utf8(version);
    j["workflowProtocol"] = nullptr;
    if (f.target == "pagora" && gstring(g_desktop_app_info_get_string(info, "X-Corvane-Protocol")) == "1")
      j["workflowProtocol"] = 1;
    j["name"] = base::lossy_utf8(name);
    j["opens"] = opens_of(info);
    list.push_back(std::move(j));
  }
  return base::dump(list);
}

// ---- starting ----

// Set when this process runs without a session bus.
std::atomic<bool> g_bus_closed{false};
std::atomic<LaunchEnvironment> g_launch_environment{nullptr};

}  // namespace

// GIO asks for the session bus at every start (to announce it); in a session
// without one it would start dbus-launch and a dbus-daemon of its own, which
// outlive the started program. The bus is marked as absent instead, once, at
// start-up while no other thread reads the environment.
void keep_bus_closed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct ::stat st {};
  if (runtime && *runtime && ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  g_bus_closed = true;
}

namespace {

// Shared by the waiting caller and the starter thread; lives until both let go.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
};

// Runs in the started program before its exec (async-signal-safe calls
// only): the program starts with default signal handling and nothing
// blocked, in a session of its own so that it outlives this one.
void child_setup(gpointer) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
}

void started(GDesktopAppInfo*, GPid pid, gpointer data) { static_cast<std::vector<pid_t>*>(data)->push_back(pid); }

// Starts the entry with `files` through GIO's launcher, which expands every
// field code of the Exec line (%f once per file, %F, %u, %U, %c, %k, %i, %%)
// and starts it without a shell; 0 or 9. Each started program is this
// process's child and is reaped by a thread of its own.
int start(GDesktopAppInfo* info, const std::vector<std::string>& files) {
  GList* uris = nullptr;
  for (const auto& f : files) {
    GFile* file = g_file_new_for_path(f.c_str());
    uris = g_list_prepend(uris, g_file_get_uri(file));
    g_object_unref(file);
  }
  uris = g_list_reverse(uris);
  base::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<pid_t> pids;
  GError* error = nullptr;
  // The started program gets the session as it was: without a bus when
  // there was none (see keep_bus_closed).
  GAppLaunchContext* context = g_app_launch_context_new();
  if (g_bus_closed) g_app_launch_context_unsetenv(context, "DBUS_SESSION_BUS_ADDRESS");
  if (auto environment = g_launch_environment.load()) {
    const char* file = g_desktop_app_info_get_filename(info);
    for (const auto& entry : environment(file ? file : "")) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      g_app_launch_context_setenv(context, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
    }
  }
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, uris, context, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), child_setup, nullptr,
      started, &pids, null_in.get(), null_out.get(), -1, &error);
  g_object_unref(context);
  g_list_free_full(uris, g_free);
  if (error) g_error_free(error);
  for (pid_t pid : pids)
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  return ok ? 0 : 9;
}

}  // namespace

void set_launch_environment(LaunchEnvironment fn) { g_launch_environment = fn; }

void record_main_thread() {
  g_main_thread = ::gettid();
  keep_bus_closed();
}

std::size_t scans() { return g_scans.load(); }

bool on_main_thread() {
  pid_t main = g_main_thread.load();
  return ::gettid() == (main != 0 ? main : ::getpid());
}

std::optional<std::string> target_for_bundle(std::string_view id) {
  for (const auto& r : kRules)
    if (r.prefix ? id.starts_with(r.id) : id == r.id) return std::string(r.target);
  return std::nullopt;
}

std::optional<Recognised> recognise(std::string_view id, std::string_view file_name, std::string_view file_manager,
                                    bool from_snapd) {
  // snapd exports a snap's entry into its own folder as "<snap>_<entry>":
  // there the entry's own name recognises it, as a Debian package's or a
  // Flathub build's does. Elsewhere "_" is just part of a name.
  if (const auto under = file_name.find('_');
      from_snapd && under != std::string_view::npos && under > 0 && under + 1 < file_name.size()) {
    const std::string_view inner = file_name.substr(under + 1);
    if (auto found = recognise(inner, inner, file_manager, false)) return found;
  }
  for (std::string_view name : {id, file_name})
    if (auto t = target_for_bundle(name)) return Recognised{*t, *t == "finder" ? 1 : 0};
  std::map<std::string_view, int> rank;
  for (const auto& app : kRoles) {
    const int r = ++rank[app.target];
    for (std::string_view name : {id, file_name})
      for (std::string_view known : app.ids)
        if (!known.empty() && name == known) return Recognised{std::string(app.target), r};
  }
  for (std::string_view name : {id, file_name}) {
    if (!file_manager.empty() && name == file_manager) return Recognised{"finder", 0};
    for (std::string_view fm : kFileManagers)
      if (name == fm) return Recognised{"finder", 1};
  }
  return std::nullopt;
}

std::string upstream_version(std::string_view debian) {
  if (auto colon = debian.find(':'); colon != std::string_view::npos) debian.remove_prefix(colon + 1);
  if (auto dash = debian.rfind('-'); dash != std::string_view::npos) debian = debian.substr(0, dash);
  for (std::string_view repack : {"+dfsg", "~dfsg", "+ds", "~ds"})
    if (auto at = debian.find(repack); at != std::string_view::npos) debian = debian.substr(0, at);
  return std::string(debian);
}

}  // namespace workflow::native

using namespace workflow::native;

extern "C" char* kavro_workflow_inventory(void) {
  std::string text;
  try {
    text = inventory_text();
  } catch (...) {
    text = "[]";
  }
  return ::strdup(text.c_str());
}

extern "C" void kavro_workflow_free(char* text) { std::free(text); }

extern "C" int kavro_workflow_open(const char* application, const char* paths_json) {
  if (on_main_thread()) return 4;
  if (!application || !paths_json) return application ? 6 : 5;
  try {
    // Only a recognised, usable entry of the application folders is ever
    // started: the path must name one that the inventory scan would offer.
    std::error_code ec;
    fs::path wanted = fs::canonical(fs::path(application), ec);
    if (ec) return 5;
    AppInfo info;
    scan([&](const Found& f) {
      if (f.path != wanted) return true;
      info = f.info;
      return false;
    });
    if (!info) return 5;

    base::Json list;
    try {
      list = base::Json::parse(paths_json);
    } catch (const base::Json::exception&) {
      return 6;
    }
    if (!list.is_array() || list.size() > kMaxOpenPaths) return 6;
    std::vector<std::string> files;
    for (const auto& e : list) {
      if (!e.is_string()) return 7;
      const auto& p = e.get_ref<const std::string&>();
      if (p.empty() || p[0] != '/' || base::has_nul(p)) return 7;
      files.push_back(p);
    }

    // The start runs on a thread of its own; the caller waits at most 30 s
    // for the outcome.
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, info = std::move(info), files = std::move(files)] {
      int status = 9;
      try {
        status = start(info.get(), files);
      } catch (...) {
      }
      {
        std::lock_guard lock(outcome->m);
        outcome->status = status;
      }
      outcome->cv.notify_all();
    }).detach();

    std::unique_lock lock(outcome->m);
    if (!outcome->cv.wait_for(lock, std::chrono::seconds(kOpenWaitSeconds), [&] { return outcome->status.has_value(); }))
      return 10;
    return *outcome->status;
  } catch (...) {
    return 9;
  }
}
