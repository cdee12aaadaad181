/*
 * Times how fast the photos of a folder can be previewed and checks that the files stay unchanged
 * meanwhile. run claims the busy flag, lists and sorts the photos, hashes them with their
 * sidecars, makes thumbnails and larger previews in a temporary cache, then hashes again and
 * builds the report. A photo whose first hash fails drops out of the later phases. CANCEL is
 * polled between items of the first three phases, and a cancelled run still returns a report.
 * run_and_save writes that report to disk.
 */
#include "previews/benchmark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_set>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "library/catalog.hpp"
#include "previews/codes.hpp"
#include "previews/preview.hpp"

namespace benchmark {

std::atomic<bool> RUNNING{false};
std::atomic<bool> CANCEL{false};

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// Milliseconds with their fraction: (seconds + nanoseconds / 1e9) * 1000.
double ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  // Whole seconds and the remainder are converted apart: 1.25 s becomes (1 + 250000000 / 1e9) *
  // 1000 = 1250.0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Sent before the item at index `done` is worked on, so a phase of 10 items reports 0 to 9 and
// never 10.
void progress(host::Host& host, const char* phase, std::size_t done, std::size_t total) {
  try {
    host.emit(kProgressEvent, base::dump(Json{{"done", done}, {"phase", phase}, {"total", total}}));
  } catch (...) {
    // A progress event that cannot be sent never fails the run.
  }
}

// The stem (name without its last extension) as lower-cased text, the key
// that pairs a photo with its sidecars.
std::string stem_key(const fs::path& p) { return base::unicode_lower(base::lossy_utf8(p.stem().native())); }

// Clears the busy flag and removes the temporary cache folder on every way
// out of an accepted run.
struct RunGuard {
  // Stays empty until mkdtemp has succeeded, so an earlier return removes nothing.
  fs::path temp;
  ~RunGuard() {
    if (!temp.empty()) {
      std::error_code ec;
      fs::remove_all(temp, ec);
    }
    // Cleared last, so that a new run cannot start while the old folder is still being deleted.
    RUNNING.store(false);
  }
};

// Sorts by path, because a second directory listing may give the same sidecars in another order
// and that must not count as a change.
std::map<std::string, std::string> as_map(const Fingerprints& f) {
  std::map<std::string, std::string> m;
  for (const auto& [path, digest] : f) m[path.native()] = digest;
  return m;
}

// `error` is a plain text for the hash phases and a code and details object for the preview
// phases.
Json error_entry(const std::string& file, const char* phase, Json error) {
  return Json{{"error", std::move(error)}, {"file", file}, {"phase", phase}};
}

Json preview_error(const preview::PreviewError& e) { return Json{{"code", e.code}, {"details", e.details}}; }

// Runs argv (no shell) with standard input and error on /dev/null and
// returns what it wrote to standard output; none when it cannot be started.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  base::RunLimits limits;
  limits.err = base::Stream::Discard;
  auto r = base::run(argv, limits);
  // The exit status is not looked at, so rss has to judge the text it gets.
  if (r.error != 0) return std::nullopt;
  return std::move(r.out);
}

}  // namespace

std::optional<double> percentile(std::vector<double>& values, double p) {
  if (values.empty()) return std::nullopt;
  if (values.size() >= 2) {
    // IEEE total order: negative values (sign bit set) reversed below the
    // positive ones, NaNs at both ends by their sign.
    auto key = [](double v) {
      // Plain `<` is no valid sort order once a NaN is present, so the bits are compared as
      // integers. A positive value gets its top bit set and a negative one is inverted, which puts
      // -0.0 directly below +0.0.
      auto bits = std::bit_cast<std::uint64_t>(v);
      return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    };
    std::stable_sort(values.begin(), values.end(), [&](double a, double b) { return key(a) < key(b); });
  }
  // With four values, p = 0.5 gives ceil(1.5) = 2, the third value, and p = 0.95 gives ceil(2.85)
  // = 3, the largest.
  double index = std::ceil(p * static_cast<double>(values.size() - 1));
  // A negative or NaN index becomes 0, since converting it to an unsigned type would be undefined.
  std::size_t i = index > 0 ? static_cast<std::size_t>(index) : 0;
  return values[std::min(i, values.size() - 1)];
}

std::optional<std::uint64_t> rss() {
  // The empty header after "rss=" makes ps print the bare number, which is in KiB: "2048" ends up
  // as 2097152 bytes.
  auto out = capture({"/bin/ps", "-o", "rss=", "-p", std::to_string(::getpid())});
  if (!out) return std::nullopt;
  std::string text = base::lossy_utf8(*out);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  std::string_view digits(text.data() + b, e - b);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t kib = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Up to this bound kib * 10 + 9 still fits in 64 bits, so the next line cannot wrap.
    if (kib > (UINT64_MAX - 9) / 10) return std::nullopt;
    kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (kib > UINT64_MAX / 1024) return std::nullopt;
  return kib * 1024;
}

std::expected<std::string, std::string> hash(const fs::path& path) {
  // Opens with O_NONBLOCK and reads regular files only.
  return base::sha256_file(path);
}

std::expected<SidecarMap, std::string> sidecars(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(base::last_os_error());
  SidecarMap map;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno zeroed beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(base::os_error(err));
      return map;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::size_t dot = name.rfind('.');
    // A leading dot only, as in ".xmp", leaves no stem to pair with a photo.
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() != 3) continue;
    if (base::ascii_lower(ext) != "xmp") continue;
    fs::path p = folder / std::string(name);
    // "IMG_1.XMP" is filed under "img_1" and so pairs with "img_1.jpg", while "IMG_1.jpg.xmp" is
    // filed under "img_1.jpg" and does not. The key is read before push_back takes the path, as
    // std::move alone moves nothing.
    map[stem_key(p)].push_back(std::move(p));
  }
}

std::expected<Fingerprints, std::string> fingerprints_with(const fs::path& photo, const SidecarMap& sidecars) {
  auto own = hash(photo);
  if (!own) return std::unexpected(own.error());
  // The photo has to stay first: run takes the front digest as the photo's content.
  Fingerprints list{{photo, *own}};
  if (auto it = sidecars.find(stem_key(photo)); it != sidecars.end()) {
    for (const auto& side : it->second) {
      auto h = hash(side);
      // One unreadable sidecar fails the whole photo, not just that sidecar.
      if (!h) return std::unexpected(h.error());
      list.emplace_back(side, *h);
    }
  }
  return list;
}

std::expected<Json, std::string> run(const std::string& folder_text, std::uint64_t limit, const fs::path& cache_root,
                                     const fs::path& tool, host::Host& host) {
  if (limit == 0 || limit > kMaxLimit) return std::unexpected(kBenchmarkLimit);
  // Cut short at a NUL byte, the text would name another folder.
  if (base::has_nul(folder_text)) return std::unexpected(std::string(base::kNulPathText));
  // The exchange is atomic, so of two simultaneous callers just one sees false. The guard is made
  // only after it, or a refused call would clear the flag of the run in progress.
  if (RUNNING.exchange(true)) return std::unexpected(kBenchmarkBusy);
  RunGuard guard;
  // Drops a stop request left from an earlier run. It waits until the flag is won, so that a
  // refused call cannot wipe a request meant for the running one.
  CANCEL.store(false);

  std::error_code ec;
  fs::path folder = fs::canonical(folder_text, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  const auto total_clock = Clock::now();
  const auto scan_clock = total_clock;
  const std::string folder_utf8 = folder.native();
  if (!base::valid_utf8(folder_utf8)) return std::unexpected(base::kInvalidPath);

  auto listed = catalog::list(folder, false);
  if (!listed) return std::unexpected(listed.error());
  std::vector<catalog::Entry> photos = std::move(*listed);
  const std::size_t available = photos.size();
  // Sorted before the cut, so the same folder and limit pick the same photos; `available` keeps
  // the count before the cut.
  std::stable_sort(photos.begin(), photos.end(),
                   [](const catalog::Entry& a, const catalog::Entry& b) { return a.path < b.path; });
  if (photos.size() > limit) photos.resize(limit);
  const double folder_scan_ms = ms_since(scan_clock);

  fs::create_directories(cache_root, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  // mkdtemp writes the final name over the X characters, hence a writable string of its own.
  std::string templ = (cache_root / "benchmark-XXXXXX").native();
  if (!::mkdtemp(templ.data())) return std::unexpected(base::last_os_error());
  guard.temp = templ;
  const fs::path temp = guard.temp;

  // A failed reading counts as 0 here and is skipped in `sample`, so the maximum only ever grows.
  std::uint64_t max_rss = rss().value_or(0);
  auto sample = [&] {
    if (auto r = rss()) max_rss = std::max(max_rss, *r);
  };

  auto before_map = sidecars(folder);
  if (!before_map) return std::unexpected(before_map.error());

  Json errors = Json::array();
  Json thumbnails = Json::array();
  Json changed = Json::array();

  // Hash-before.
  struct Hashed {
    catalog::Entry entry;
    Fingerprints fingerprints;
  };
  std::vector<Hashed> hashed;
  std::unordered_set<std::string> distinct;
  std::int64_t duplicates = 0;
  const auto hash_clock = Clock::now();
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (CANCEL.load()) break;
    progress(host, "hash-before", i, photos.size());
    auto f = fingerprints_with(photos[i].path, *before_map);
    if (!f) {
      errors.push_back(error_entry(photos[i].name, "hash-before", f.error()));
      continue;
    }
    // Compares photo digests only, not sidecars: digests A, A, B give two distinct and one
    // duplicate. Photos that failed to hash count in neither.
    if (!distinct.insert(f->front().second).second) ++duplicates;
    hashed.push_back({photos[i], std::move(*f)});
  }
  const double hash_before_ms = ms_since(hash_clock);

  // Thumbnails.
  std::uint64_t successful = 0;
  std::optional<double> first_thumbnail;
  const auto thumbs_clock = Clock::now();
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    if (CANCEL.load()) break;
    progress(host, "thumbnails", i, hashed.size());
    const auto& entry = hashed[i].entry;
    const auto started = Clock::now();
    auto made = preview::generate(entry.path, temp, kThumbnailSize, tool);
    const double took = ms_since(started);
    if (made) {
      ++successful;
      // Measured from the start of the phase, so the time of failed photos before the first
      // success is included.
      if (!first_thumbnail) first_thumbnail = ms_since(thumbs_clock);
    } else {
      errors.push_back(error_entry(entry.name, "thumbnail", preview_error(made.error())));
    }
    // Failed photos are listed with their time as well; `errors` tells which they were.
    thumbnails.push_back(Json{{"file", entry.name}, {"thumbnailMs", took}});
    if (i % kRssEvery == 0) sample();
    // Runs after the 100th, 200th and so on, while the memory sample above falls on the 1st, 26th
    // and 51st.
    if (i % kTrimEvery == kTrimEvery - 1) preview::trim(temp, kTrimLimit);
  }
  const double all_thumbnails_ms = ms_since(thumbs_clock);

  // Preview navigation.
  std::vector<double> preview_times;
  const std::size_t navigated = std::min(hashed.size(), kMaxPreviews);
  for (std::size_t i = 0; i < navigated; ++i) {
    if (CANCEL.load()) break;
    progress(host, "preview-navigation", i, navigated);
    const auto& entry = hashed[i].entry;
    const auto started = Clock::now();
    auto made = preview::generate(entry.path, temp, kPreviewSize, tool);
    const double took = ms_since(started);
    // Failures stay out of the percentiles and out of previewCount.
    if (made) preview_times.push_back(took);
    else errors.push_back(error_entry(entry.name, "preview", preview_error(made.error())));
    if (i % kRssEvery == 0) sample();
  }

  // Hash-after: never cut short, so every change is seen.
  auto after_map = sidecars(folder);
  // The sidecars are listed anew, so one added or deleted during the run makes the fingerprints
  // differ.
  if (!after_map) return std::unexpected(after_map.error());
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    progress(host, "hash-after", i, hashed.size());
    const auto& item = hashed[i];
    auto f = fingerprints_with(item.entry.path, *after_map);
    if (!f) {
      // A photo that can no longer be hashed counts as changed, besides being an error.
      changed.push_back(item.entry.name);
      errors.push_back(error_entry(item.entry.name, "hash-after", f.error()));
    } else if (as_map(*f) != as_map(item.fingerprints)) {
      changed.push_back(item.entry.name);
    }
  }

  auto p50 = percentile(preview_times, 0.5);
  auto p95 = percentile(preview_times, 0.95);
  const bool cancelled = CANCEL.load();
  const std::uint64_t requested = limit;
  // At most `limit` photos are taken, so this needs a folder that fills the limit without a single
  // duplicate: limit 3 with digests A, A, B has two distinct and is not verified.
  const bool verified = !cancelled && successful == requested && distinct.size() >= requested && changed.empty() &&
                        errors.empty();

  Json report = Json::object();
  report["allThumbnailsMsAfterHash"] = all_thumbnails_ms;
  report["available"] = available;
  report["cancelled"] = cancelled;
  report["changedSourcesOrSidecars"] = std::move(changed);
  report["distinctContent"] = distinct.size();
  report["duplicateContent"] = duplicates;
  report["errors"] = std::move(errors);
  report["firstThumbnailMsAfterHash"] = first_thumbnail ? Json(*first_thumbnail) : Json(nullptr);
  report["folder"] = folder_utf8;
  report["folderScanMs"] = folder_scan_ms;
  report["hashBeforeMs"] = hash_before_ms;
  report["hashedFiles"] = hashed.size();
  report["maxObservedProcessRssBytes"] = max_rss;
  report["method"] = kMethod;
  report["previewCount"] = preview_times.size();
  report["previewP50Ms"] = p50 ? Json(*p50) : Json(nullptr);
  report["previewP95Ms"] = p95 ? Json(*p95) : Json(nullptr);
  report["requested"] = requested;
  report["scaleVerified"] = verified;
  report["successfulThumbnails"] = successful;
  report["thumbnails"] = std::move(thumbnails);
  report["version"] = kVersion;
  // Taken last to cover the phases above; the guard deletes the temporary folder only afterwards,
  // outside this time.
  report["totalMs"] = ms_since(total_clock);
  return report;
}

std::expected<Json, std::string> run_and_save(app::AppState& state, host::Host& host, const std::string& folder,
                                              std::uint64_t limit) {
  auto report = run(folder, limit, state.cache, state.preview_tool, host);
  if (!report) return std::unexpected(report.error());
  fs::path data = state.catalog.parent_path();
  // A catalogue given as a bare file name has no parent, and the report would land in the working
  // directory.
  if (data.empty()) return std::unexpected(base::kInvalidPath);
  fs::path dir = data / "benchmarks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  fs::path file = dir / ("benchmark-" + base::uuid_v4() + ".json");
  // File names need not be UTF-8; `replace` puts a substitute character for bad bytes where the
  // default handler would throw.
  auto text = report->dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (auto w = base::write_file(file, text); !w) return std::unexpected(w.error());
  return Json{{"report", base::path_text(file)}, {"result", std::move(*report)}};
}

}  // namespace benchmark
