// The ExifTool runner of XMP sync: one command as a child of its own, or
// through a long-lived ExifTool ("-stay_open") shared by consecutive
// commands, up to four at once, each ended after a while without work.
// Relies on base's processes and sessions, and on the host for the script's
// place.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "sync/codes.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_internal.hpp"

extern char** environ;

namespace xmp {

Result<fs::path> metadata_tool(host::Host& host) {
  auto res = host.resources_dir();
  if (!res) return std::unexpected(res.error());
  return *res / "exiftool" / "exiftool";
}

std::string file_argument(const fs::path& p) {
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '-') return "./" + s;
  return s;
}

namespace {

std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PERL5OPT=") || v.starts_with("PERL5LIB=") || v.starts_with("PERLLIB=")) continue;
    env.emplace_back(v);
  }
  return env;
}

Result<void> refuse_nul(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args) {
  for (const auto* p : {&interpreter.native(), &script.native()})
    if (base::has_nul(*p)) return std::unexpected(std::string(base::kNulPathText));
  for (const auto& a : args)
    if (base::has_nul(a)) return std::unexpected(std::string(base::kNulPathText));
  return {};
}

// The outcome of one command, as the one-shot runner and the long-lived
// tool both report it.
Result<ToolOutput> outcome(bool stopped, int exit_code, std::string out, std::string err, const RunLimits& limits) {
  if (stopped) return std::unexpected(std::string(kMetadataTimeoutOrLimit));
  if (out.size() > limits.stdout_bytes) out.resize(limits.stdout_bytes);
  if (err.size() > limits.message_bytes) err.resize(limits.message_bytes);
  if (!base::valid_utf8(out)) return std::unexpected(std::string(kInvalidData));
  if (exit_code == 0) return ToolOutput{std::move(out), base::valid_utf8(err) ? std::move(err) : std::string()};
  if (!base::valid_utf8(err)) return std::unexpected(std::string(kInvalidData));
  return std::unexpected(std::string(kMetadataTool) + ": " + err);
}

Result<ToolOutput> one_shot(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args,
                            const RunLimits& limits) {
  if (auto r = refuse_nul(interpreter, script, args); !r) return std::unexpected(r.error());
  std::vector<std::string> argv = {interpreter.native(), script.native(), "-config", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits run_limits;
  run_limits.environment = clean_environment();
  run_limits.timeout = std::chrono::milliseconds(limits.timeout_ms);
  run_limits.check = std::chrono::milliseconds(limits.poll_ms);
  run_limits.out_keep = limits.stdout_bytes;
  run_limits.out_stop = limits.stdout_bytes;
  run_limits.err_keep = limits.message_bytes;
  run_limits.err_stop = limits.stderr_bytes;
  auto r = base::run(argv, run_limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  return outcome(r.timed_out || r.over_limit, r.exit_code, std::move(r.out), std::move(r.err), limits);
}

// ---- the long-lived tool

// One argument as a line of the tool's argument stream. A plain line loses
// leading white space, line breaks, a leading "#" and white space around the
// "=" of an assignment; such an argument goes as an escaped line instead,
// which in turn cannot carry "$" or "@" intact. Neither: nullopt.
std::optional<std::string> argument_line(std::string_view a) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  bool plain = !a.empty() && a[0] != '#' && !space(a[0]) && a.find_first_of("\r\n") == std::string_view::npos;
  if (plain && a[0] == '-') {
    const auto eq = a.find('=');
    if (eq != std::string_view::npos && ((eq > 0 && space(a[eq - 1])) || (eq + 1 < a.size() && space(a[eq + 1]))))
      plain = false;
  }
  if (plain) return std::string(a) + "\n";
  if (a.find_first_of("$@") != std::string_view::npos) return std::nullopt;
  std::string line = "#[CSTR]";
  for (char c : a) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '"': line += "\\\""; break;
      default: line += c;
    }
  }
  return line + "\n";
}

}  // namespace

std::string script_identity(const fs::path& script) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}

namespace {

// How long an unused tool stays ready for the next command.
constexpr auto kToolIdle = std::chrono::seconds(20);

// How many tools of one interpreter and script may run at once: commands
// that arrive together (the inspections of a selection) share this many and
// wait for one to be free beyond it.
constexpr std::size_t kMaxTools = 4;

// The long-lived tools of the application, one per interpreter and script
// while commands come one after another, up to `kMaxTools` while commands
// run at the same time. A tool that fails a command is ended; the next
// command starts a new one. Unused tools end after a while.
class Tools {
 public:
  static Tools& shared() {
    static auto* tools = new Tools;  // lives until the process ends, with its children
    return *tools;
  }
  struct Held {
    std::string key;
    std::unique_ptr<base::Session> session;
    std::string token;
    std::uint64_t next = 0;
  };
  // A ready tool of `key`, or nothing with a place reserved for a new one
  // (given back through `give` or `drop`); waits while `kMaxTools` are busy.
  std::optional<Held> take(const std::string& key) {
    std::unique_lock lock(m_);
    for (;;) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->held.key == key) {
          Held h = std::move(it->held);
          idle_.erase(it);
          ++busy_[key];
          return h;
        }
      if (busy_[key] < kMaxTools) {
        ++busy_[key];
        return std::nullopt;
      }
      cv_.wait(lock);
    }
  }
  void give(Held h) {
    std::lock_guard lock(m_);
    --busy_[h.key];
    idle_.push_back({std::move(h), std::chrono::steady_clock::now() + kToolIdle});
    if (!sweeping_) {
      sweeping_ = true;
      std::thread([this] { sweep(); }).detach();
    }
    cv_.notify_all();
  }
  // The place taken by `take` is free again (its tool, if any, was ended).
  void drop(const std::string& key) {
    std::lock_guard lock(m_);
    --busy_[key];
    cv_.notify_all();
  }

 private:
  struct Idle {
    Held held;
    std::chrono::steady_clock::time_point until;
  };
  void sweep() {
    std::unique_lock lock(m_);
    while (!idle_.empty()) {
      auto first = std::min_element(idle_.begin(), idle_.end(),
                                    [](const Idle& a, const Idle& b) { return a.until < b.until; })->until;
      cv_.wait_until(lock, first);
      std::vector<Held> ended;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();)
        if (it->until <= now) {
          ended.push_back(std::move(it->held));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      lock.unlock();
      ended.clear();  // ends those tools outside the lock
      lock.lock();
    }
    sweeping_ = false;
  }
  std::map<std::string, std::size_t> busy_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  bool sweeping_ = false;
};

}  // namespace

Result<std::string> run(const fs::path& script, const std::vector<std::string>& args) {
  auto r = command(script, args);
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<std::string> run_with(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args,
                             const RunLimits& limits) {
  auto r = one_shot(interpreter, script, args, limits);
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<ToolOutput> command(const fs::path& script, const std::vector<std::string>& args) {
  return command_with(kPerl, script, args, RunLimits{});
}

Result<ToolOutput> command_with(const fs::path& interpreter, const fs::path& script,
                                const std::vector<std::string>& args, const RunLimits& limits) {
  if (auto r = refuse_nul(interpreter, script, args); !r) return std::unexpected(r.error());
  std::string request;
  for (const auto& a : args) {
    auto line = argument_line(a);
    if (!line) return one_shot(interpreter, script, args, limits);  // only a command line carries it intact
    request += *line;
  }
  // A tool started from an earlier version of the script is not used again.
  const std::string key = interpreter.native() + '\0' + script.native() + '\0' + script_identity(script);
  auto& tools = Tools::shared();
  for (int attempt = 0;; ++attempt) {
    auto held = tools.take(key);
    // Whatever happens below, the place taken is given back or freed.
    struct Place {
      Tools& tools;
      const std::string& key;
      std::optional<Tools::Held>& held;
      bool given = false;
      ~Place() {
        if (given) return;
        held.reset();  // the tool ends before its place is free
        tools.drop(key);
      }
    } place{tools, key, held};
    bool reused = held.has_value();
    if (held && !held->session->alive()) {
      held.reset();
      reused = false;
    }
    if (!held) {
      base::Session::Options options;
      options.environment = clean_environment();
      auto s = base::Session::start(
          {interpreter.native(), script.native(), "-config", "", "-stay_open", "True", "-@", "-"}, options);
      if (!s) return std::unexpected(base::os_error(s.error()));
      held = Tools::Held{key, std::move(*s), base::uuid_v4().substr(0, 8), 0};
    }
    // The command, then its end marks: its exit status on standard error, and
    // the numbered "{ready}" line on standard output.
    const std::string id = std::to_string(++held->next);
    const std::string ready = "{ready" + id + "}\n";
    const std::string mark = "{kavro-" + held->token + "-" + id + " ";
    const std::string sent = request + "-echo4\n" + mark + "${status}}\n-execute" + id + "\n";
    base::Session::Limits session_limits;
    session_limits.timeout = std::chrono::milliseconds(limits.timeout_ms);
    session_limits.out_stop = limits.stdout_bytes + ready.size();
    session_limits.err_stop = limits.stderr_bytes + mark.size() + 16;
    auto line_start = [](std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; };
    auto answer = held->session->ask(sent, session_limits, [&](std::string_view out, std::string_view err) {
      if (!out.ends_with(ready) || !line_start(out, out.size() - ready.size())) return false;
      const auto at = err.rfind(mark);
      return at != std::string_view::npos && line_start(err, at) && err.ends_with("}\n");
    });
    if (!answer.complete()) {
      if (answer.error != 0) return std::unexpected(base::os_error(answer.error));
      // A waiting tool that ended before it took the command (it died while
      // idle, or in the moment it was checked) said nothing: the command
      // goes once more, to a fresh tool.
      if (answer.ended && reused && attempt == 0 && answer.out.empty() && answer.err.empty()) continue;
      if (answer.ended) return outcome(false, answer.exit_code == 0 ? 1 : answer.exit_code, std::move(answer.out),
                                       std::move(answer.err), limits);
      return std::unexpected(std::string(kMetadataTimeoutOrLimit));
    }
    answer.out.resize(answer.out.size() - ready.size());
    const auto at = answer.err.rfind(mark);
    const std::string status = answer.err.substr(at + mark.size(), answer.err.size() - 2 - at - mark.size());
    answer.err.resize(at);
    if (status == "0") {  // after a failure the next command gets a new tool
      tools.give(std::move(*held));
      place.given = true;
    }
    return outcome(false, status == "0" ? 0 : 1, std::move(answer.out), std::move(answer.err), limits);
  }
}

}  // namespace xmp
