#include "driver/headless.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

#include "commands/lifecycle.hpp"
#include "base/json.hpp"
#include "base/version.hpp"
#include "commands/dispatcher.hpp"
#include "driver/bridge.hpp"
#include "transfer/clipboard.hpp"

namespace host {

HeadlessHost::HeadlessHost(Folders folders) : folders_(std::move(folders)) {}

std::expected<fs::path, std::string> HeadlessHost::data_dir() {
  if (folders_.data) return *folders_.data;
  return xdg_app_folder("XDG_DATA_HOME", ".local/share");
}
std::expected<fs::path, std::string> HeadlessHost::cache_dir() {
  if (folders_.cache) return *folders_.cache;
  return xdg_app_folder("XDG_CACHE_HOME", ".cache");
}
std::expected<fs::path, std::string> HeadlessHost::resources_dir() {
  if (folders_.resources) return *folders_.resources;
  return program_folder();
}
std::optional<fs::path> HeadlessHost::downloads_dir() {
  if (folders_.downloads) return folders_.downloads;
  return xdg_downloads_folder();
}
fs::path HeadlessHost::home_dir() {
  if (folders_.home) return *folders_.home;
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path();
}
std::string HeadlessHost::version() const { return std::string(base::program_version()); }

void HeadlessHost::emit(const std::string& event, const std::string& payload_json) {
  if (keep_records) {
    std::lock_guard lk(m_);
    events_.emplace_back(event, payload_json);
  }
  if (on_event) on_event(event, payload_json);
}

void HeadlessHost::post_main(std::function<void()> fn) {
  std::lock_guard lk(m_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void HeadlessHost::exit(int code) {
  std::lock_guard lk(m_);
  exit_code_ = code;
  cv_.notify_all();
}

void HeadlessHost::restart() {
  restarted_ = true;
  exit(0);
}

std::expected<void, std::string> HeadlessHost::open_external(const std::string& target) {
  if (keep_records) {
    std::lock_guard lk(m_);
    opened_.push_back(target);
  }
  if (open_for_real) return host::spawn_opener({"xdg-open", target}, host::kOpenerSettle);
  return {};
}

// The clipboard holds what a window offers for a file list; a read takes the
// file-manager format, else the URI list, as a window does.
std::expected<std::int64_t, std::string> HeadlessHost::clipboard_write(const std::vector<std::string>& paths) {
  std::lock_guard lk(m_);
  if (clipboard_failure_) return std::unexpected(*clipboard_failure_);
  clipboard_ = {{transfer::kUriListTarget, transfer::uri_list(paths)},
                {transfer::kCopiedFilesTarget, transfer::copied_files(paths)},
                {"text/plain", transfer::plain_text(paths)}};
  return ++clipboard_changes_;
}

std::expected<ClipboardFiles, std::string> HeadlessHost::clipboard_read() {
  std::lock_guard lk(m_);
  if (clipboard_failure_) return std::unexpected(*clipboard_failure_);
  ClipboardFiles out{clipboard_changes_, {}, false};
  // The file-manager format first: only it tells a cut from a copy.
  if (auto it = clipboard_.find(transfer::kCopiedFilesTarget); it != clipboard_.end())
    if (auto read = transfer::read_copied_files(it->second)) {
      out.cut = read->cut;
      out.paths = std::move(read->paths);
      out.paths.insert(out.paths.end(), read->remote.begin(), read->remote.end());
      return out;
    }
  if (auto it = clipboard_.find(transfer::kUriListTarget); it != clipboard_.end()) {
    auto read = transfer::read_uri_list(it->second);
    out.paths = std::move(read.paths);
    out.paths.insert(out.paths.end(), read.remote.begin(), read.remote.end());
    // KDE marks a cut beside its URI list.
    if (auto cut = clipboard_.find(transfer::kKdeCutTarget); cut != clipboard_.end())
      out.cut = transfer::kde_cut(cut->second);
  }
  return out;
}

std::map<std::string, std::string> HeadlessHost::clipboard_content() const {
  std::lock_guard lk(m_);
  return clipboard_;
}

void HeadlessHost::clipboard_from_other(std::map<std::string, std::string> formats) {
  std::lock_guard lk(m_);
  clipboard_ = std::move(formats);
  ++clipboard_changes_;
}

void HeadlessHost::clipboard_fail(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  clipboard_failure_ = std::move(text);
}

bool HeadlessHost::run_once(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  if (!cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || exit_code_.has_value(); })) return false;
  auto batch = std::move(queue_);
  queue_.clear();
  lk.unlock();
  for (auto& fn : batch) fn();
  return true;
}

void HeadlessHost::run_pending() {
  for (;;) {
    std::unique_lock lk(m_);
    if (queue_.empty()) return;
    auto batch = std::move(queue_);
    queue_.clear();
    lk.unlock();
    for (auto& fn : batch) fn();
  }
}

std::vector<std::pair<std::string, std::string>> HeadlessHost::events() const {
  std::lock_guard lk(m_);
  return events_;
}
std::vector<std::string> HeadlessHost::opened() const {
  std::lock_guard lk(m_);
  return opened_;
}
std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lk(m_);
  return exit_code_;
}

// ---- the driver ----

LineRead read_request_line(std::istream& in, std::string& line, std::size_t cap) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false, too_long = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() == cap) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

int run_headless_driver() {
  std::ios::sync_with_stdio(false);
  HeadlessHost host;
  host.open_for_real = true;
  host.keep_records = false;
  std::mutex out_m;
  auto write_line = [&](const std::string& line) {
    std::lock_guard lk(out_m);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  host.on_event = [&](const std::string& event, const std::string& payload) {
    write_line("{\"event\":" + base::quote(event) + ",\"payload\":" + payload + "}");
  };

  auto state = app::setup(host);
  if (!state) {
    std::fprintf(stderr, "%s\n", app::setup_failure_text(state.error()).c_str());
    return 1;
  }
  commands::Dispatcher dispatcher(host, *state);

  std::atomic<size_t> pending{0};
  std::atomic<bool> eof{false};

  auto reply_line = [&](const std::string& id, const commands::Reply& r) {
    write_line("{\"id\":" + id + (r.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + r.json + "}");
  };

  std::thread reader([&] {
    std::string line;
    for (LineRead got; (got = read_request_line(std::cin, line)) != LineRead::End;) {
      if (got == LineRead::TooLong) {
        reply_line("null", commands::fail("invalid request: the request line is longer than " +
                                          std::to_string(kMaxRequestLine >> 20) + " MiB"));
        continue;
      }
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ++pending;
      host.post_main([&, line] {
        std::string id = "null";
        base::Json req;
        try {
          auto read = base::parse_bounded(line);
          req = std::move(read.value);
          if (read.too_deep) {
            // Nested too deep: refused before anything is copied or written.
            // The deep part itself never entered the tree.
            const bool in_id = !read.keys.empty() && read.keys[0] == "id";
            if (req.is_object() && req.contains("id") && !in_id) id = base::dump(req["id"]);
            const bool in_args = !read.keys.empty() && read.keys[0] == "args";
            if (in_args && req.contains("cmd") && req["cmd"].is_string()) {
              const std::string key = read.keys.size() > 1 && !read.keys[1].empty() ? read.keys[1] : "args";
              reply_line(id, commands::fail(bridge::too_deep_text(req["cmd"].get<std::string>(), key, *read.too_deep)));
            } else {
              reply_line(id, commands::fail("invalid request: " + *read.too_deep));
            }
            --pending;
            return;
          }
          if (req.is_object() && req.contains("id")) id = base::dump(req["id"]);
        } catch (const std::exception& e) {
          reply_line(id, commands::fail(std::string("invalid request: ") + e.what()));
          --pending;
          return;
        }
        if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
          reply_line(id, commands::fail("invalid request: expected {\"id\",\"cmd\",\"args\"}"));
          --pending;
          return;
        }
        std::string cmd = req["cmd"].get<std::string>();
        base::Json args = req.contains("args") ? req["args"] : base::Json::object();
        bool handled = dispatcher.dispatch(cmd, args, [&, id](commands::Reply reply) {
          reply_line(id, reply);
          --pending;
        });
        if (!handled) {
          reply_line(id, commands::fail(commands::not_found_text(cmd)));
          --pending;
        }
      });
    }
    eof = true;
    host.post_main([] {});
  });
  reader.detach();

  for (;;) {
    host.run_once(std::chrono::milliseconds(50));
    if (auto code = host.exit_code()) {
      std::fflush(stdout);
      std::_Exit(*code);
    }
    if (eof && pending == 0) {
      host.run_pending();
      if (pending == 0) break;
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace host
