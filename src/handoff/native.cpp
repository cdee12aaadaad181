#include "handoff/native.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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
#include "host/host.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace workflow::native {

namespace fs = std::filesystem;

namespace {

std::atomic<pid_t> g_main_thread{0};

// ---- the recognition table, kept as data ----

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

// The entries of the common file managers: any of them stands for "finder"
// when the user's default one is not found.
constexpr std::string_view kFileManagers[] = {
    "org.gnome.Nautilus", "nautilus", "org.kde.dolphin", "dolphin", "thunar", "Thunar", "org.xfce.thunar",
    "nemo", "pcmanfm", "pcmanfm-qt", "caja",
};

constexpr std::size_t kMaxEntryBytes = 1 << 20;
constexpr std::uint64_t kDefaultQuerySeconds = 5;
constexpr std::size_t kMaxOpenPaths = 10000;

// ---- desktop entries ----

// The keys of the "[Desktop Entry]" group (localised keys left out; the
// first of two equal keys counts).
using Keys = std::map<std::string, std::string>;

// String-value escapes: \s \n \t \r \\ (others kept as written).
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[i + 1];
      const char* rep = c == 's' ? " " : c == 'n' ? "\n" : c == 't' ? "\t" : c == 'r' ? "\r" : c == '\\' ? "\\" : nullptr;
      if (rep) {
        out += rep;
        ++i;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Keys parse_entry(std::string_view text) {
  Keys keys;
  bool in_group = false;
  bool seen_group = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first group, when it is "[Desktop Entry]", holds the entry.
      in_group = !seen_group && line == "[Desktop Entry]";
      seen_group = true;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    if (key.find('[') != std::string::npos) continue;
    keys.emplace(key, std::string(trim(line.substr(eq + 1))));
  }
  return keys;
}

// Reads a desktop entry without ever blocking on a pipe or a device.
std::optional<Keys> read_entry(const fs::path& p) {
  auto f = base::open_photo(p);
  if (!f) return std::nullopt;
  std::string data;
  bool ok = S_ISREG(f->facts.st_mode) && static_cast<std::size_t>(f->facts.st_size) <= kMaxEntryBytes;
  if (ok) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxEntryBytes) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return std::nullopt;
  return parse_entry(data);
}

std::string value_of(const Keys& keys, const char* key, std::string fallback = {}) {
  auto it = keys.find(key);
  return it == keys.end() ? fallback : unescape_value(it->second);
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

// One recognised desktop entry.
struct Found {
  std::string target;
  std::string id;
  fs::path path;  // symbolic links resolved
  Keys keys;
  bool default_file_manager = false;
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
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos || !is_desktop_file(std::string(text))) return {};
  return std::string(text.substr(0, text.size() - 8));
}

// Visits every recognised, visible entry in search order. A desktop file ID
// met once shadows the same ID in later folders, also when it is hidden.
void scan(const std::function<bool(const Found&)>& visit) {
  std::set<std::string> seen;
  std::optional<std::string> file_manager;  // asked once, when first needed
  // Returns false to stop the scan.
  auto consider = [&](const fs::path& file, const std::string& id, const std::string& stem) -> bool {
    if (!seen.insert(id).second) return true;
    auto target = target_for_entry(id, stem, {});
    bool is_default = false;
    if (!target || *target == "finder") {
      if (!file_manager) file_manager = ask_default_file_manager();
      is_default = !file_manager->empty() && (id == *file_manager || stem == *file_manager);
      if (!target) target = target_for_entry(id, stem, *file_manager);
    }
    if (!target) return true;
    auto keys = read_entry(file);
    if (!keys) return true;
    if (value_of(*keys, "Hidden") == "true") return true;
    std::error_code ec;
    fs::path resolved = fs::canonical(file, ec);
    if (ec || !base::valid_utf8(resolved.native())) return true;
    return visit(Found{*target, id, resolved, std::move(*keys), is_default});
  };
  for (const auto& root : application_folders()) {
    for (const auto& e : sorted_entries(root)) {
      std::string name = e.path().filename().native();
      if (name.empty() || name[0] == '.') continue;
      std::error_code ec;
      if (is_desktop_file(name)) {
        // An entry is never descended into, whatever it is.
        std::string stem = name.substr(0, name.size() - 8);
        if (!consider(e.path(), stem, stem)) return;
      } else if (e.is_directory(ec)) {
        // One folder deep: the folder name becomes a prefix of the ID.
        for (const auto& inner : sorted_entries(e.path())) {
          std::string inner_name = inner.path().filename().native();
          if (inner_name.empty() || inner_name[0] == '.' || !is_desktop_file(inner_name)) continue;
          std::string stem = inner_name.substr(0, inner_name.size() - 8);
          if (!consider(inner.path(), name + "-" + stem, stem)) return;
        }
      }
    }
  }
}

std::string inventory_text() {
  // The first entry per target; for "finder" the user's default file manager
  // takes the place of another one met earlier.
  std::vector<Found> chosen;
  scan([&](const Found& f) {
    auto it = std::find_if(chosen.begin(), chosen.end(), [&](const Found& c) { return c.target == f.target; });
    if (it == chosen.end()) chosen.push_back(f);
    else if (f.default_file_manager && !it->default_file_manager) *it = f;
    return true;
  });
  base::OJson list = base::OJson::array();
  for (const Found& f : chosen) {
    base::OJson j = base::OJson::object();
    j["target"] = f.target;
    j["path"] = f.path.native();
    j["bundleId"] = f.id;
    j["version"] = base::lossy_utf8(value_of(f.keys, "X-KAVRO-Version", "unknown"));
    j["workflowProtocol"] = nullptr;
    if (f.target == "pagora" && value_of(f.keys, "X-Corvane-Protocol") == "1") j["workflowProtocol"] = 1;
    list.push_back(std::move(j));
  }
  return base::dump(list);
}

// ---- starting ----

// Shared by the waiting caller and the starter thread; lives until both let go.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
};

}  // namespace

void record_main_thread() { g_main_thread = ::gettid(); }

bool on_main_thread() {
  pid_t main = g_main_thread.load();
  return ::gettid() == (main != 0 ? main : ::getpid());
}

std::optional<std::string> target_for_bundle(std::string_view id) {
  for (const auto& r : kRules)
    if (r.prefix ? id.starts_with(r.id) : id == r.id) return std::string(r.target);
  return std::nullopt;
}

std::optional<std::string> target_for_entry(std::string_view id, std::string_view file_name,
                                            std::string_view file_manager) {
  if (auto t = target_for_bundle(id)) return t;
  if (auto t = target_for_bundle(file_name)) return t;
  for (std::string_view name : {id, file_name}) {
    if (!file_manager.empty() && name == file_manager) return std::string("finder");
    for (std::string_view fm : kFileManagers)
      if (name == fm) return std::string("finder");
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec) {
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        cur.push_back(exec[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) out.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = true;
      in_arg = true;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  if (quoted) return std::unexpected(std::string("unterminated quotation in Exec"));
  if (in_arg) out.push_back(std::move(cur));
  if (out.empty() || out[0].empty()) return std::unexpected(std::string("empty Exec"));
  return out;
}

std::string file_uri(std::string_view path) { return base::file_uri(path); }

std::vector<std::vector<std::string>> expand_exec(const std::vector<std::string>& exec,
                                                  const std::vector<std::string>& files) {
  bool single = false;
  for (const auto& a : exec)
    if (a.find("%f") != std::string::npos || a.find("%u") != std::string::npos) single = true;
  auto one = [&](const std::string* file) {
    std::vector<std::string> argv;
    for (const auto& a : exec) {
      if (a == "%F" || a == "%U") {
        for (const auto& f : files) argv.push_back(a == "%F" ? f : file_uri(f));
        continue;
      }
      std::string out;
      bool code = false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != '%') {
          out.push_back(a[i]);
          continue;
        }
        if (i + 1 >= a.size()) {  // a lone trailing "%" stays as written
          out.push_back('%');
          break;
        }
        char c = a[++i];
        if (c == '%') {
          out.push_back('%');
          continue;
        }
        code = true;
        if (c == 'f' && file) out += *file;
        if (c == 'u' && file) out += file_uri(*file);
      }
      if (code && out.empty()) continue;  // a field code that stood for nothing
      argv.push_back(std::move(out));
    }
    return argv;
  };
  std::vector<std::vector<std::string>> out;
  if (single && !files.empty()) {
    for (const auto& f : files) out.push_back(one(&f));
  } else {
    out.push_back(one(nullptr));
  }
  return out;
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
    // Only a recognised entry of the application folders is ever started:
    // the path must name one that the inventory scan would meet.
    std::error_code ec;
    fs::path wanted = fs::canonical(fs::path(application), ec);
    if (ec) return 5;
    std::optional<Keys> keys;
    scan([&](const Found& f) {
      if (f.path != wanted) return true;
      keys = f.keys;
      return false;
    });
    if (!keys) return 5;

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

    auto exec = split_exec(value_of(*keys, "Exec"));
    if (!exec) return 9;
    std::string folder = value_of(*keys, "Path");
    if (!folder.empty() && folder[0] != '/') folder.clear();
    auto runs = expand_exec(*exec, files);

    // The starts run on a thread of their own; the caller waits at most
    // 30 s for the outcome.
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, runs = std::move(runs), folder] {
      int status = 0;
      for (const auto& argv : runs) {
        if (!host::spawn_detached(argv, folder)) {
          status = 9;
          break;
        }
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
