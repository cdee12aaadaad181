// The decoder chain, the cache folder's size cap and the diagnostics log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>

#include "base/json.hpp"
#include "library/formats.hpp"
#include "previews/codes.hpp"
#include "previews/preview.hpp"

namespace preview {

// Gives each generate call that misses the cache its own number, used for its temporary names and
// for pacing trim.
std::atomic<std::uint64_t> SEQ{0};
base::PoisonMutex FULL_DECODE;
DecodeTurns DECODE_TURNS;

// Device and inode make two paths to one file count as the same photo. The "path:" prefix keeps
// the fallback from being taken for such a pair.
std::string DecodeTurns::identity(const fs::path& photo) {
  struct stat st {};
  if (::stat(photo.c_str(), &st) != 0) return "path:" + photo.native();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Sorts callers into photos that ran out of time before (true) and all others (false). The result
// must be handed back to leave, which lowers the matching counter.
bool DecodeTurns::enter(const std::string& photo) {
  std::unique_lock lk(m_);
  if (!late_.contains(photo)) {
    ++others_;
    // Asks the late decode now running to stop; its stop callback in generate reads this flag.
    if (late_running_) stop_late_ = true;
    return false;
  }
  // Waiting releases m_, so other photos can still enter and go ahead; leave wakes this up.
  cv_.wait(lk, [&] { return others_ == 0; });
  ++late_running_;
  // With others_ at zero nobody is asking for the stop any more, so an old request must not end
  // this decode.
  stop_late_ = false;
  return true;
}

void DecodeTurns::leave(const std::string& photo, bool late, bool timed_out) {
  {
    std::lock_guard lk(m_);
    if (!late) --others_;
    else --late_running_;
    // Bounded: the marks of a very long session start over.
    if (timed_out && late_.size() >= 4096) late_.clear();
    // A time-out marks the photo as late for its next try; an exit without one lifts the mark.
    if (timed_out) late_.insert(photo);
    else late_.erase(photo);
  }
  cv_.notify_all();
}

namespace {

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " | ";
    out += texts[i];
  }
  return out;
}

fs::path with_extension(fs::path p, const char* ext) {
  p.replace_extension(ext);
  return p;
}

// A time-out of whole seconds, saturated far beyond any real one instead of
// overflowing.
std::chrono::milliseconds whole_seconds(std::uint64_t s) {
  // 100 years are 3153600000 s, about 3.2e12 ms, which fits easily in 64 bits.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMax)));
}

}  // namespace

// The code is chosen by searching the text, so a joined list of failures counts as a time-out if
// just one of them mentions "timeout".
PreviewError PreviewError::from_text(std::string text) {
  std::string code = text.find("timeout") != std::string::npos ? kDecoderTimeout : kUnsupportedOrCorrupt;
  return PreviewError{std::move(code), std::move(text)};
}

base::OJson to_json(const PreviewError& e) {
  base::OJson j;
  j["code"] = e.code;
  j["details"] = base::lossy_utf8(e.details);
  return j;
}

bool allowed_size(std::uint32_t size) { return size == 400 || size == 1800 || size == 6000; }

// generate takes a limit below kCacheLimit as a lowered cap, which holds only while the
// application's default is the same number.
static_assert(app::kDefaultCacheLimit == kCacheLimit);

// Returns a finished JPEG and JSON pair if there is one. Otherwise it tries the decoders from
// cheap to costly under "tmp-" names and publishes by renaming, so a reader never sees a
// half-written file under the final name.
std::expected<fs::path, PreviewError> generate(const fs::path& path, const fs::path& cache, std::uint32_t size,
                                               const fs::path& tool, const Timeouts& timeouts,
                                               const std::atomic<bool>* gone, std::uint64_t cache_limit) {
  if (!allowed_size(size)) return std::unexpected(PreviewError{kInvalidSize, ""});
  auto start = std::chrono::steady_clock::now();
  auto k = key(path, size);
  if (!k) return std::unexpected(PreviewError{kSourceUnavailable, k.error()});
  fs::path final_jpeg = cache / *k;
  fs::path final_json = with_extension(final_jpeg, ".json");
  // A hit needs both files. Publishing does not flush, so a crash can leave
  // an empty file behind: that counts as absent and is made again.
  struct stat jpeg_st {}, json_st {};
  if (::stat(final_jpeg.c_str(), &jpeg_st) == 0 && jpeg_st.st_size > 0 && ::stat(final_json.c_str(), &json_st) == 0 &&
      json_st.st_size > 0)
    return final_jpeg;

  // Nobody waits for the answer any more: no work starts, none goes on.
  auto wanted_no_more = [gone] { return gone && gone->load(); };
  const std::function<bool()> stop_tool = [gone] { return gone && gone->load(); };
  // Asked after the cache lookup, so a finished preview is returned even to a caller who has gone.
  if (wanted_no_more()) return std::unexpected(PreviewError::from_text(imaging::kStoppedText));

  std::uint64_t n = SEQ.fetch_add(1);
  // The process id and the counter keep parallel calls apart, and trim skips the "tmp-" prefix, so
  // it cannot delete work in progress.
  std::string stem = "tmp-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(n);
  fs::path work_jpeg = cache / (stem + ".jpg");
  fs::path payload = cache / (stem + ".payload");
  fs::path work_json = cache / (stem + ".json");
  fs::path tessary = tool.parent_path() / "tessary";

  auto detection = formats::detect(path);
  if (!detection) return std::unexpected(PreviewError{kSourceUnavailable, detection.error()});
  // Many raw formats are TIFF files inside, so a TIFF container is searched for an embedded
  // preview too; step 2 still accepts it afterwards.
  const bool raw_route = detection->raw_candidate || detection->signature == "tiff-container";
  const std::string& sig = detection->signature;

  // Texts of steps that failed while the chain went on; join turns them into the error details
  // where it gives up.
  std::vector<std::string> failures;
  Info info;
  // An embedded preview much smaller than asked for (old raws carry a
  // thumbnail only) is set aside while the raw decode tries for more.
  fs::path small_jpeg = cache / (stem + ".small.jpg");
  std::optional<Info> small;
  auto long_side = [](const Info& i) { return std::max(i.width, i.height); };
  // Puts the set-aside preview back as the result. `info` is restored with it, since a later
  // decode may have overwritten it.
  auto keep_small = [&]() -> std::optional<std::string> {
    if (::rename(small_jpeg.c_str(), work_jpeg.c_str()) != 0) return base::last_os_error();
    info = *small;
    return std::nullopt;
  };
  // The chain: nullopt while it goes on; a text when it ended in failure.
  auto chain = [&]() -> std::optional<std::string> {
    if (raw_route) {  // 1. the embedded preview
      auto out =
          run(tessary, {path.native(), payload.native(), "extract"}, whole_seconds(timeouts.extract), stop_tool);
      if (!out) {
        failures.push_back(out.error());
      } else {
        auto parsed = parse_info(*out);
        if (!parsed) return parsed.error();
        info = *parsed;
        // One at least half the size asked for is taken as it is: a full
        // raw decode would cost many times its time for a little more detail.
        if (auto s = save_image(payload, work_jpeg, size, info, true, gone); !s) {
          failures.push_back(s.error());
        } else if (std::uint64_t{long_side(info)} * 2 >= size) {
          // For size 1800 a long side of 900 is enough (900 * 2 = 1800) and 899 is not. The sum is
          // done in 64 bits so it cannot wrap.
          return std::nullopt;
        } else if (::rename(work_jpeg.c_str(), small_jpeg.c_str()) == 0) {
          small = info;
        } else {
          // The rename failed, so the small preview still lies under the work name and is taken as
          // the result.
          return std::nullopt;
        }
      }
    }
    if (wanted_no_more()) return std::string(imaging::kStoppedText);
    // With a small preview set aside, steps 2 and 3 are skipped and the full raw decode comes
    // next.
    if (!small && (sig == "jpeg" || sig == "png" || sig == "tiff-container")) {  // 2. built-in decoder
      // Clears what a failed extraction may have left in the fields.
      info = Info{};
      info.engine = kBuiltinEngine;
      info.method = "raster";
      bool final_refusal = false;
      if (auto s = save_image(path, work_jpeg, size, info, false, gone, &final_refusal); s) return std::nullopt;
      else failures.push_back(s.error());
      // The native tool reads a JPEG with the same library and refuses what
      // that library refuses, and a cut-short file: asked, it would only
      // say so after a process start.
      if (final_refusal && sig == "jpeg" && !raw_route) return join(failures);
    }
    if (wanted_no_more()) return std::string(imaging::kStoppedText);
    if (!small) {  // 3. the native tool
      auto out = run(tool, {path.native(), work_jpeg.native(), std::to_string(size)}, whole_seconds(timeouts.native),
                     stop_tool);
      if (out) {
        // The size comes from the file the tool wrote; a file that cannot be read ends the chain
        // even for a raw.
        auto img = read_image(work_jpeg);
        if (!img) return img.error();
        info = Info{};
        info.engine = kNativeEngine;
        info.method = "system-preview";
        info.width = img->width;
        info.height = img->height;
        return std::nullopt;
      }
      failures.push_back(out.error());
      if (!raw_route) return join(failures);
    }
    if (wanted_no_more()) return std::string(imaging::kStoppedText);
    {  // 4. full raw decode, one at a time in the whole process
      const std::string photo = DecodeTurns::identity(path);
      // Must come before FULL_DECODE is locked. A late photo waits in here for the others to
      // leave, and if it held the decoder meanwhile, they would wait for it in turn and none would
      // move.
      const bool late = DECODE_TURNS.enter(photo);
      bool timed_out = false;
      // Calls leave on each way out, reading `timed_out` through the reference as it stands then.
      // Declared before the guard, it is destroyed after it, so the decoder is free by the time a
      // waiting photo is woken.
      struct Leave {
        const std::string& photo;
        bool late;
        bool& timed_out;
        ~Leave() { DECODE_TURNS.leave(photo, late, timed_out); }
      } leave{photo, late, timed_out};
      auto guard = FULL_DECODE.lock();
      if (!guard) {
        if (small) return keep_small();
        return guard.error();
      }
      // Asked again, because the wait for the turn and the lock may have been long.
      if (wanted_no_more()) return std::string(imaging::kStoppedText);
      // A photo that ran out of time before gives way to any other photo
      // that comes meanwhile: it is stopped as if out of time again.
      auto out = run(tessary, {path.native(), payload.native(), "decode"}, whole_seconds(timeouts.decode),
                     [&] { return wanted_no_more() || (late && DECODE_TURNS.stop_late().load()); });
      const bool stopped = !out && out.error() == imaging::kStoppedText;
      // A late photo that gave way keeps its mark, so it stays behind the others on its next try
      // too.
      timed_out = !out && (PreviewError::from_text(out.error()).code == kDecoderTimeout || (late && stopped));
      if (!out) {
        // Both causes of a stop give the same text, so a departed caller is ruled out first; what
        // remains is a late photo that gave way, reported as a time-out.
        if (wanted_no_more()) return std::string(imaging::kStoppedText);
        if (small) return keep_small();
        failures.push_back(stopped ? std::string(kTimeoutText) : out.error());
        return join(failures);
      }
      auto parsed = parse_info(*out);
      if (!parsed) {
        if (small) return keep_small();
        return parsed.error();
      }
      info = *parsed;
      if (auto s = save_image(payload, work_jpeg, size, info, false); !s) {
        if (small) return keep_small();
        return s.error();
      }
      // The embedded preview wins unless the decode is larger: at 800 against 800 pixels it is
      // kept.
      if (small && long_side(info) <= long_side(*small)) return keep_small();
      return std::nullopt;
    }
  };
  auto failed = chain();
  ::unlink(payload.c_str());
  // After keep_small the name is already gone and this unlink simply fails, which is harmless.
  if (small) ::unlink(small_jpeg.c_str());
  if (failed) {
    ::unlink(work_jpeg.c_str());
    return std::unexpected(PreviewError::from_text(std::move(*failed)));
  }

  auto elapsed = std::chrono::steady_clock::now() - start;
  // Counted from before the key was made, so waiting for a decode turn is included.
  info.elapsed_ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (auto w = base::write_file(work_json, to_json(info)); !w) return std::unexpected(PreviewError::from_text(w.error()));
  if (::rename(work_jpeg.c_str(), final_jpeg.c_str()) != 0)
    return std::unexpected(PreviewError::from_text(base::last_os_error()));
  // Published second. If the process dies between the two renames, the JPEG has no JSON beside it
  // and the next call counts that as a miss.
  if (::rename(work_json.c_str(), final_json.c_str()) != 0)
    return std::unexpected(PreviewError::from_text(base::last_os_error()));
  // At the default cap about one call in 32 pays for a trim; under a lowered cap each new preview
  // does. The limit passed on never exceeds kCacheLimit.
  if (n % 32 == 0 || cache_limit < kCacheLimit) trim(cache, std::min(cache_limit, kCacheLimit));
  return final_jpeg;
}

// Runs `work` on the calling thread if a slot is free, otherwise queues it and returns at once. A
// slot holder goes on with queued work, so it may run on another caller's thread after admit has
// returned.
void admit(app::AppState& state, std::function<void()> work) {
  auto& lim = state.preview_limiter;
  {
    std::lock_guard lk(lim.mutex);
    if (lim.count >= kLimit) {
      lim.waiting.push_back(std::move(work));
      return;
    }
    ++lim.count;
  }
  for (;;) {
    // An exception must not leave the loop, or the slot would stay taken and the queue would
    // stall.
    try {
      work();
    } catch (...) {
    }
    // Finding the queue empty and giving up the slot happen under one lock; otherwise work queued
    // in between could be left with nobody to run it.
    std::lock_guard lk(lim.mutex);
    if (lim.waiting.empty()) {
      --lim.count;
      lim.cv.notify_all();
      return;
    }
    work = std::move(lim.waiting.front());
    lim.waiting.pop_front();
  }
}

void thumbnail_async(app::AppState& state, const fs::path& path, std::uint32_t size, ThumbnailDone done,
                     std::shared_ptr<const std::atomic<bool>> gone) {
  // The path is copied and the flag shared, as the work may run later; `state` is held by
  // reference and has to outlive it.
  admit(state, [&state, path, size, done = std::move(done), gone = std::move(gone)] {
    std::expected<fs::path, PreviewError> r;
    std::exception_ptr fault;
    try {
      r = generate(path, state.cache, size, state.preview_tool, {}, gone.get(), state.cache_limit);
      // Work stopped because nobody waits is no failure of the photo.
      if (!r && !(gone && gone->load())) log(state.diagnostics_log, r.error().details);
    } catch (...) {
      // Passed on to `done`, since admit would swallow it and thumbnail would wait forever. `r`
      // then holds just an empty path, so `done` must look at the fault first.
      fault = std::current_exception();
    }
    done(std::move(r), fault);
  });
}

// Blocks until the work is done, which keeps the promise on this stack alive for the callback. get
// throws a stored fault again here.
std::expected<fs::path, PreviewError> thumbnail(app::AppState& state, const fs::path& path, std::uint32_t size) {
  std::promise<std::expected<fs::path, PreviewError>> promise;
  auto result = promise.get_future();
  thumbnail_async(state, path, size, [&promise](std::expected<fs::path, PreviewError> r, std::exception_ptr fault) {
    if (fault) promise.set_exception(fault);
    else promise.set_value(std::move(r));
  });
  return result.get();
}

// Starts no decoding: it derives the name generate publishes under and reads the JSON there.
std::expected<Info, std::string> info(const fs::path& path, const fs::path& cache, std::uint32_t size) {
  auto k = key(path, size);
  if (!k) return std::unexpected(k.error());
  return read_info(with_extension(cache / *k, ".json"));
}

void trim(const fs::path& folder, std::uint64_t limit) {
  struct Kept {
    fs::path path;
    std::uint64_t length;
    std::int64_t sec, nsec;
  };
  std::vector<Kept> kept;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    // lstat does not follow links, so symbolic links and folders are neither counted nor removed.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = p.filename().native();
    if (!base::valid_utf8(name) || name.rfind("tmp-", 0) == 0) continue;
    kept.push_back({p, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  std::uint64_t total = 0;
  for (const auto& k : kept) total += k.length;
  // Oldest modification time first. A cache hit in generate does not touch the file, so this is
  // age and not last use.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  });
  for (const auto& k : kept) {
    if (total <= limit) break;
    // Three files of 100 bytes with limit 250 lose the oldest one only. A file that cannot be
    // removed stays in the total, so the next one goes instead. A JPEG and its JSON are separate
    // entries, and losing either makes generate build both again.
    if (::unlink(k.path.c_str()) == 0) total = total > k.length ? total - k.length : 0;
  }
}

void log(const fs::path& log_path, const std::string& text) {
  struct stat st {};
  // "app.log" past 1000000 bytes moves to "app.previous.log", replacing the one before, so at most
  // one older log is kept.
  if (::stat(log_path.c_str(), &st) == 0 && st.st_size > 1'000'000) {
    fs::path previous = log_path;
    previous.replace_extension(".previous.log");
    ::rename(log_path.c_str(), previous.c_str());
  }
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // Logging is best effort: no caller learns that a line was lost.
  if (fd < 0) return;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = "SystemTime { tv_sec: " + std::to_string(ts.tv_sec) + ", tv_nsec: " + std::to_string(ts.tv_nsec) +
                     " }: " + text + "\n";
  // The whole line goes out in one write on an O_APPEND descriptor, which puts it at the end of
  // the file even when several threads log.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace preview
