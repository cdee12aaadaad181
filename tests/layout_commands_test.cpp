/*
 * Drives the layout review, execute and cancel commands through a harness and checks their
 * replies, the job table and the progress events. Tests that need a plan build it from image files
 * on disk and register it in the fixture, whose lookup hands it to the commands by id. A
 * successful review stores a job, and execute then names that job by the review's id, not the
 * plan's. The job table and the cancel flag are process-wide, so tests reset them and touch the
 * table under its lock.
 */
#include "layout_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hash.hpp"
#include "dng.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = layout_commands;
namespace le = layout_export;
using base::Json;
using testing_support::Harness;
using testing_support::write;

// Sizes and times come from stat on the real file, so each file must be written before its plan is
// built. The stat check is a non-fatal EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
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
  // h must stay declared above this field, since members are initialized in declaration order and
  // this initializer calls h.home().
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
  // The lookup captures this fixture's address, so it is replaced with an empty function before
  // the fixture is destroyed; a later call would otherwise reach a dead object.
  void TearDown() override { lc::set_plan_lookup({}); }
  std::string add(workflow::Plan p) {
    std::string id = p.id;
    plans[id] = std::move(p);
    return id;
  }
  // At 300 dpi the default 1 cm needs about 118 pixels (1 / 2.54 * 300), which a 160 by 128 image
  // covers on both sides.
  Json opts(double w = 1, double h = 1) {
    return Json{{"destination", dest.native()}, {"widthCm", w}, {"heightCm", h}, {"dpi", 300}};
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
  // Held to the end of the test, so the reference into the table stays guarded while it is read.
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
  // 30 cm at 300 dpi needs about 3543 pixels per side against the image's 160 by 128, so execute
  // below demands allowLow.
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

  // allowLow is false here and was refused earlier, yet the call succeeds: a stored report is
  // returned without the resolution check, and the unchanged event count shows that no further
  // progress was reported.
  auto again = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", false}});
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, r.json);
  EXPECT_EQ(progress_events(), 2u);
  {
    auto g = lc::JOBS.lock.lock_anyway();
    EXPECT_FALSE(lc::JOBS.jobs.at(id).running);
    EXPECT_TRUE(lc::JOBS.jobs.at(id).report);
    // Set by hand to imitate a run in progress. The job still holds its report, so the busy reply
    // shows that running takes precedence over it.
    lc::JOBS.jobs.at(id).running = true;
  }
  auto busy = h.call("layout_execute", {{"id", id}, {"confirmed", true}, {"allowLow", true}});
  EXPECT_EQ(Harness::value(busy), "LAYOUT_BUSY");
}

TEST_F(LayoutCommands, CancelSetsTheFlag) {
  le::CANCEL = false;
  auto r = h.call("layout_cancel");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(le::CANCEL.load());
  le::CANCEL = false;
}

TEST_F(LayoutCommands, JobTableEvictsIdleJobs) {
  auto job = [](bool running) {
    lc::Job j;
    j.review.id = base::uuid_v4();
    j.running = running;
    return j;
  };
  // Running jobs are not evicted: with the table full of them, one more is refused.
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
  // Both idle jobs were evicted, not just one to make room: kMaxJobs - 2 + 1.
  EXPECT_EQ(lc::JOBS.jobs.size(), lc::kMaxJobs - 1);
  EXPECT_EQ(lc::JOBS.jobs.count(id), 1u);
}

}  // namespace
