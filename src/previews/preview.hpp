// Previews: the runner of the preview tools,
// the cache key shared by the preview, metadata and analysis caches, the
// description record of a made preview, and the image entry points of the
// decoder chain.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_state.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "previews/imaging.hpp"

namespace preview {

namespace fs = std::filesystem;

// ---- child processes

// Starts `tool` (an absolute path, no search of PATH) with `args`, in its
// own process group, standard input from /dev/null, standard output and
// standard error on pipes that are drained while it runs; environment and
// working folder are the application's. Once it has run longer than
// `timeout` its process group is killed and the result is "decoder
// timeout".
// Success (exit code 0): its standard output as UTF-8 (invalid sequences
// replaced by U+FFFD). Failure: the operating-system error's text when it
// cannot be started or waited for, or the first 2000 characters of its
// standard error when it exits non-zero or is ended by a signal.
// A `stop` that answers true while it runs ends it the same way, with
// `imaging::kStoppedText`.
std::expected<std::string, std::string> run(const fs::path& tool, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout,
                                            const std::function<bool()>& stop = nullptr);
// A preview tool (tessary, glimmet) in a mode that only prints ("identify",
// "metadata"): `tool source unused mode`.
std::expected<std::string, std::string> query(const fs::path& tool, const fs::path& source, const std::string& mode,
                                              std::chrono::milliseconds timeout);

inline constexpr const char* kTimeoutText = "decoder timeout";
inline constexpr std::size_t kStderrChars = 2000;

// ---- cache key

// SHA-256 (lower-case hex) of "raw-v2:{path}:{length}:{mtime ns}:{size}" plus
// ".jpg"; the photo's facts are read following symbolic links. Failure: the
// operating-system error's text.
std::expected<std::string, std::string> key(const fs::path& path, std::uint32_t size);

// ---- description of a made preview (and the JSON line tessary prints)

struct Info {
  std::string engine;
  std::string method;
  std::string make;
  std::string model;
  std::string decoder;
  std::uint32_t raw_width = 0;
  std::uint32_t raw_height = 0;
  std::int32_t flip = 0;
  std::uint32_t bits = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned __int128 elapsed_ms = 0;

  friend bool operator==(const Info&, const Info&) = default;
};

// Compact JSON, keys in the order above ("rawWidth", "rawHeight",
// "elapsed_ms").
std::string to_json(const Info& info);
// One JSON object, white space around it allowed; every key optional, other
// keys ignored; a key given twice, null, a value of the wrong kind, a
// negative, fractional or out-of-range number is an error (the JSON reader's
// text).
std::expected<Info, std::string> parse_info(std::string_view text);
// The same rules over a file's bytes; a file that cannot be read gives the
// operating-system error's text.
std::expected<Info, std::string> read_info(const fs::path& file);

// ---- images of the decoder chain

// The whole picture, its own orientation applied.
std::expected<imaging::Image, std::string> read_image(const fs::path& path);
// Decodes `source`, turns it upright (with `use_flip` by the raw flip table
// of info.flip, ignoring the file's own orientation; otherwise by the file's
// own orientation), scales it to fit `size` without enlarging, converts it
// to 8-bit RGB and writes a baseline JPEG at quality 75 without ICC or EXIF.
// info.width and info.height are set to the written picture's dimensions
// before the file is written. `stop` as in `imaging::Turn`.
base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Info& info,
                        bool use_flip, const std::atomic<bool>* stop = nullptr,
                        bool* refused_for_good = nullptr);

// ---- the decoder chain

// The error of a preview request: "INVALID_SIZE", "SOURCE_UNAVAILABLE",
// "DECODER_TIMEOUT" or "UNSUPPORTED_OR_CORRUPT", with a readable text.
struct PreviewError {
  std::string code;
  std::string details;
  // "DECODER_TIMEOUT" when the text mentions a timeout, else "UNSUPPORTED_OR_CORRUPT".
  static PreviewError from_text(std::string text);
  friend bool operator==(const PreviewError&, const PreviewError&) = default;
};
base::OJson to_json(const PreviewError& error);

// Tool time-outs of one cache miss, in seconds.
struct Timeouts {
  std::uint64_t extract = 20;  // tessary "extract"
  std::uint64_t native = 30;   // glimmet
  std::uint64_t decode = 60;   // tessary "decode"
};

inline constexpr std::uint64_t kCacheLimit = 1073741824;  // 1 GiB
inline constexpr std::size_t kLimit = 3;                  // previews made at once for the page
inline constexpr const char* kBuiltinEngine = "kavro raster";
inline constexpr const char* kNativeEngine = "glimmet (libvips)";

// Running number of cache misses, and the lock that lets one full raw decode
// run at a time in the whole process.
extern std::atomic<std::uint64_t> SEQ;
extern base::PoisonMutex FULL_DECODE;

// The order in front of that lock. A photo whose full decode ran out of time
// (a damaged file the tool spins on until it is stopped) would hold the lock
// for the whole time-out at each of its requests, and every other raw that
// needs a decode would wait behind it. Its next request waits until no
// request for another photo is in line or decoding, and its decode is
// stopped as soon as one arrives: it never holds the lock while others
// wait. A decode that finishes in time clears the mark. Photos are told
// apart by `identity` (device and inode), however their path is spelt.
class DecodeTurns {
 public:
  // The photo's identity: device and inode, or the path when it cannot be
  // looked at.
  static std::string identity(const fs::path& photo);
  // Waits for the photo's turn; true when it ran out of time before (it
  // then went last, and its decode must watch `stop_late`).
  bool enter(const std::string& photo);
  // After the decode; `timed_out` marks the photo for next time.
  void leave(const std::string& photo, bool late, bool timed_out);
  // True once a request for another photo came while a late one decodes.
  const std::atomic<bool>& stop_late() const { return stop_late_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t others_ = 0;  // requests of photos that did not time out, in line or decoding
  std::size_t late_running_ = 0;
  std::atomic<bool> stop_late_{false};
  std::set<std::string> late_;
};
extern DecodeTurns DECODE_TURNS;

bool allowed_size(std::uint32_t size);

// The cached preview of `path` at `size` (400, 1800, 6000), made by the
// chain tessary "extract" -> built-in decoder -> glimmet -> tessary "decode"
// when missing. `tool` is glimmet's path; tessary lies beside it.
// `gone`, when set and found true, stops the work where it stands (between
// the decoders, the tools killed, the built-in decoder where it looks): the
// failure then holds `imaging::kStoppedText`. The cache is trimmed to
// `cache_limit` now and then: after every preview made when the limit is
// below kCacheLimit (a cache kept in memory).
std::expected<fs::path, PreviewError> generate(const fs::path& path, const fs::path& cache, std::uint32_t size,
                                               const fs::path& tool, const Timeouts& timeouts = {},
                                               const std::atomic<bool>* gone = nullptr,
                                               std::uint64_t cache_limit = kCacheLimit);

// The thumbnail command's work: a slot of the limiter around generate, and
// failures appended to the diagnostics log.
std::expected<fs::path, PreviewError> thumbnail(app::AppState& state, const fs::path& path, std::uint32_t size);

// Runs `work` in a slot of the limiter: at once on the calling thread when a
// slot is free, otherwise later, on the thread whose work frees a slot (the
// caller returns at once and no thread waits). A thread that finishes work
// takes the next waiting work before it gives its slot back, in arrival
// order. An exception leaving `work` is dropped.
void admit(app::AppState& state, std::function<void()> work);

// The thumbnail work through `admit`: `done` receives generate's result
// (failures already logged), or the exception that generate threw.
using ThumbnailDone = std::function<void(std::expected<fs::path, PreviewError>, std::exception_ptr)>;
// `gone` (optional) turns true once nobody waits for the answer: a request
// still in line then ends without work, one in the making stops, and
// neither is logged.
void thumbnail_async(app::AppState& state, const fs::path& path, std::uint32_t size, ThumbnailDone done,
                     std::shared_ptr<const std::atomic<bool>> gone = nullptr);

// The stored description of a made preview (does not make one).
std::expected<Info, std::string> info(const fs::path& path, const fs::path& cache, std::uint32_t size);

// Deletes the oldest regular files of `folder` (never "tmp-" working files,
// folders or links) until at most `limit` bytes remain. Never fails.
void trim(const fs::path& folder, std::uint64_t limit);

// Appends "SystemTime { tv_sec: S, tv_nsec: N }: text" to the log, first
// moving a log past 1,000,000 bytes to "*.previous.log". Never fails.
void log(const fs::path& log_path, const std::string& text);

}  // namespace preview
