#include "previews/benchmark.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;
using base::Json;
namespace fs = std::filesystem;

namespace {

// A small JPEG whose content differs with `shade`.
void jpeg(const fs::path& p, std::uint16_t shade) { ts::write_jpeg(p, ts::solid(64, 48, {shade, shade, shade})); }

using testing_support::slurp;

// No temporary cache folder of a run is left in the cache root.
bool no_temp_left(const fs::path& cache) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec))
    if (e.path().filename().native().starts_with("benchmark-")) return false;
  return true;
}

// The progress events of one phase as (done, total).
std::vector<std::pair<int, int>> progress(ts::Harness& h, const std::string& phase) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [event, payload] : h.host().events()) {
    if (event != "benchmark-progress") continue;
    auto j = Json::parse(payload);
    if (j["phase"] == phase) out.emplace_back(j["done"].get<int>(), j["total"].get<int>());
  }
  return out;
}

std::vector<std::pair<int, int>> counting(int n, int total) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i, total);
  return out;
}

std::vector<std::string> files(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e["file"].get<std::string>());
  return out;
}

// Runs benchmark_run and checks what every accepted run leaves behind: the
// report file equal to "result", no temporary cache folder, the flag clear.
Json run_ok(ts::Harness& h, const fs::path& folder, std::uint64_t limit) {
  auto r = h.call("benchmark_run", {{"path", folder.string()}, {"limit", limit}});
  EXPECT_TRUE(r.ok) << r.json;
  auto reply = ts::Harness::value(r);
  if (!r.ok) return reply;
  fs::path file = reply["report"].get<std::string>();
  EXPECT_EQ(file.parent_path(), h.data() / "benchmarks");
  EXPECT_TRUE(file.filename().native().starts_with("benchmark-"));
  EXPECT_EQ(slurp(file), reply["result"].dump(2));  // indented, no final line break
  EXPECT_TRUE(no_temp_left(h.cache()));
  EXPECT_FALSE(benchmark::RUNNING.load());
  return reply["result"];
}

}  // namespace

TEST(BenchmarkPercentile, CeilingRule) {
  std::vector<double> two_hundred(200);
  std::iota(two_hundred.begin(), two_hundred.end(), 0.0);
  std::shuffle(two_hundred.begin(), two_hundred.end(), std::mt19937(7));
  struct Case {
    std::vector<double> values;
    double p;
    std::optional<double> want;
  } cases[] = {
      {{}, 0.5, std::nullopt},       {{4.0}, 0.5, 4.0},        {{4.0}, 0.95, 4.0},
      {{9.0, 1.0}, 0.5, 9.0},        {{9.0, 1.0}, 0.95, 9.0},  {two_hundred, 0.5, 100.0},
      {two_hundred, 0.95, 190.0},    {{3.0, -0.0, 0.0, -2.0}, 0.0, -2.0}, {{3.0, 1.0}, -1.0, 1.0},
  };
  for (auto& c : cases) EXPECT_EQ(benchmark::percentile(c.values, c.p), c.want) << c.values.size() << " " << c.p;
}

TEST(BenchmarkFiles, HashAndSidecars) {
  ts::TempDir d;
  ts::write(d / "DSC_1.NEF", "raw");
  ts::write(d / "dsc_1.XMP", "side");
  ts::write(d / "DSC_1.NEF.xmp", "not paired");
  ts::write(d / "sub/DSC_1.xmp", "not in the folder");
  ts::write(d / ".xmp", "no extension");
  ASSERT_EQ(::mkfifo((d / "pipe.jpg").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {d / "DSC_1.NEF", base::sha256_hex("raw")},
      {d / "pipe.jpg", std::unexpected(base::os_error(EINVAL))},  // fails at once, never waits for a writer
      {d / "sub", std::unexpected(base::os_error(EINVAL))},
      {d / "missing.jpg", std::unexpected(base::os_error(ENOENT))},
  };
  for (const auto& c : cases) EXPECT_EQ(benchmark::hash(c.path), c.want) << c.path;

  auto map = benchmark::sidecars(d.path());
  ASSERT_TRUE(map);
  auto list = benchmark::fingerprints_with(d / "DSC_1.NEF", *map);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (benchmark::Fingerprints{{d / "DSC_1.NEF", base::sha256_hex("raw")},
                                            {d / "dsc_1.XMP", base::sha256_hex("side")}}));
  EXPECT_EQ(map->count(""), 0u);
  EXPECT_FALSE(benchmark::sidecars(d / "missing"));
  EXPECT_GT(benchmark::rss().value_or(0), 1u << 20);
}

TEST(BenchmarkRun, Refusals) {
  ts::Harness h;
  ts::TempDir photos;
  struct Case {
    std::string path;
    Json limit;
    std::string error;  // prefix
  } cases[] = {
      {photos.path().string(), 0, "BENCHMARK_LIMIT"},
      {photos.path().string(), 10001, "BENCHMARK_LIMIT"},
      {photos.path().string(), -1, "invalid args `limit` for command `benchmark_run`"},
      {photos.path().string(), 2.5, "invalid args `limit` for command `benchmark_run`"},
      {(photos / "missing").string(), 5, base::os_error(ENOENT)},
      {photos.path().string() + std::string("\0/x", 3), 5, "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = h.call("benchmark_run", {{"path", c.path}, {"limit", c.limit}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(ts::Harness::value(r).get<std::string>().starts_with(c.error)) << r.json;
    EXPECT_TRUE(no_temp_left(h.cache()));
  }
  // A cache root that cannot be made: the text of the failure, flag cleared.
  ts::write(h.home() / "blocked", "");
  auto r = benchmark::run(photos.path().string(), 5, h.home() / "blocked/cache", h.state().preview_tool, h.host());
  EXPECT_EQ(r.error(), base::os_error(ENOTDIR));
  EXPECT_FALSE(benchmark::RUNNING.load());
  EXPECT_FALSE(fs::exists(h.data() / "benchmarks"));  // no report for a refused or failed run
}

TEST(BenchmarkRun, EmptyFolderAtBothEndsOfTheLimit) {
  ts::Harness h;
  ts::TempDir photos;
  ts::write(photos / "notes.txt", "not a photo");
  for (std::uint64_t limit : {1u, 10000u}) {
    auto r = run_ok(h, photos.path(), limit);
    EXPECT_EQ(r["requested"], limit);
    for (const char* k : {"available", "hashedFiles", "successfulThumbnails", "previewCount"}) EXPECT_EQ(r[k], 0) << k;
    for (const char* k : {"firstThumbnailMsAfterHash", "previewP50Ms", "previewP95Ms"}) EXPECT_TRUE(r[k].is_null());
    EXPECT_EQ(r["thumbnails"], Json::array());
    EXPECT_EQ(r["scaleVerified"], false);
  }
  EXPECT_TRUE(progress(h, "hash-before").empty());
}

TEST(BenchmarkRun, ReportOfAMixedFolder) {
  ts::Harness h;
  ts::TempDir photos;
  jpeg(photos / "a.jpg", 40);
  fs::copy_file(photos / "a.jpg", photos / "d.jpg");  // same content
  ts::write_png(photos / "b.png", ts::solid(40, 30, {90, 90, 90}));
  ts::write_tiff(photos / "c.tif", ts::solid(40, 30, {140, 140, 140}));
  ts::write(photos / "e.jpg", "\xFF\xD8\xFF garbage");  // no preview can be made
  ts::write(photos / "notes.txt", "");
  fs::create_directory(photos / "sub");
  jpeg(photos / "sub/f.jpg", 200);

  // A cancel with nothing running does not reach the next run.
  EXPECT_EQ(h.call("benchmark_cancel").json, "null");
  auto r = run_ok(h, photos.path(), 50);

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "allThumbnailsMsAfterHash", "available", "cancelled", "changedSourcesOrSidecars",
                      "distinctContent", "duplicateContent", "errors", "firstThumbnailMsAfterHash", "folder",
                      "folderScanMs", "hashBeforeMs", "hashedFiles", "maxObservedProcessRssBytes", "method",
                      "previewCount", "previewP50Ms", "previewP95Ms", "requested", "scaleVerified",
                      "successfulThumbnails", "thumbnails", "totalMs", "version"}));
  EXPECT_EQ(r["version"], "1.1.0");
  EXPECT_EQ(r["method"], benchmark::kMethod);
  EXPECT_EQ(r["folder"], photos.path().string());
  EXPECT_EQ(r["cancelled"], false);
  EXPECT_EQ(r["available"], 5);
  EXPECT_EQ(r["hashedFiles"], 5);
  EXPECT_EQ(r["distinctContent"], 4);
  EXPECT_EQ(r["duplicateContent"], 1);
  EXPECT_EQ(r["successfulThumbnails"], 4);
  EXPECT_EQ(r["previewCount"], 4);
  EXPECT_EQ(files(r["thumbnails"]), (std::vector<std::string>{"a.jpg", "b.png", "c.tif", "d.jpg", "e.jpg"}));
  EXPECT_TRUE(r["thumbnails"][0]["thumbnailMs"].is_number_float());
  EXPECT_LE(r["previewP50Ms"].get<double>(), r["previewP95Ms"].get<double>());
  EXPECT_LE(r["firstThumbnailMsAfterHash"].get<double>(), r["allThumbnailsMsAfterHash"].get<double>());
  EXPECT_GT(r["maxObservedProcessRssBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r["changedSourcesOrSidecars"], Json::array());
  EXPECT_EQ(r["scaleVerified"], false);  // fewer photos than asked for, and errors

  ASSERT_EQ(r["errors"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = r["errors"][i];
    EXPECT_EQ(e["file"], "e.jpg");
    EXPECT_EQ(e["phase"], i == 0 ? "thumbnail" : "preview");
    EXPECT_EQ(e["error"]["code"], "UNSUPPORTED_OR_CORRUPT");
    EXPECT_EQ(e.dump().substr(0, 19), "{\"error\":{\"code\":\"U");  // keys in byte order
  }
  for (const char* phase : {"hash-before", "thumbnails", "preview-navigation", "hash-after"})
    EXPECT_EQ(progress(h, phase), counting(5, 5)) << phase;
  std::vector<std::string> order;
  for (const auto& [event, payload] : h.host().events()) {
    auto phase = Json::parse(payload)["phase"].get<std::string>();
    if (order.empty() || order.back() != phase) order.push_back(phase);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hash-before", "thumbnails", "preview-navigation", "hash-after"}));
}

TEST(BenchmarkRun, LimitCutsInByteOrderOfPaths) {
  ts::Harness h;
  ts::TempDir photos;
  jpeg(photos / "a.jpg", 10);
  jpeg(photos / "B.jpg", 60);
  jpeg(photos / "c.jpg", 120);
  auto r = run_ok(h, photos.path(), 2);
  EXPECT_EQ(files(r["thumbnails"]), (std::vector<std::string>{"B.jpg", "a.jpg"}));
  EXPECT_EQ(r["available"], 3);
  EXPECT_EQ(r["requested"], 2);
  EXPECT_EQ(r["scaleVerified"], true);
}

TEST(BenchmarkRun, BusyAndCancelDuringThumbnails) {
  ts::Harness h;
  ts::TempDir photos;
  for (int i = 0; i < 4; ++i) jpeg(photos / ("p" + std::to_string(i) + ".jpg"), std::uint16_t(20 + 50 * i));
  std::vector<std::string> refusals;
  h.host().on_event = [&](const std::string&, const std::string& payload) {
    auto j = Json::parse(payload);
    if (j["phase"] != "thumbnails" || j["done"] != 1) return;
    benchmark::CANCEL.store(true);  // as benchmark_cancel does, before the refusals
    for (std::uint64_t limit : {0u, 5u}) {
      auto r = benchmark::run(photos.path().string(), limit, h.state().cache, h.state().preview_tool, h.host());
      refusals.push_back(r ? "ran" : r.error());
    }
  };
  auto r = run_ok(h, photos.path(), 4);
  h.host().on_event = nullptr;
  EXPECT_EQ(refusals, (std::vector<std::string>{"BENCHMARK_LIMIT", "BENCHMARK_BUSY"}));
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["scaleVerified"], false);
  EXPECT_EQ(files(r["thumbnails"]), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
  EXPECT_EQ(r["previewCount"], 0);
  EXPECT_TRUE(progress(h, "preview-navigation").empty());
  EXPECT_EQ(progress(h, "hash-after"), counting(4, 4));
}

TEST(BenchmarkRun, ChangesDuringTheRunAreReported) {
  ts::Harness h;
  ts::TempDir photos;
  for (const char* n : {"a", "b", "c", "d", "e"}) jpeg(photos / (std::string(n) + ".jpg"), std::uint16_t(n[0]));
  ts::write(photos / "a.xmp", "<a/>");
  ts::write(photos / "c.XMP", "<c/>");
  ts::write(photos / "e.jpg.xmp", "<e/>");  // belongs to no photo
  h.host().on_event = [&](const std::string&, const std::string& payload) {
    auto j = Json::parse(payload);
    if (j["phase"] != "preview-navigation" || j["done"] != 0) return;
    ts::write(photos / "a.xmp", "<a edited/>");
    ts::write(photos / "b.xmp", "<b new/>");
    fs::remove(photos / "c.XMP");
    fs::remove(photos / "d.jpg");
    ts::write(photos / "e.jpg.xmp", "<e edited/>");
  };
  auto r = run_ok(h, photos.path(), 5);
  h.host().on_event = nullptr;
  EXPECT_EQ(files(r["changedSourcesOrSidecars"]), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
  EXPECT_EQ(r["scaleVerified"], false);
  ASSERT_EQ(r["errors"].size(), 2u);
  EXPECT_EQ(r["errors"][0]["phase"], "preview");
  EXPECT_EQ(r["errors"][0]["error"]["code"], "SOURCE_UNAVAILABLE");
  EXPECT_EQ(r["errors"][1], (Json{{"error", base::os_error(ENOENT)}, {"file", "d.jpg"}, {"phase", "hash-after"}}));
}

TEST(BenchmarkRun, NamedPipesDoNotWedgeTheRun) {
  ts::Harness h;
  ts::TempDir photos;
  jpeg(photos / "a.jpg", 30);
  jpeg(photos / "b.jpg", 90);
  ASSERT_EQ(::mkfifo((photos / "b.xmp").c_str(), 0600), 0);   // a sidecar
  ASSERT_EQ(::mkfifo((photos / "pipe.jpg").c_str(), 0600), 0);  // no photo: never listed
  auto r = run_ok(h, photos.path(), 3);
  EXPECT_EQ(r["hashedFiles"], 1);
  EXPECT_EQ(files(r["thumbnails"]), (std::vector<std::string>{"a.jpg"}));
  Json invalid = base::os_error(EINVAL);
  EXPECT_EQ(r["errors"], (Json{{{"error", invalid}, {"file", "b.jpg"}, {"phase", "hash-before"}}}));
  EXPECT_EQ(progress(h, "thumbnails"), counting(1, 1));
  EXPECT_EQ(progress(h, "hash-before"), counting(2, 2));
}

TEST(BenchmarkRun, ThroughTheHeadlessDriver) {
  ts::TempDir t;
  fs::create_directories(t / "photos");
  jpeg(t / "photos/a.jpg", 70);
  auto request = Json{{"id", 1}, {"cmd", "benchmark_run"}, {"args", {{"path", (t / "photos").native()}, {"limit", 1}}}};
  auto ran = ts::run_in_home({ts::driver_program(), "--headless"}, t / "home", base::dump(request) + "\n");
  ASSERT_EQ(ran.status, 0);
  std::istringstream out(ran.out);
  std::vector<Json> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 5u);  // one progress event per phase, then the reply
  EXPECT_EQ(lines[1], (Json{{"event", "benchmark-progress"}, {"payload", {{"done", 0}, {"phase", "thumbnails"}, {"total", 1}}}}));
  const auto& reply = lines.back();
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"]["result"]["scaleVerified"], true);
  EXPECT_EQ(slurp(reply["value"]["report"].get<std::string>()), reply["value"]["result"].dump(2));
  EXPECT_TRUE(no_temp_left(t / "home/cache/com.kavro.sorvin"));
}
