// Hand-off manifests, planned sidecar writes, the job table and the three
// commands, with made-up desktop entries that record how they were started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "library/store.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "handoff/workflow.hpp"
#include "handoff/jobs.hpp"
#include "handoff/native.hpp"
#include "handoff/write.hpp"
#include "sync/xmp.hpp"

using base::Json;
using testing_support::Harness;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace wc = workflow_commands;

namespace {

using testing_support::mode_of;
using testing_support::slurp;

// Manifest texts of a plan made up in code.
TEST(Manifests, PercentEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/a b.nef", "/p/a%20b.nef"}, {"/p/100%.nef", "/p/100%25.nef"}, {"/p/~x+y", "/p/%7Ex%2By"},
      {"/p/é.nef", "/p/%C3%A9.nef"},  {"/Az-09._/", "/Az-09._/"},        {"a\tb", "a%09b"}};
  for (auto [in, want] : cases) EXPECT_EQ(workflow::percent_encode(in), want) << in;
}

workflow::Plan sample_plan() {
  workflow::Plan plan;
  plan.id = "6f1c2a64-0a3e-4c1e-9a55-3b2f0c6d7e81";
  plan.expiresAt = 1700086400;
  plan.count = 2;
  workflow::Photo a;
  a.path = "/p/a b.nef";
  a.rating = 3;
  a.label = "red";
  a.pick = -1;
  workflow::Photo b;
  b.index = 1;
  b.path = "/p/é.jpg";
  plan.photos = {a, b};
  return plan;
}

TEST(Manifests, Texts) {
  auto plan = sample_plan();
  EXPECT_EQ(workflow::plugin_manifest(plan),
            "KAVRO_SORVIN_WORKFLOW\t1\t6f1c2a64-0a3e-4c1e-9a55-3b2f0c6d7e81\t1700086400\t2\n"
            "3\tred\t-1\t/p/a%20b.nef\n0\tnone\t0\t/p/%C3%A9.jpg\n");
  plan.photos.clear();
  plan.count = 0;
  EXPECT_EQ(workflow::plugin_manifest(plan), "KAVRO_SORVIN_WORKFLOW\t1\t6f1c2a64-0a3e-4c1e-9a55-3b2f0c6d7e81\t1700086400\t0\n");
}

TEST(Manifests, Folders) {
  TempDir t;
  const fs::path root = t / "Corvane/handoffs";
  auto plan = sample_plan();
  auto written = workflow::write_manifests(root, plan);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->first, root / plan.id / "selection.kavroworkflow");
  EXPECT_EQ(written->second, root / plan.id / "selection.kavrosor");
  const std::string json = slurp(written->first);
  EXPECT_EQ(json, workflow::indented(plan));
  EXPECT_EQ(json.back(), '}');
  EXPECT_NE(json.find("\"warnings\": []"), std::string::npos);
  EXPECT_EQ(slurp(written->second), workflow::plugin_manifest(plan));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / plan.id), 0700u);
  EXPECT_EQ(mode_of(written->first), 0600u);

  // The same plan again: the folder exists and nothing in it is replaced.
  testing_support::write(written->second, "kept");
  auto again = workflow::write_manifests(root, plan);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), base::os_error(EEXIST));
  EXPECT_EQ(slurp(written->second), "kept");

  // A root that is a symbolic link, and ids that would leave the root.
  fs::create_symlink(t / "elsewhere", t / "link");
  EXPECT_EQ(workflow::write_manifests(t / "link", plan).error(), "WORKFLOW_ROOT_SYMLINK");
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
  for (const char* id : {"..", "../x", "", "a/b"}) {
    plan.id = id;
    EXPECT_EQ(workflow::write_manifests(root, plan).error(), "INVALID_PATH") << id;
  }
  EXPECT_FALSE(fs::exists(t / "Corvane/x"));
}

// ---- job table ----

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override { wc::JOBS.jobs.clear(); }
  void TearDown() override { wc::JOBS.jobs.clear(); }
  static workflow::Plan plan(int n, workflow::Target target = workflow::Target::Finder) {
    workflow::Plan p;
    p.id = "plan-" + std::to_string(n);
    p.target = target;
    return p;
  }
};

TEST_F(Jobs, FullTableEvictsEveryJobNotRunning) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(wc::store_plan(plan(i)));
  ASSERT_TRUE(wc::claim("plan-0"));  // one running
  workflow::Receipt done;
  done.id = "plan-1";
  wc::finish(done);
  ASSERT_TRUE(wc::store_plan(plan(50)));
  EXPECT_EQ(wc::JOBS.jobs.size(), 2u);
  EXPECT_EQ(wc::claim("plan-1").error(), "WORKFLOW_PLAN_NOT_FOUND");
  EXPECT_EQ(wc::claim("plan-0").error(), "WORKFLOW_BUSY");

  wc::JOBS.jobs.clear();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(wc::store_plan(plan(i)));
    ASSERT_TRUE(wc::claim(plan(i).id));
  }
  EXPECT_EQ(wc::store_plan(plan(50)).error(), "WORKFLOW_BUSY");
  EXPECT_EQ(wc::JOBS.jobs.size(), 50u);
}

TEST_F(Jobs, ClaimAndLayoutLookup) {
  auto blocked = plan(1);
  blocked.blockers = {"APPLICATION_NOT_INSTALLED"};
  ASSERT_TRUE(wc::store_plan(blocked));
  ASSERT_TRUE(wc::store_plan(plan(2, workflow::Target::Pagora)));
  EXPECT_EQ(wc::claim("plan-1").error(), "WORKFLOW_BLOCKED_REVIEW_PLAN");
  EXPECT_FALSE(wc::JOBS.jobs.at("plan-1").running);
  EXPECT_EQ(wc::plan_for_layout("plan-1").error(), "LAYOUT_PAGORA_ONLY");
  EXPECT_EQ(wc::plan_for_layout("plan-9").error(), "WORKFLOW_PLAN_NOT_FOUND");
  EXPECT_TRUE(wc::plan_for_layout("plan-2"));
  // The leave to write inside the photos stays with the plan's job.
  for (bool leave : {false, true}) {
    ASSERT_TRUE(wc::store_plan(plan(3), leave));
    auto claimed = wc::claim("plan-3");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(std::get<wc::Claimed>(*claimed).embedded_allowed, leave);
  }
  ASSERT_TRUE(wc::claim("plan-2"));
  EXPECT_EQ(wc::plan_for_layout("plan-2").error(), "WORKFLOW_BUSY");
  workflow::Receipt failed;
  failed.id = "plan-2";
  failed.errors = {"X"};
  wc::finish(failed);
  auto again = wc::claim("plan-2");
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<workflow::Receipt>(*again));
  EXPECT_EQ(std::get<workflow::Receipt>(*again).errors, std::vector<std::string>{"X"});
  EXPECT_TRUE(wc::plan_for_layout("plan-2"));
}

// ---- commands through the dispatcher ----

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    wc::JOBS.jobs.clear();
    if (const char* old = std::getenv("XDG_DATA_DIRS")) saved_ = old;
    ::setenv("XDG_DATA_DIRS", (t_ / "dirs").c_str(), 1);
    out_ = t_ / "out";
    fs::create_directories(out_);
    script_ = t_ / "bin/record";
    testing_support::write(script_, "#!/bin/sh\nf=\"" + out_.string() +
                                        "/$$\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f.tmp\"\nmv \"$f.tmp\" \"$f.run\"\n");
    fs::permissions(script_, fs::perms::owner_all);
    for (const char* id : {"com.apple.finder", "com.adobe.bridge", "com.adobe.LightroomClassicCC7"}) entry(id);
    entry("com.kavro.pagora.desktop", "X-Corvane-Protocol=1");
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_DATA_DIRS", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_DIRS");
    wc::JOBS.jobs.clear();
  }
  fs::path entry(const std::string& id, const std::string& extra = "") {
    fs::path p = t_ / "dirs/applications" / (id + ".desktop");
    testing_support::write(p, "[Desktop Entry]\nType=Application\nName=X\nExec=" + script_.string() + " %F\n" + extra + "\n");
    return p;
  }
  fs::path photo(const std::string& rel) {
    fs::path p = t_ / "photos" / rel;
    testing_support::write(p, "jpeg bytes");
    return p;
  }
  // A JPEG made here; with a rating, holding it in its own XMP.
  fs::path real_jpeg(const std::string& rel, std::optional<int> rating = std::nullopt, const std::string& label = "") {
    fs::path p = t_ / "photos" / rel;
    fs::create_directories(p.parent_path());
    testing_support::write_jpeg(p, testing_support::solid(16, 16, {120, 130, 140}));
    if (rating) {
      auto r = xmp::run(fs::path(KAVRO_BUILD_DIR) / "exiftool/exiftool",
                        {"-overwrite_original", "-XMP-xmp:Rating=" + std::to_string(*rating), "-XMP-xmp:Label=" + label,
                         p.string()});
      EXPECT_TRUE(r) << r.error();
    }
    return p;
  }
  // `allow_embedded`: the metadata dialog's leave to write inside photos;
  // absent when not given, as from a page that does not send it.
  Json prepare(const std::vector<fs::path>& photos, const std::string& target,
               std::optional<bool> allow_embedded = std::nullopt) {
    Json paths = Json::array();
    for (const auto& p : photos) paths.push_back(p.string());
    Json args = {{"paths", paths}, {"scope", "selected"}, {"target", target}};
    if (allow_embedded) args["allowEmbedded"] = *allow_embedded;
    auto r = h_.call("workflow_prepare", args);
    EXPECT_TRUE(r.ok) << r.json;
    return Harness::value(r);
  }
  commands::Reply execute(const std::string& id, bool write_xmp, bool confirmed = true,
                          std::optional<bool> allow_embedded = std::nullopt) {
    Json args = {{"id", id}, {"writeXmp", write_xmp}, {"confirmed", confirmed}};
    if (allow_embedded) args["allowEmbedded"] = *allow_embedded;
    return h_.call("workflow_execute", args);
  }
  Json receipt(const std::string& id, bool write_xmp, std::optional<bool> allow_embedded = std::nullopt) {
    auto r = execute(id, write_xmp, true, allow_embedded);
    EXPECT_TRUE(r.ok) << r.json;
    return Harness::value(r);
  }
  // The argument lists of the starts recorded so far (waits for `n`).
  std::vector<std::vector<std::string>> runs(std::size_t n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      for (const auto& e : fs::directory_iterator(out_))
        if (e.path().extension() == ".run") {
          std::vector<std::string> args;
          std::ifstream in(e.path());
          for (std::string line; std::getline(in, line);) args.push_back(line);
          out.push_back(args);
        }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  fs::path root() const { return h_.home() / "data/KAVRO Corvane/handoffs"; }

  TempDir t_;
  Harness h_;
  fs::path out_, script_;
  std::optional<std::string> saved_;
};

// On Linux darktable plays the catalogue role: it is given the photos and
// reads their sidecars itself; no plugin is asked for. Plan and receipt
// name it as its entry does.
TEST_F(Handoff, CatalogueRoleOnLinuxTakesThePhotos) {
  fs::remove(t_ / "dirs/applications/com.adobe.LightroomClassicCC7.desktop");
  testing_support::write(t_ / "dirs/applications/org.darktable.darktable.desktop",
                         "[Desktop Entry]\nType=Application\nName=Darktable\nExec=" + script_.string() + " %U\n");
  auto a = photo("one/a b.jpg");
  Json plan = prepare({a}, "lightroom");
  EXPECT_EQ(plan["application"]["name"], "Darktable");
  EXPECT_EQ(plan["application"]["bundleId"], "org.darktable.darktable");
  EXPECT_EQ(std::count(plan["warnings"].begin(), plan["warnings"].end(), "LIGHTROOM_PLUGIN_REQUIRED_FOR_CONTROLLED_IMPORT"), 0);
  Json r = receipt(plan["id"], false);
  EXPECT_EQ(r["status"], "launch-requested");
  EXPECT_EQ(r["application"], plan["application"]);
  EXPECT_EQ(runs(1), std::vector<std::vector<std::string>>{{a.string()}});
}

// What really happens at the start, as the programs' Debian entries say:
// RawTherapee ("%f", opens folders) is started once with the photos' folder;
// a "%f" program that opens no folders once per photo, up to a limit;
// digiKam (no file field code) once without files, and plan and receipt say
// the photos are opened or imported there. A hand-off scans the entries once.
TEST_F(Handoff, OneStartPerEditorAsItsEntryTakesFiles) {
  fs::remove(t_ / "dirs/applications/com.adobe.LightroomClassicCC7.desktop");
  std::vector<fs::path> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(photo("shoot/p" + std::to_string(i) + ".NEF"));
  const std::vector<fs::path> three(twelve.begin(), twelve.begin() + 3);
  const std::string exe = script_.string();
  const auto write_entry = [&](const std::string& id, const std::string& body) {
    for (const auto& e : fs::directory_iterator(t_ / "dirs/applications"))
      if (e.path().filename().native().starts_with("rawtherapee") || e.path().filename().native().starts_with("org.kde"))
        fs::remove(e.path());
    testing_support::write(t_ / "dirs/applications" / (id + ".desktop"),
                           "[Desktop Entry]\nType=Application\nName=" + id + "\n" + body + "\n");
  };
  struct Case {
    const char* name;
    std::string id, body, target;
    std::vector<fs::path> photos;
    std::string warning, blocker;
    std::vector<std::vector<std::string>> runs;
  } cases[] = {
      {"folder", "rawtherapee", "Exec=" + exe + " %f\nMimeType=image/x-nikon-nef;inode/directory;", "captureOne", twelve,
       "WORKFLOW_ONE_START_PER_FOLDER", "", {{(t_ / "photos/shoot").string()}}},
      {"one file per start, within the limit", "org.kde.krita", "Exec=" + exe + " %f\nMimeType=image/x-nikon-nef;",
       "photoshop", three, "WORKFLOW_ONE_START_PER_PHOTO", "", {{three[0].string()}, {three[1].string()}, {three[2].string()}}},
      {"one file per start, twelve photos", "org.kde.krita", "Exec=" + exe + " %f\nMimeType=image/x-nikon-nef;",
       "photoshop", twelve, "WORKFLOW_ONE_START_PER_PHOTO", "WORKFLOW_START_LIMIT_USE_FOLDER", {}},
      {"no files", "org.kde.digikam", "Exec=" + exe + " -qwindowtitle %c", "lightroom", twelve,
       "WORKFLOW_APPLICATION_TAKES_NO_FILES", "", {{"-qwindowtitle", "org.kde.digikam"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    write_entry(c.id, c.body);
    const std::size_t scans = workflow::native::scans();
    ASSERT_TRUE(h_.call("workflow_apps").ok);
    Json plan = prepare(c.photos, c.target);
    ASSERT_EQ(plan["application"]["bundleId"], c.id) << plan;
    EXPECT_EQ(std::count(plan["warnings"].begin(), plan["warnings"].end(), c.warning), 1) << plan["warnings"];
    if (!c.blocker.empty()) {
      EXPECT_EQ(plan["blockers"], Json::array({c.blocker}));
      continue;
    }
    EXPECT_EQ(plan["blockers"], Json::array());
    Json r = receipt(plan["id"], false);
    EXPECT_EQ(r["status"], "launch-requested") << r;
    EXPECT_EQ(std::count(r["warnings"].begin(), r["warnings"].end(), c.warning), 1) << r["warnings"];
    auto got = runs(c.runs.size());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.runs);
    // Apps, preparation and execution shared one scan of the entries.
    EXPECT_EQ(workflow::native::scans(), scans + 1);
  }
}

TEST_F(Handoff, ExecuteOpensWhatEachTargetTakes) {
  auto a = photo("one/a.jpg"), b = photo("one/b.jpg"), c = photo("two/c.jpg");
  struct Case {
    std::string target;
    std::string status;
    std::vector<std::string> opened;  // "<manifest>" for the JSON manifest
  } cases[] = {
      {"finder", "launch-requested", {(t_ / "photos/one").string(), (t_ / "photos/two").string()}},
      {"bridge", "launch-requested", {a.string(), b.string(), c.string()}},
      {"lightroom", "plugin-import-required", {}},
      {"pagora", "launch-requested", {"<manifest>"}},
  };
  for (const auto& k : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Json plan = prepare({a, b, c}, k.target);
    ASSERT_EQ(plan["blockers"], Json::array()) << k.target;
    Json r = receipt(plan["id"], false);
    EXPECT_EQ(r["status"], k.status) << r;
    EXPECT_EQ(r["errors"], Json::array());
    EXPECT_EQ(r["metadataWritten"], 0);
    EXPECT_EQ(r["warnings"], plan["warnings"]);
    const fs::path folder = root() / plan["id"].get<std::string>();
    EXPECT_EQ(r["manifest"], (folder / "selection.kavroworkflow").string());
    EXPECT_EQ(r["pluginManifest"], (folder / "selection.kavrosor").string());
    EXPECT_EQ(base::Json::parse(slurp(folder / "selection.kavroworkflow")), plan);
    auto opened = k.opened;
    for (auto& o : opened)
      if (o == "<manifest>") o = r["manifest"];
    EXPECT_EQ(runs(1), std::vector<std::vector<std::string>>{opened}) << k.target;
    EXPECT_FALSE(fs::exists(a.parent_path() / "a.xmp"));

    // Executing again answers the stored receipt and starts nothing.
    fs::remove_all(out_);
    fs::create_directories(out_);
    EXPECT_EQ(receipt(plan["id"], false), r);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::is_empty(out_));
  }
}

TEST_F(Handoff, RefusalsBeforeAnyWork) {
  auto a = photo("a.jpg");
  Json plan = prepare({a}, "finder");
  EXPECT_EQ(Harness::value(execute(plan["id"], false, false)), "WORKFLOW_CONFIRMATION_REQUIRED");
  EXPECT_EQ(Harness::value(execute("no-such-plan", false)), "WORKFLOW_PLAN_NOT_FOUND");
  Json blocked = prepare({a}, "photoshop");  // not installed
  EXPECT_EQ(blocked["blockers"], Json::array({"APPLICATION_NOT_INSTALLED"}));
  auto r = execute(blocked["id"], false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Harness::value(r), "WORKFLOW_BLOCKED_REVIEW_PLAN");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(Harness::value(h_.call("workflow_prepare", {{"paths", Json::array({a.string()})}, {"scope", "selected"},
                                                         {"target", "gimp"}})),
            "invalid args `target` for command `workflow_prepare`: unknown variant `gimp`, expected one of "
            "`lightroom`, `captureOne`, `photoshop`, `pagora`, `bridge`, `finder`");
}

TEST_F(Handoff, FailedReceipts) {
  auto a = photo("a.jpg");
  // The application went away after preparation: nothing is written.
  Json plan = prepare({a}, "bridge");
  fs::remove(t_ / "dirs/applications/com.adobe.bridge.desktop");
  Json r = receipt(plan["id"], true);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["errors"], Json::array({"APPLICATION_CHANGED_REVIEW_AGAIN"}));
  EXPECT_EQ(r["manifest"], "");
  EXPECT_EQ(r["pluginManifest"], nullptr);
  EXPECT_EQ(r["warnings"].back(), "SELECTION_RETAINED_PREPARE_AGAIN");
  EXPECT_FALSE(fs::exists(root() / plan["id"].get<std::string>()));
  EXPECT_EQ(receipt(plan["id"], true), r);  // a failed receipt is final too

  // Finder with 21 folders: manifests written, sidecars written, no start.
  std::vector<fs::path> many;
  for (int i = 0; i < 21; ++i) many.push_back(photo("f" + std::to_string(i) + "/p.NEF"));
  plan = prepare(many, "finder");
  r = receipt(plan["id"], true);
  EXPECT_EQ(r["errors"], Json::array({"FINDER_FOLDER_LIMIT"}));
  EXPECT_NE(r["manifest"], "");
  EXPECT_EQ(r["metadataWritten"], 21);
  EXPECT_EQ(r["warnings"].back(), "WORKFLOW_XMP_PARTIAL_REVIEW_BACKUPS");
  EXPECT_EQ(std::count(r["warnings"].begin(), r["warnings"].end(), "SELECTION_RETAINED_PREPARE_AGAIN"), 0);

  // A changed photo is found at the second check.
  plan = prepare({a}, "finder");
  testing_support::write(a, "other bytes");
  r = receipt(plan["id"], false);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["errors"].size(), 1u);
}

TEST_F(Handoff, PlannedSidecarWrites) {
  auto a = photo("a.NEF"), b = photo("b.NEF"), c = photo("c.NEF");
  const fs::path catalog = h_.state().catalog;
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{a.string(), 4, "green", 1}, {b.string(), 2, "red", 0}}));
  // An earlier write from the metadata dialog left its own record of a's
  // sidecar: after the hand-off's write the dialog still sees it in step.
  ASSERT_TRUE(xmp::remember(catalog, xmp::Row{a.string(), (t_ / "photos/a.xmp").string(), "sidecar", "0", 1, "none", "",
                                              "synced", store::Mark{a.string(), 1, "none", 0}, false},
                            1, "none"));
  // b's sidecar already says what the catalogue says; c has none and no mark.
  auto in_step = xmp::patch(xmp::empty_packet(), 2, "Red");
  ASSERT_TRUE(in_step);
  testing_support::write(t_ / "photos/b.xmp", *in_step);
  ::chmod((t_ / "photos/b.xmp").c_str(), 0644);

  Json plan = prepare({a, b, c}, "bridge");
  ASSERT_EQ(plan["photos"][1]["metadata"]["state"], "synced");
  Json r = receipt(plan["id"], true);
  EXPECT_EQ(r["status"], "launch-requested") << r;
  EXPECT_EQ(r["metadataWritten"], 2);
  auto values = xmp::values(slurp(t_ / "photos/a.xmp"));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (xmp::Values{4, "Green"}));
  EXPECT_EQ(slurp(t_ / "photos/b.xmp"), *in_step);
  EXPECT_TRUE(fs::exists(t_ / "photos/c.xmp"));
  // New sidecars get what a new file in the folder gets (0666 less the umask).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(t_ / "photos/a.xmp"), 0666u & ~mask);
  for (const auto& e : fs::directory_iterator(t_ / "photos"))
    EXPECT_EQ(e.path().filename().string().rfind(".kavro-xmp-stage-", 0), std::string::npos) << e.path();

  // Every photo has its baseline, the synced one included.
  auto rows = workflow::baselines(catalog);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at({b.string(), (t_ / "photos/b.xmp").string()}), xmp::digest(t_ / "photos/b.xmp").value());
  EXPECT_EQ(rows->at({a.string(), (t_ / "photos/a.xmp").string()}), xmp::digest(t_ / "photos/a.xmp").value());
  auto inspected = h_.call("metadata_inspect", {{"path", a.string()}});
  ASSERT_TRUE(inspected.ok) << inspected.json;
  EXPECT_EQ(Harness::value(inspected)["state"], "synced");

  // A JPEG carries its marks inside: no sidecar beside it, and plan and
  // receipt say the editor will not see them.
  auto d = real_jpeg("d.jpg");
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{d.string(), 5, "blue", 0}}));
  plan = prepare({d}, "bridge");
  EXPECT_EQ(std::count(plan["warnings"].begin(), plan["warnings"].end(), "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"), 1);
  r = receipt(plan["id"], true);
  EXPECT_EQ(r["status"], "launch-requested") << r;
  EXPECT_EQ(r["metadataWritten"], 0);
  EXPECT_EQ(std::count(r["warnings"].begin(), r["warnings"].end(), "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 1);
  EXPECT_FALSE(fs::exists(t_ / "photos/d.xmp"));

  // A catalogue label changed after preparation stops the write before any
  // sidecar is touched, also for the last photo.
  auto before = slurp(t_ / "photos/a.xmp");
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{a.string(), 1, "blue", 0}}));
  plan = prepare({a, c}, "bridge");
  ASSERT_EQ(plan["photos"][0]["metadata"]["state"], "local");
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{c.string(), 0, "purple", 0}}));
  r = receipt(plan["id"], true);
  EXPECT_EQ(r["errors"], Json::array({"WORKFLOW_METADATA_CHANGED_REVIEW_AGAIN"}));
  EXPECT_EQ(r["metadataWritten"], 0);
  EXPECT_EQ(slurp(t_ / "photos/a.xmp"), before);

  // A sidecar changed outside since the plan: a conflict, nothing written.
  testing_support::write(t_ / "photos/c.xmp", *xmp::patch(xmp::empty_packet(), 5, "Blue"));
  plan = prepare({a, c}, "bridge");
  ASSERT_EQ(plan["photos"][1]["metadata"]["state"], "conflict");
  r = receipt(plan["id"], true);
  EXPECT_EQ(r["errors"], Json::array({"WORKFLOW_METADATA_CONFLICT_REQUIRES_REVIEW"}));
  EXPECT_EQ(slurp(t_ / "photos/a.xmp"), before);
}

// JPEG, TIFF and DNG photos get their marks inside them, where the editors
// read them, when the user allowed it in the metadata dialog, for the plan
// and for its start; never where they already hold them, never over marks
// put there by someone else, never for the album application or the file
// manager.
TEST_F(Handoff, MarksWrittenIntoPhotosWithLeave) {
  const fs::path catalog = h_.state().catalog;
  const fs::path script = fs::path(KAVRO_BUILD_DIR) / "exiftool/exiftool";
  auto e = real_jpeg("e.jpg"), held = real_jpeg("held.jpg", 3, "Red"), other = real_jpeg("other.jpg", 2, "Blue");
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{
                                       {e.string(), 4, "green", 0}, {held.string(), 3, "red", 0}, {other.string(), 5, "blue", 0}}));
  const std::string e_bytes = slurp(e), held_bytes = slurp(held), other_bytes = slurp(other);
  auto count = [](const Json& list, const char* code) { return std::count(list.begin(), list.end(), code); };
  auto inside = [&](const fs::path& p) { return xmp::read_disk(script, p, "embedded").value(); };

  // A photo that already holds the catalogue's marks needs no word at all.
  Json plan = prepare({held}, "bridge", true);
  EXPECT_EQ(plan["photos"][0]["metadata"]["state"], "synced");
  EXPECT_EQ(plan["photos"][0]["metadata"]["target"], held.string());
  EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"), 0) << plan["warnings"];
  EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED"), 0);
  Json r = receipt(plan["id"], true, true);
  EXPECT_EQ(count(r["warnings"], "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 0) << r;
  EXPECT_EQ(r["embeddedWritten"], 0);

  // Without leave (not given, or refused) the photos are not read inside nor
  // written, and other marks inside one stop nothing.
  for (std::optional<bool> leave : {std::optional<bool>{}, std::optional<bool>{false}}) {
    plan = prepare({e, held, other}, "bridge", leave);
    for (const auto& p : plan["photos"]) EXPECT_NE(p["metadata"]["target"], p["path"]) << p;
    EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"), 1) << plan["warnings"];
    r = receipt(plan["id"], true, leave);
    EXPECT_EQ(r["status"], "launch-requested") << r;
    EXPECT_EQ(r["embeddedWritten"], 0);
    EXPECT_EQ(count(r["warnings"], "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 1);
    EXPECT_EQ(slurp(e), e_bytes);
    EXPECT_EQ(slurp(other), other_bytes);
  }

  // With leave: the plan says so, and the marks go inside before the start,
  // backed up first; the metadata dialog then finds the photo in step.
  plan = prepare({e, held}, "bridge", true);
  EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED"), 1) << plan["warnings"];
  EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"), 0);
  r = receipt(plan["id"], true, true);
  EXPECT_EQ(r["status"], "launch-requested") << r;
  EXPECT_EQ(r["embeddedWritten"], 1);
  EXPECT_EQ(r["metadataWritten"], 0);
  EXPECT_EQ(count(r["warnings"], "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 0);
  EXPECT_EQ(inside(e), (xmp::Values{4, "Green"}));
  EXPECT_EQ(slurp(held), held_bytes);
  EXPECT_FALSE(fs::exists(t_ / "photos/e.xmp"));
  ASSERT_TRUE(fs::exists(t_ / "photos/.kavro-backups"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t_ / "photos/.kavro-backups"), fs::directory_iterator{}), 1);
  auto inspected = h_.call("metadata_inspect", {{"path", e.string()}});
  ASSERT_TRUE(inspected.ok) << inspected.json;
  EXPECT_EQ(Harness::value(inspected)["state"], "synced");

  // The leave goes with the plan and with its start: either alone writes
  // nothing inside.
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{e.string(), 2, "yellow", 0}}));
  for (auto [at_plan, at_start] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(testing::Message() << "plan " << at_plan << ", start " << at_start);
    plan = prepare({e}, "bridge", at_plan);
    r = receipt(plan["id"], true, at_start);
    EXPECT_EQ(r["status"], "launch-requested") << r;
    EXPECT_EQ(r["embeddedWritten"], 0);
    EXPECT_EQ(count(r["warnings"], "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 1) << r;
    EXPECT_EQ(inside(e), (xmp::Values{4, "Green"}));
  }

  // A mark changed since: "local", written again. Without the XMP choice
  // nothing is written at all.
  plan = prepare({e}, "bridge", true);
  EXPECT_EQ(plan["photos"][0]["metadata"]["state"], "local");
  r = receipt(plan["id"], false, true);
  EXPECT_EQ(r["embeddedWritten"], 0);
  EXPECT_EQ(inside(e), (xmp::Values{4, "Green"}));
  plan = prepare({e}, "bridge", true);
  r = receipt(plan["id"], true, true);
  EXPECT_EQ(r["embeddedWritten"], 1) << r;
  EXPECT_EQ(inside(e), (xmp::Values{2, "Yellow"}));

  // Marks another tool put in the photo are a conflict for review: nothing
  // is written, the program is not started.
  plan = prepare({other}, "bridge", true);
  EXPECT_EQ(plan["photos"][0]["metadata"]["state"], "conflict");
  r = receipt(plan["id"], true, true);
  EXPECT_EQ(r["errors"], Json::array({"WORKFLOW_METADATA_CONFLICT_REQUIRES_REVIEW"}));
  EXPECT_EQ(slurp(other), other_bytes);

  // A mark changed after the plan sends the user back to review first, for
  // a photo to be written as for one that held the reviewed marks.
  const struct {
    fs::path photo;
    const char* label;  // the reviewed mark: 1 star and this label
    const char* state;
  } changed[] = {{e, "purple", "local"}, {held, "red", "synced"}};
  for (const auto& c : changed) {
    SCOPED_TRACE(c.photo.filename().string());
    ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{c.photo.string(), 1, c.label, 0}}));
    if (c.photo == held) {  // the photo holds what is reviewed
      ASSERT_TRUE(xmp::run(script, {"-overwrite_original", "-XMP-xmp:Rating=1", held.string()}));
    }
    const std::string bytes = slurp(c.photo);
    plan = prepare({c.photo}, "bridge", true);
    EXPECT_EQ(plan["photos"][0]["metadata"]["state"], c.state);
    ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{c.photo.string(), 5, c.label, 0}}));
    r = receipt(plan["id"], true, true);
    EXPECT_EQ(r["errors"], Json::array({"WORKFLOW_METADATA_CHANGED_REVIEW_AGAIN"})) << r;
    EXPECT_EQ(r["embeddedWritten"], 0);
    EXPECT_EQ(slurp(c.photo), bytes);
  }

  // With leave, a photo whose XMP could not be read inside fails the write
  // with the reason, as a sidecar's does; with none at the start its marks
  // stay out of it and the program starts.
  auto broken = photo("broken.jpg");  // not a JPEG inside
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{broken.string(), 4, "red", 0}}));
  for (bool at_start : {true, false}) {
    plan = prepare({broken}, "bridge", true);
    ASSERT_TRUE(plan["photos"][0]["metadataError"].is_string()) << plan;
    r = receipt(plan["id"], true, at_start);
    if (at_start) {
      EXPECT_EQ(r["errors"], Json::array({plan["photos"][0]["metadataError"]})) << r;
    } else {
      EXPECT_EQ(r["status"], "launch-requested") << r;
      EXPECT_EQ(count(r["warnings"], "WORKFLOW_XMP_EMBEDDED_NOT_WRITTEN"), 1);
    }
  }

  // A photo whose write inside would be refused (two XMP segments giving a
  // property different values) is found before any file is written, the
  // sidecars of the other photos included.
  auto dup = real_jpeg("dup.jpg");
  {
    const auto segment = [](const std::string& tool) {
      const std::string payload = std::string(xmp::kXmpNs) + '\0' + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
                                  std::string(xmp::kRdfNs) + "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"" +
                                  std::string(xmp::kXmpNs) + "\" xmp:CreatorTool=\"" + tool +
                                  "\"/></rdf:RDF></x:xmpmeta>";
      const std::size_t n = payload.size() + 2;
      return std::string("\xFF\xE1") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + payload;
    };
    std::string bytes = slurp(dup);
    bytes.insert(2, segment("Tool A") + segment("Tool B"));  // after the start-of-image marker
    testing_support::write(dup, bytes);
  }
  auto raw = photo("raw.NEF");
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{dup.string(), 4, "green", 0}, {raw.string(), 3, "none", 0}}));
  const std::string dup_bytes = slurp(dup);
  plan = prepare({raw, dup}, "bridge", true);
  ASSERT_EQ(plan["photos"][1]["metadata"]["state"], "new") << plan;
  r = receipt(plan["id"], true, true);
  EXPECT_EQ(r["errors"], Json::array({"XMP_WRITE: dup.jpg: XMP_DUPLICATE_CONFLICT"})) << r;
  EXPECT_EQ(r["metadataWritten"], 0);
  EXPECT_FALSE(fs::exists(t_ / "photos/raw.xmp"));
  EXPECT_EQ(slurp(dup), dup_bytes);

  // The album application reads the manifest, which must describe its
  // photos as they stay, and the file manager is shown the folders: for
  // neither are the photos read or written inside.
  for (const char* target : {"pagora", "finder"}) {
    SCOPED_TRACE(target);
    auto p = real_jpeg(std::string(target) + ".jpg");
    ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{p.string(), 5, "red", 0}}));
    const std::string bytes = slurp(p);
    plan = prepare({p}, target, true);
    EXPECT_NE(plan["photos"][0]["metadata"]["target"], p.string());
    EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"), 1) << plan["warnings"];
    EXPECT_EQ(count(plan["warnings"], "WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED"), 0);
    r = receipt(plan["id"], true, true);
    EXPECT_EQ(r["status"], "launch-requested") << r;
    EXPECT_EQ(r["embeddedWritten"], 0);
    EXPECT_EQ(slurp(p), bytes);
  }
}

TEST_F(Handoff, ApplicationsCommand) {
  auto r = h_.call("workflow_apps");
  ASSERT_TRUE(r.ok) << r.json;
  Json apps = Harness::value(r);
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(r.json.find(' '), std::string::npos);  // compact
  for (const auto& a : apps) EXPECT_TRUE(a.contains("workflowProtocol"));
}

TEST_F(Handoff, HeadlessDriver) {
  TempDir home;
  testing_support::write(home / "data/applications/com.apple.finder.desktop",
                         "[Desktop Entry]\nType=Application\nName=X\nExec=" + script_.string() + " %F\n");
  auto ran = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(),
                                          R"({"id":1,"cmd":"workflow_apps","args":{}})" "\n"
                                          R"({"id":2,"cmd":"workflow_execute","args":{"id":"x","writeXmp":false,"confirmed":false}})" "\n",
                                          {"XDG_DATA_DIRS=" + (home / "none").string()});
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::map<int, Json> replies;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (j.contains("id")) replies[j["id"].get<int>()] = j;
  }
  ASSERT_EQ(replies.size(), 2u) << ran.out;
  EXPECT_EQ(replies[1]["value"].size(), 1u);
  EXPECT_EQ(replies[1]["value"][0]["target"], "finder");
  EXPECT_EQ(replies[2]["error"], "WORKFLOW_CONFIRMATION_REQUIRED");
}

}  // namespace

namespace {

// The second of three sidecars cannot be published: the first stays
// replaced, the count says one, the third is untouched.
TEST_F(Handoff, PublishFailureMidway) {
  auto a = photo("f1/a.NEF"), b = photo("f2/b.NEF"), c = photo("f3/c.NEF");
  const fs::path catalog = h_.state().catalog;
  // A first hand-off gives b a sidecar and its baseline; a new mark makes it "local".
  Json first = prepare({b}, "bridge");
  ASSERT_EQ(receipt(first["id"], true)["metadataWritten"], 1);
  ASSERT_EQ(runs(1).size(), 1u);
  fs::remove_all(out_);
  fs::create_directories(out_);
  ASSERT_TRUE(store::save(catalog, std::vector<store::Mark>{{b.string(), 3, "yellow", 0}}));
  const std::string b_before = slurp(t_ / "photos/f2/b.xmp");
  fs::create_directories(t_ / "elsewhere");
  fs::create_directory_symlink(t_ / "elsewhere", t_ / "photos/f2/.kavro-backups");

  Json plan = prepare({a, b, c}, "bridge");
  ASSERT_EQ(plan["photos"][1]["metadata"]["state"], "local");
  Json r = receipt(plan["id"], true);
  EXPECT_EQ(r["errors"], Json::array({"XMP_WRITE: b.xmp: SYMLINK_NOT_SUPPORTED"}));
  EXPECT_EQ(r["metadataWritten"], 1);
  EXPECT_EQ(r["warnings"].back(), "WORKFLOW_XMP_PARTIAL_REVIEW_BACKUPS");
  EXPECT_TRUE(fs::exists(t_ / "photos/f1/a.xmp"));
  EXPECT_EQ(slurp(t_ / "photos/f2/b.xmp"), b_before);
  EXPECT_FALSE(fs::exists(t_ / "photos/f3/c.xmp"));
  EXPECT_TRUE(fs::is_empty(t_ / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(out_));

  // Failing on the very first sidecar changes nothing: no partial warning.
  Json only_b = prepare({b}, "bridge");
  r = receipt(only_b["id"], true);
  EXPECT_EQ(r["errors"], Json::array({"XMP_WRITE: b.xmp: SYMLINK_NOT_SUPPORTED"}));
  EXPECT_EQ(r["metadataWritten"], 0);
  EXPECT_EQ(std::count(r["warnings"].begin(), r["warnings"].end(), "WORKFLOW_XMP_PARTIAL_REVIEW_BACKUPS"), 0);
  EXPECT_EQ(slurp(t_ / "photos/f2/b.xmp"), b_before);
}

}  // namespace
