#include "layout/jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hash.hpp"
#include "dng.hpp"
#include "support/harness.hpp"
#include "handoff/jobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = layout_commands;
namespace le = layout_export;
using base::Json;
using testing_support::Harness;
using testing_support::write;

workflow::Plan plan_of(const std::vector<fs::path>& paths, workflow::Target target = workflow::Target::Pagora) {
  workflow::Plan p;
  p.id = base::uuid_v4();
  p.target = target;
  p.scope = "selected";
  p.createdAt = workflow::now_seconds();
  p.expiresAt = p.createdAt + workflow::kPlanLifetime;
  for (const auto& path : paths) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    workflow::Photo ph;
    ph.index = p.photos.size();
    ph.path = ph.catalogPath = path.native();
    ph.bytes = static_cast<std::uint64_t>(st.st_size);
    ph.modified = *workflow::modified(st);
    p.photos.push_back(ph);
  }
  p.count = p.photos.size();
  return p;
}

// A harness whose hand-off table holds the given plans.
struct LayoutCommands : ::testing::Test {
  Harness h;
  std::map<std::string, workflow::Plan> plans;
  fs::path dest = h.home() / "dest";
  void SetUp() override {
    fs::create_directory(dest);
    {
      auto g = lc::JOBS.lock.lock_anyway();
      lc::JOBS.jobs.clear();
    }
    lc::set_plan_lookup([this](const std::string& id) -> std::expected<workflow::Plan, std::string> {
      auto it = plans.find(id);
      if (it == plans.end()) return std::unexpected(std::string("WORKFLOW_PLAN_NOT_FOUND"));
      return it->second;
    });
  }
  void TearDown() override {
    lc::set_plan_lookup({});
    auto g = workflow_commands::JOBS.mutex.lock_anyway();
    workflow_commands::JOBS.jobs.clear();
  }
  std::string add(workflow::Plan p) {
    std::string id = p.id;
    plans[id] = std::move(p);
    return id;
  }
  Json opts(double width = 1, double height = 1) {
    return Json{{"destination", dest.native()}, {"widthCm", width}, {"heightCm", height}, {"dpi", 300}};
  }
  std::size_t progress_events() {
    std::size_t n = 0;
    for (const auto& [name, payload] : h.host().events()) n += name == "layout-progress";
    return n;
  }
};

TEST_F(LayoutCommands, ReviewStoresAJob) {
  write(h.home() / "a.jpg", fixtures::make_jpeg(160, 128));
  fs::path raw = h.home() / "b.dng";
  auto o = *fixtures::dng_variant("jpeg");
  o.width = 160;
  o.height = 128;
  fixtures::write_dng(o, raw);
  const std::string id = add(plan_of({h.home() / "a.jpg", raw}));
  const std::string other = add(plan_of({h.home() / "a.jpg"}, workflow::Target::Lightroom));

  struct Case {
    std::string id;
    Json options;
    std::string error;
  };
  const Case failures[] = {
      {"nope", opts(), "WORKFLOW_PLAN_NOT_FOUND"},
      {other, opts(), "LAYOUT_PAGORA_ONLY"},
      {id, opts(0.5, 1), "LAYOUT_INVALID_PRINT_SIZE"},
  };
  for (const auto& c : failures) {
    auto r = h.call("layout_review", {{"id", c.id}, {"options", c.options}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Harness::value(r), c.error);
  }
  Json missing = opts();
  missing.erase("dpi");
  auto bad = h.call("layout_review", {{"id", id}, {"options", missing}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(Harness::value(bad).get<std::string>().find("dpi"), std::string::npos) << bad.json;

  auto r = h.call("layout_review", {{"id", id}, {"options", opts()}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(r.json.starts_with("{\"id\":\"")) << r.json;
  Json v = Harness::value(r);
  EXPECT_EQ(v["workflowId"], id);
  EXPECT_EQ(v["count"], 2);
  EXPECT_EQ(v["rows"][1]["raw"], true);
  auto g = lc::JOBS.lock.lock_anyway();
  ASSERT_EQ(lc::JOBS.jobs.count(v["id"].get<std::string>()), 1u);
  const lc::Job& job = lc::JOBS.jobs.at(v["id"].get<std::string>());
  EXPECT_EQ(job.plan.id, id);
  EXPECT_FALSE(job.running);
  EXPECT_FALSE(job.report);
}

TEST_F(LayoutCommands, ExecuteOnceThenTheStoredReport) {
  write(h.home() / "a.jpg", fixtures::make_jpeg(160, 128));
  const std::string plan = add(plan_of({h.home() / "a.jpg"}));
  auto reviewed = h.call("layout_review", {{"id", plan}, {"options", opts(30, 30)}});
  ASSERT_TRUE(reviewed.ok) << reviewed.json;
  const std::string id = Harness::value(reviewed)["id"];

  struct Case {
    Json args;
    std::string error;
  };
  const Case failures[] = {
      {{{"id", id}, {"confirmed", false}, {"allowLow", true}}, "LAYOUT_CONFIRMATION_REQUIRED"},
      {{{"id", "nope"}, {"confirmed", true}, {"allowLow", true}}, "LAYOUT_REVIEW_NOT_FOUND"},
      {{{"id", id}, {"confirmed", true}, {"allowLow", false}}, "LAYOUT_RESOLUTION_REQUIRES_CONFIRMATION"},
  };
  for (const auto& c : failures) {
    auto r = h.call("layout_execute", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Harness::value(r), c.error);
  }
  EXPECT_EQ(progress_events(), 0u);

  auto r = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", true}});
  ASSERT_TRUE(r.ok) << r.json;
  Json report = Harness::value(r);
  EXPECT_EQ(report["references"], Json::array({(h.home() / "a.jpg").native()}));
  EXPECT_EQ(progress_events(), 2u);
  auto events = h.host().events();
  EXPECT_EQ(events.back().second, R"({"done":1,"total":1,"file":"","phase":"complete"})");

  auto again = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", false}});
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, r.json);
  EXPECT_EQ(progress_events(), 2u);
  {
    auto g = lc::JOBS.lock.lock_anyway();
    EXPECT_FALSE(lc::JOBS.jobs.at(id).running);
    EXPECT_TRUE(lc::JOBS.jobs.at(id).report);
    lc::JOBS.jobs.at(id).running = true;
  }
  auto busy = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", true}});
  EXPECT_EQ(Harness::value(busy), "LAYOUT_BUSY");
}

// The user's stop lets the photo in progress finish.
TEST_F(LayoutCommands, CancelAsksToStopAfterTheCurrentPhoto) {
  le::STOP = false;
  le::CANCEL = false;
  auto r = h.call("layout_cancel");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(le::STOP.load());
  EXPECT_FALSE(le::CANCEL.load());
  le::STOP = false;
}

TEST_F(LayoutCommands, HandoffMakesAPagoraPlanOfTheWorkingCopies) {
  write(h.home() / "data/applications/com.kavro.pagora.desktop.desktop",
        "[Desktop Entry]\nType=Application\nName=Pagora\nExec=/bin/true %F\nX-Corvane-Protocol=1\n");
  write(h.home() / "a.jpg", fixtures::make_jpeg(160, 128));
  write(h.home() / "c.jpg", fixtures::make_jpeg(160, 128));
  const fs::path raw = h.home() / "b.dng";
  auto o = *fixtures::dng_variant("jpeg");
  o.width = 160;
  o.height = 128;
  fixtures::write_dng(o, raw);
  workflow::Plan reviewed = plan_of({h.home() / "a.jpg", raw, h.home() / "c.jpg"});
  const std::tuple<int, const char*, int> marks[] = {{3, "red", 1}, {5, "green", -1}, {1, "purple", 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& p = reviewed.photos[i];
    p.rating = static_cast<std::uint8_t>(std::get<0>(marks[i]));
    p.label = std::get<1>(marks[i]);
    p.pick = static_cast<std::int8_t>(std::get<2>(marks[i]));
    p.catalogPath = "/catalogue/key" + std::to_string(i);
  }
  const std::string plan_id = add(reviewed);
  auto review = h.call("layout_review", {{"id", plan_id}, {"options", opts()}});
  ASSERT_TRUE(review.ok) << review.json;
  const std::string id = Harness::value(review)["id"];

  EXPECT_EQ(Harness::value(h.call("layout_handoff", {{"id", "nope"}})), "LAYOUT_REVIEW_NOT_FOUND");
  EXPECT_EQ(Harness::value(h.call("layout_handoff", {{"id", id}})), "LAYOUT_EXPORT_REQUIRED");
  auto exported = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", true}});
  ASSERT_TRUE(exported.ok) << exported.json;
  const Json report = Harness::value(exported);
  ASSERT_EQ(report["copies"].size(), 1u) << exported.json;
  const Json copy = report["copies"][0];

  auto r = h.call("layout_handoff", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.json;
  const Json plan = Harness::value(r);
  EXPECT_NE(plan["id"], plan_id);
  EXPECT_EQ(plan["target"], "pagora");
  EXPECT_EQ(plan["scope"], "selected");
  EXPECT_EQ(plan["count"], 3);
  EXPECT_EQ(plan["blockers"], Json::array()) << r.json;
  ASSERT_EQ(plan["photos"].size(), 3u);
  const std::string paths[] = {(h.home() / "a.jpg").native(), copy["jpeg"], (h.home() / "c.jpg").native()};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& p = plan["photos"][i];
    EXPECT_EQ(p["path"], paths[i]);
    EXPECT_EQ(p["rating"], std::get<0>(marks[i]));
    EXPECT_EQ(p["label"], std::get<1>(marks[i]));
    EXPECT_EQ(p["pick"], std::get<2>(marks[i]));
    EXPECT_EQ(p["catalogPath"], "/catalogue/key" + std::to_string(i));
    EXPECT_EQ(p.contains("sourceRaw"), i == 1) << i;
  }
  EXPECT_EQ(plan["photos"][1]["sourceRaw"],
            (Json{{"path", raw.native()}, {"recipe", copy["recipe"]}, {"sha256", copy["sourceSha256"]}}));
  {
    auto g = workflow_commands::JOBS.mutex.lock_anyway();
    ASSERT_EQ(workflow_commands::JOBS.jobs.count(plan["id"].get<std::string>()), 1u);
    EXPECT_EQ(workflow::to_json(workflow_commands::JOBS.jobs.at(plan["id"].get<std::string>()).plan).dump(), r.json);
    workflow_commands::JOBS.jobs.clear();  // asking again neither prepares nor stores
  }
  auto again = h.call("layout_handoff", {{"id", id}});
  EXPECT_EQ(again.json, r.json);
  auto g = workflow_commands::JOBS.mutex.lock_anyway();
  EXPECT_TRUE(workflow_commands::JOBS.jobs.empty());
}

TEST_F(LayoutCommands, HandoffRefusesWhatItCannotHandOff) {
  for (const char* name : {"a.jpg", "b.jpg"}) write(h.home() / "real" / name, fixtures::make_jpeg(64, 48));
  fs::create_directory_symlink(h.home() / "real", h.home() / "link");
  const fs::path a = h.home() / "real/a.jpg", b = h.home() / "real/b.jpg";
  const workflow::Plan two = plan_of({a, b});

  struct Case {
    std::string name;
    std::function<void(lc::Job&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"running", [](lc::Job& j) { j.running = true; }, "LAYOUT_BUSY"},
      {"cancelled", [](lc::Job& j) { j.report->cancelled = true; }, "LAYOUT_INCOMPLETE_NO_HANDOFF"},
      {"error", [](lc::Job& j) { j.report->errors = {"b.jpg: LAYOUT_SOURCE_CHANGED"}; },
       "LAYOUT_INCOMPLETE_NO_HANDOFF"},
      {"short", [](lc::Job& j) { j.report->references.pop_back(); }, "LAYOUT_INCOMPLETE_NO_HANDOFF"},
      {"expired", [](lc::Job& j) { j.plan.expiresAt = 1; }, "WORKFLOW_PLAN_EXPIRED"},
      {"changed", [](lc::Job& j) { j.plan.photos[1].bytes += 1; }, "WORKFLOW_SOURCE_CHANGED"},
      {"duplicate", [&](lc::Job& j) { j.report->references = {a.native(), a.native()}; },
       "LAYOUT_DUPLICATE_REFERENCES_REQUIRES_REVIEW"},
      // Two texts of one file would be planned once and shift the pairing.
      {"one file twice", [&](lc::Job& j) { j.report->references = {a.native(), (h.home() / "link/a.jpg").native()}; },
       "LAYOUT_DUPLICATE_REFERENCES_REQUIRES_REVIEW"},
      {"not a photo", [&](lc::Job& j) { j.report->references[1] = (h.home() / "real").native(); },
       "INVALID_WORKFLOW_PHOTO"},
      {"hand-off table full", [](lc::Job&) {
         auto g = workflow_commands::JOBS.mutex.lock_anyway();
         for (std::size_t i = 0; i < workflow_commands::kMaxJobs; ++i)
           workflow_commands::JOBS.jobs[base::uuid_v4()].running = true;
       },
       "WORKFLOW_BUSY"},
  };
  for (const auto& c : cases) {
    lc::Job job;
    job.plan = two;
    job.review.id = base::uuid_v4();
    job.report = le::Report{job.review.id, 2, false, {}, {a.native(), b.native()}, {}, {}};
    c.change(job);
    const lc::Job before = job;
    const std::string id = job.review.id;
    ASSERT_TRUE(lc::store_job(std::move(job)));
    auto r = h.call("layout_handoff", {{"id", id}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(Harness::value(r), c.error) << c.name;
    auto g = lc::JOBS.lock.lock_anyway();
    EXPECT_FALSE(lc::JOBS.jobs.at(id).handoff) << c.name;
    EXPECT_EQ(lc::JOBS.jobs.at(id).report, before.report) << c.name;
    auto w = workflow_commands::JOBS.mutex.lock_anyway();
    workflow_commands::JOBS.jobs.clear();
  }
}

TEST_F(LayoutCommands, JobTableEvictsIdleJobs) {
  auto job = [](bool running) {
    lc::Job j;
    j.review.id = base::uuid_v4();
    j.running = running;
    return j;
  };
  for (std::size_t i = 0; i < lc::kMaxJobs; ++i) ASSERT_TRUE(lc::store_job(job(true)));
  EXPECT_EQ(lc::store_job(job(false)).error(), "LAYOUT_BUSY");
  {
    auto g = lc::JOBS.lock.lock_anyway();
    EXPECT_EQ(lc::JOBS.jobs.size(), lc::kMaxJobs);
    lc::JOBS.jobs.begin()->second.running = false;
    std::next(lc::JOBS.jobs.begin())->second.running = false;
  }
  lc::Job fresh = job(false);
  const std::string id = fresh.review.id;
  ASSERT_TRUE(lc::store_job(std::move(fresh)));
  auto g = lc::JOBS.lock.lock_anyway();
  EXPECT_EQ(lc::JOBS.jobs.size(), lc::kMaxJobs - 1);
  EXPECT_EQ(lc::JOBS.jobs.count(id), 1u);
}

}  // namespace
