// A host without a window: the headless driver (`kavro-sorvin --headless`)
// and the tests run the core through it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace host {

// The longest request line the driver reads: a longer one is refused
// ("invalid request") without being kept or parsed, which would cost several
// times its size and many seconds.
inline constexpr std::size_t kMaxRequestLine = 16u << 20;  // 16 MiB

enum class LineRead { Line, TooLong, End };
// Reads one line (without its newline) of at most `cap` bytes into `line`;
// the rest of a longer line is passed over unread into memory.
LineRead read_request_line(std::istream& in, std::string& line, std::size_t cap = kMaxRequestLine);

class HeadlessHost : public Host {
 public:
  struct Folders {
    std::optional<fs::path> data, cache, resources, downloads, home;
  };
  // Folders left empty come from the environment (XDG, HOME) and the
  // program's own folder (resources).
  explicit HeadlessHost(Folders folders = {});

  std::expected<fs::path, std::string> data_dir() override;
  std::expected<fs::path, std::string> cache_dir() override;
  std::expected<fs::path, std::string> resources_dir() override;
  std::optional<fs::path> downloads_dir() override;
  fs::path home_dir() override;
  std::string version() const override;

  void emit(const std::string& event, const std::string& payload_json) override;
  void post_main(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  std::expected<void, std::string> open_external(const std::string& target) override;
  std::expected<std::int64_t, std::string> clipboard_write(const std::vector<std::string>& paths) override;
  std::expected<ClipboardFiles, std::string> clipboard_read() override;

  // The in-memory clipboard: format name -> content, as a window offers it.
  std::map<std::string, std::string> clipboard_content() const;
  // Another application takes the clipboard with `formats`.
  void clipboard_from_other(std::map<std::string, std::string> formats);
  // When set, every clipboard write and read fails with this text.
  void clipboard_fail(std::optional<std::string> text);

  // Main-loop side: runs what was posted. Returns false on time-out.
  bool run_once(std::chrono::milliseconds timeout);
  void run_pending();

  // Observers. `on_event` is called on the emitting thread.
  std::function<void(const std::string&, const std::string&)> on_event;
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::string> opened() const;
  std::optional<int> exit_code() const;
  bool restarted() const { return restarted_; }
  // When true, open_external really starts xdg-open (the driver); tests record only.
  bool open_for_real = false;
  // Tests read back every event and opened target; the driver, which runs
  // for as long as its caller wants, keeps none of them.
  bool keep_records = true;

 private:
  Folders folders_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  std::atomic<bool> restarted_{false};
  std::map<std::string, std::string> clipboard_;
  std::int64_t clipboard_changes_ = 0;
  std::optional<std::string> clipboard_failure_;
};

// The driver: JSON lines in on stdin, replies and events out on stdout.
int run_headless_driver();

}  // namespace host
