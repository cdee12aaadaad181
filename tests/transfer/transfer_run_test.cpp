/*
 * Runs the transfer_run and transfer_cancel commands through the test harness on real files, then
 * checks the reply, the progress events, the folder contents, the catalogue marks and the
 * bookkeeping files. The fixture records the phase of each progress event and can call a hook from
 * inside it, which is how tests cancel a run at a chosen point. Tests with a request id depend on
 * what an earlier run under that id left in the transfers folder. Two process-wide flags are put
 * back to zero after each fixture test. The TransferRunText tests call the text helpers directly
 * and touch no files.
 */
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "library/store.hpp"
#include "support/harness.hpp"
#include "transfer/engine.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing_support::Harness;
using testing_support::TempDir;
using testing_support::write;

// Already in canonical form, lower case with hyphens, so it can be used as it stands to build the
// expected bookkeeping file names.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An unreadable file gives a marker text, so a comparison fails with a clear message.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

class TransferRun : public ::testing::Test {
 protected:
  void SetUp() override {
    src = h.home() / "Pictures/src";
    dst = h.home() / "Pictures/dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    // The phase and payload are stored before the hook runs, so a hook that changes the transfer
    // flag cannot hide the event that triggered it.
    h.host().on_event = [this](const std::string& name, const std::string& payload) {
      if (name == "transfer-progress") {
        auto j = Json::parse(payload);
        phases.push_back(j["phase"]);
        last = j;
        if (hook) hook(j);
      }
    };
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early but still reaches TearDown. Resetting here keeps
    // a leftover busy or cancelled state from failing the next test in the process.
    transfer::TRANSFER.store(0);
    TRANSFER_TASK.store(0);
  }
  // Moves are confirmed by default, so a test has to ask for the unconfirmed case. Without an id,
  // requestId is sent as an explicit null and not left out.
  Json args(std::vector<std::string> paths, bool moving = false, bool confirmed = true,
            std::optional<std::string> id = std::nullopt, bool jpeg = false) {
    Json a{{"paths", paths}, {"destination", dst.string()}, {"includeJpeg", jpeg}, {"moving", moving},
           {"confirmed", confirmed}};
    a["requestId"] = id ? Json(*id) : Json(nullptr);
    return a;
  }
  // Clears the phases first, so afterwards they belong to this call alone and an empty list means
  // that no progress was sent. The last event is not cleared and may stem from an earlier call.
  // The value is the report on success and the error text on refusal.
  std::pair<bool, Json> run(const Json& a) {
    phases.clear();
    auto r = h.call("transfer_run", a);
    return {r.ok, Harness::value(r)};
  }
  fs::path transfers() { return h.data() / "transfers"; }
  // Sorted because directory iteration has no defined order; a folder that does not exist counts
  // as empty.
  std::vector<std::string> bookkeeping() {
    std::vector<std::string> names;
    if (fs::exists(transfers()))
      for (const auto& e : fs::directory_iterator(transfers())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  Harness h;
  fs::path src, dst;
  std::vector<std::string> phases;
  Json last;
  std::function<void(const Json&)> hook;
};

TEST_F(TransferRun, CopyWithRequestIdIsIdempotent) {
  write(src / "IMG_1.CR3", "raw");
  // Only the CR3 is requested, but its companion of the same stem travels with it, hence 2 files
  // copied for 1 selected.
  write(src / "IMG_1.xmp", "side");
  // The mark is stored for the source path; finding its rating of 4 under the destination below
  // shows that the copy carried it over.
  ASSERT_TRUE(store::save(h.state().catalog, std::vector<store::Mark>{store::Mark{(src / "IMG_1.CR3").string(), 4, "red", 1}}));

  auto [ok, report] = run(args({(src / "IMG_1.CR3").string()}, false, true, kId));
  ASSERT_TRUE(ok) << report;
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["filesCopied"], 2);
  EXPECT_EQ(report["selected"], 1);
  EXPECT_TRUE(report["phaseMs"].contains("classifications"));
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(phases.front(), "prepare");
  EXPECT_EQ(std::vector<std::string>(phases.end() - 2, phases.end()),
            (std::vector<std::string>{"classifications", "complete"}));
  // The final event says 1 of 1 although two files were copied, so its counts must not be taken
  // for the report's filesCopied.
  EXPECT_EQ(last["filesDone"], 1);
  EXPECT_EQ(last["filesTotal"], 1);
  std::string id = kId;
  EXPECT_EQ(bookkeeping(), (std::vector<std::string>{id + ".complete.json", id + ".plan.json", id + ".request.json",
                                                     id + ".result.json", id + ".verified.json"}));
  // The record keeps the paths, the destination and two flags. The confirmation is not part of it,
  // so flipping that below still counts as the same request.
  EXPECT_EQ(read(transfers() / (id + ".request.json")),
            "[[" + base::quote((src / "IMG_1.CR3").string()) + "]," + base::quote(dst.string()) + ",false,false]");
  // The catalogue is asked with the resolved destination, which differs from dst when the home
  // folder is reached through a link.
  auto marks = store::load(h.state().catalog, std::vector<std::string>{(fs::canonical(dst) / "IMG_1.CR3").string()});
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].rating, 4);

  // The same request (confirmed flipped, id in another form) answers the
  // saved report: nothing runs, nothing is written, no event.
  auto before = bookkeeping();
  for (std::string form : {std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"), std::string("urn:uuid:") + kId}) {
    auto [again_ok, again] = run(args({(src / "IMG_1.CR3").string()}, false, false, form));
    ASSERT_TRUE(again_ok) << again;
    EXPECT_EQ(again, report);
    EXPECT_TRUE(phases.empty());
    EXPECT_EQ(bookkeeping(), before);
  }
}

TEST_F(TransferRun, RequestRefusals) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  const std::vector<std::string> ab{(src / "a.jpg").string(), (src / "b.jpg").string()};
  // Has to succeed first: the two cases of changed input are refused only because this run left
  // its record under kId.
  ASSERT_TRUE(run(args(ab, false, true, kId)).first);
  // Path order is part of a request's identity, so [b, a] after [a, b] is different input. Each
  // refusal must also come before the first progress event.
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"paths reordered", args({ab[1], ab[0]}, false, true, kId), "REQUEST_ID_REUSED_WITH_DIFFERENT_INPUT"},
      {"jpeg flipped", args(ab, false, true, kId, true), "REQUEST_ID_REUSED_WITH_DIFFERENT_INPUT"},
      {"not a UUID", args(ab, false, true, "run-1"), "INVALID_REQUEST_ID"},
  };
  for (const auto& c : cases) {
    auto [ok, value] = run(c.args);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(value, c.error) << c.name;
    EXPECT_TRUE(phases.empty()) << c.name;
  }
  // A record cut short when it was written (empty, or no JSON) names no
  // input: the request runs instead of being refused for a different one.
  for (const std::string cut : {"", "[[\"/"}) {
    // Needs an id of its own, as kId already has a complete record from the run above.
    const char* other = "1c9e6d1a-3c44-4a8e-9d0c-5b0f4c1d2e3f";
    write(h.data() / "transfers" / (std::string(other) + ".request.json"), cut);
    auto [ok, value] = run(args(ab, false, true, other));
    EXPECT_TRUE(ok) << value;
    // Without this the second pass would find the first pass's saved result under the same id and
    // would not test the damaged record by itself.
    fs::remove_all(h.data() / "transfers");
  }
  // Stands in for a transfer already under way, without having to start one on another thread.
  TRANSFER_TASK.store(1);
  auto [ok, value] = run(args(ab));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "TRANSFER_BUSY");
  TRANSFER_TASK.store(0);
}

// A missing confirmation is not a failed command: the call succeeds, the error is inside the
// report, and no prepare phase is sent. The later confirmed call matches the recorded input, so it
// passes the check for changed input and is stopped by the stricter rule for resuming moves.
TEST_F(TransferRun, UnconfirmedMoveIsReportedAndNeverResumed) {
  write(src / "a.jpg", "a");
  auto [ok, report] = run(args({(src / "a.jpg").string()}, true, false, kId));
  ASSERT_TRUE(ok) << report;
  EXPECT_EQ(report["errors"], Json::array({"MOVE_CONFIRMATION_REQUIRED"}));
  EXPECT_EQ(report["selected"], 1);
  EXPECT_EQ(report["items"], Json::array());
  EXPECT_EQ(phases, (std::vector<std::string>{"classifications", "partial"}));
  auto journal = Json::parse(read(transfers() / (std::string(kId) + ".complete.json")));
  EXPECT_EQ(journal["errorCount"], 1);
  EXPECT_TRUE(fs::exists(src / "a.jpg"));

  auto [again_ok, again] = run(args({(src / "a.jpg").string()}, true, true, kId));
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again, "MOVE_RESUME_REQUIRES_REVIEW");
}

TEST_F(TransferRun, CleanFolderMoveRewritesCatalogue) {
  write(src / "Shoot/a.jpg", "a");
  const std::string old_photo = (src / "Shoot/a.jpg").string();
  ASSERT_TRUE(store::save(h.state().catalog, std::vector<store::Mark>{store::Mark{old_photo, 5, "green", 0}}));
  auto [ok, report] = run(args({(src / "Shoot").string()}, true, true));
  ASSERT_TRUE(ok) << report;
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["filesMoved"], 1);
  EXPECT_FALSE(fs::exists(src / "Shoot"));
  // Asks for the new and the old path together; one result means the old entry was replaced and
  // not duplicated.
  auto marks = store::load(h.state().catalog, std::vector<std::string>{(fs::canonical(dst) / "Shoot/a.jpg").string(), old_photo});
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].path, (fs::canonical(dst) / "Shoot/a.jpg").string());
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["filesDone"], 1);
  EXPECT_EQ(last["filesTotal"], 1);
  // Without a request id only the journals are left.
  for (const auto& name : bookkeeping())
    EXPECT_TRUE(name.ends_with(".verified.json") || name.ends_with(".complete.json")) << name;
}

// A cancelled copy of plain files may go on under its id. The first run stops after one file, and
// the second skips that file and copies the other: 1 skipped plus 1 copied makes the 2 requested.
TEST_F(TransferRun, CancelledCopyResumesUnderTheSameId) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  ASSERT_TRUE(store::save(h.state().catalog, std::vector<store::Mark>{store::Mark{(src / "a.jpg").string(), 3, "none", 0}}));
  const std::vector<std::string> ab{(src / "a.jpg").string(), (src / "b.jpg").string()};
  hook = [](const Json& j) {
    if (j["phase"] == "verified") {
      std::uint8_t running = 1;
      // Turns 1, running, into 2, cancelled, and leaves other values alone, so a repeated verified
      // event does no harm.
      transfer::TRANSFER.compare_exchange_strong(running, 2);
    }
  };
  auto [ok, report] = run(args(ab, false, true, kId));
  ASSERT_TRUE(ok) << report;
  EXPECT_EQ(report["cancelled"], true);
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["items"].size(), 1u);
  EXPECT_EQ(phases.back(), "partial");
  // A saved result would make the next call with this id return the old report; its absence is
  // what lets the copy resume.
  EXPECT_FALSE(fs::exists(transfers() / (std::string(kId) + ".result.json")));
  // Marks are carried for the file that was finished, even though the run as a whole was
  // cancelled.
  auto carried = store::load(h.state().catalog, std::vector<std::string>{(fs::canonical(dst) / "a.jpg").string()});
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->size(), 1u);

  // Otherwise the second run would be cancelled at its first verified event as well.
  hook = nullptr;
  auto [again_ok, again] = run(args(ab, false, true, kId));
  ASSERT_TRUE(again_ok) << again;
  EXPECT_EQ(again["cancelled"], false);
  EXPECT_EQ(again["filesSkipped"], 1);
  EXPECT_EQ(again["filesCopied"], 1);
  int completes = 0;
  for (const auto& name : bookkeeping()) completes += name.starts_with(std::string(kId) + ".complete");
  // The resumed run writes its journal under a further name, so the cancelled run's journal is
  // kept beside it.
  EXPECT_EQ(completes, 2);
  EXPECT_TRUE(fs::exists(transfers() / (std::string(kId) + ".result.json")));
}

// Unlike single files, a folder copy that was cancelled cannot be continued under its id, even
// when it was stopped as early as the prepare phase.
TEST_F(TransferRun, CancelledFolderCopyNeedsReview) {
  write(src / "Shoot/a.jpg", "a");
  hook = [](const Json& j) {
    if (j["phase"] == "prepare") transfer::TRANSFER.store(2);
  };
  ASSERT_TRUE(run(args({(src / "Shoot").string()}, false, true, kId)).first);
  hook = nullptr;
  auto [ok, value] = run(args({(src / "Shoot").string()}, false, true, kId));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "COPY_RESUME_REQUIRES_REVIEW");
}

TEST_F(TransferRun, EngineFailureNamesFileAndStage) {
  // No sources are given, so the error can only name the destination: its last part, Shoot, whose
  // parent folders do not exist.
  auto a = args({});
  a["destination"] = (h.home() / "a/b/Shoot").string();
  auto [ok, report] = run(a);
  ASSERT_TRUE(ok);
  EXPECT_EQ(report["errors"], Json::array({"File: Shoot | Stage: preflight | Cause: " + base::os_error(ENOENT)}));
  EXPECT_EQ(phases, (std::vector<std::string>{"classifications", "partial"}));
}

TEST_F(TransferRun, PlanningRefusalNamesTheSourceItIsAbout) {
  write(src / "a.jpg", "a");
  fs::create_directories(dst);
  // The link points to an existing file, so the refusal is due to its being a link and not to a
  // missing target.
  fs::create_symlink(src / "a.jpg", src / "link.jpg");
  struct Case {
    std::string second;
    std::string error;
  } cases[] = {
      {(src / "gone.jpg").string(), "File: gone.jpg | Stage: preflight | Cause: " + base::os_error(ENOENT)},
      {(src / "link.jpg").string(), "File: link.jpg | Stage: preflight | Cause: SYMLINK_NOT_SUPPORTED"},
  };
  for (const auto& c : cases) {
    // A valid file comes first, so an error that simply named the first path would be caught.
    auto [ok, report] = run(args({(src / "a.jpg").string(), c.second}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(report["errors"], Json::array({c.error})) << c.second;
  }
}

// The name is the last path component, also after a trailing slash. Control characters are
// dropped, a bad byte becomes the replacement character, and 300 letters are cut to 180. The root
// has no name, which leaves "File: " followed by nothing, whereas no path at all removes the File
// part.
TEST(TransferRunText, ErrorLines) {
  const std::string long_name(300, 'n');
  struct Case {
    std::optional<fs::path> current;
    std::string expected;
  } cases[] = {
      {fs::path("/a/b/Shoot"), "File: Shoot | Stage: s | Cause: c"},
      {fs::path("/a/b/Shoot/"), "File: Shoot | Stage: s | Cause: c"},
      {fs::path("/a/line\nfeed\tname.jpg"), "File: linefeedname.jpg | Stage: s | Cause: c"},
      {fs::path("/a/" + long_name), "File: " + long_name.substr(0, 180) + " | Stage: s | Cause: c"},
      {fs::path("/a/bad\xFF.jpg"), "File: bad\xEF\xBF\xBD.jpg | Stage: s | Cause: c"},
      {fs::path("/"), "File:  | Stage: s | Cause: c"},
      {std::nullopt, "Stage: s | Cause: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::error_line(c.current, "s", "c"), c.expected);
}

TEST(TransferRunText, RequestIds) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(transfer::parse_request_id(form), canonical) << form;
  // The near misses matter here: one digit short, a letter outside the hex range, and a text of
  // the right 36 characters with its hyphens misplaced. Braces are accepted only around the
  // hyphenated form, and a leading space is not trimmed.
  for (const char* bad : {"", "run-1", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5bd9cb-469f-a165-70867728950e0", "{0f8fad5bd9cb469fa16570867728950e}",
                          " 0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(transfer::parse_request_id(bad)) << bad;
}

TEST(TransferRunText, RequestRecord) {
  // Fixes the exact escaping: tab gets its short escape, byte 01 becomes a four-digit one, and 7F
  // is written unchanged.
  EXPECT_EQ(transfer::request_record({"/p/a \"q\"\\.jpg", "/p/\x01\t\x7f/b"}, "/d", true, false),
            "[[\"/p/a \\\"q\\\"\\\\.jpg\",\"/p/\\u0001\\t\x7f/b\"],\"/d\",true,false]");
}

TEST_F(TransferRun, CancelCommand) {
  EXPECT_EQ(h.call("transfer_cancel").json, "false");  // nothing to cancel
  EXPECT_EQ(transfer::TRANSFER.load(), 0);              // idle stays idle
  // Marks a transfer as running by hand; cancelling must move the flag to 2, and only then is the
  // answer true.
  transfer::TRANSFER.store(1);
  EXPECT_EQ(h.call("transfer_cancel").json, "true");
  EXPECT_EQ(transfer::TRANSFER.load(), 2);
  // Back to idle, so that the answers below can come from the request ids alone.
  transfer::TRANSFER.store(0);
  // A request received and not yet begun is reached by its id; another id
  // is not.
  const std::string id = "4b3c2a10-0f1e-4d2c-9b8a-7a6b5c4d3e2f";
  transfer::requests::receive(id);
  EXPECT_EQ(h.call("transfer_cancel", Json{{"requestId", "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}}).json, "false");
  EXPECT_EQ(h.call("transfer_cancel", Json{{"requestId", "4B3C2A10-0F1E-4D2C-9B8A-7A6B5C4D3E2F"}}).json, "true");
  // The claimed flag is already set, so a run that starts after its cancellation sees it from the
  // beginning. Releasing the flag makes the id unknown again.
  auto flag = transfer::requests::claim(id);
  EXPECT_TRUE(flag->load());
  transfer::requests::release(flag);
  EXPECT_EQ(h.call("transfer_cancel", Json{{"requestId", id}}).json, "false");  // its run has ended
  // A call refused for its arguments leaves no flag behind for a later one.
  EXPECT_FALSE(h.call("transfer_run", Json{{"requestId", id}, {"paths", 1}}).ok);
  EXPECT_EQ(h.call("transfer_cancel", Json{{"requestId", id}}).json, "false");
}

// Starts the driver as a separate process, feeds it one JSON command line and reads its output
// line by line, so the fixture's own event callback plays no part.
TEST_F(TransferRun, HeadlessDriver) {
  write(src / "a.jpg", "a");
  Json line{{"id", 1}, {"cmd", "transfer_run"}, {"args", args({(src / "a.jpg").string()})}};
  auto ran = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, h.home(),
                                          base::dump(line) + "\n");
  ASSERT_EQ(ran.status, 0) << ran.out;
  bool replied = false;
  std::vector<std::string> seen;
  std::istringstream lines(ran.out);
  for (std::string l; std::getline(lines, l);) {
    auto j = Json::parse(l);
    // Events and the reply share one output stream and are told apart by their keys. The payload
    // is a nested object here, while the fixture receives it as text to be parsed.
    if (j.contains("event")) seen.push_back(j["payload"]["phase"]);
    if (j.contains("id") && j["id"] == 1) {
      replied = true;
      EXPECT_EQ(j["ok"], true) << l;
      EXPECT_EQ(j["value"]["filesCopied"], 1);
    }
  }
  EXPECT_TRUE(replied) << ran.out;
  EXPECT_EQ(seen.back(), "complete");
  EXPECT_EQ(read(dst / "a.jpg"), "a");
}

}  // namespace

namespace {

TEST_F(TransferRun, DanglingLinkAtADestinationNameTakesTheNextName) {
  write(src / "a.jpg", "a");
  const fs::path target = h.home() / "elsewhere/a.jpg";
  // The target does not exist, so a check that follows links would report the name as free. The
  // link itself occupies it, and the copy must go to "a (1).jpg".
  fs::create_symlink(target, dst / "a.jpg");
  auto [ok, report] = run(args({(src / "a.jpg").string()}));
  ASSERT_TRUE(ok) << report;
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(read(dst / "a (1).jpg"), "a");
  EXPECT_TRUE(fs::is_symlink(dst / "a.jpg"));
  EXPECT_FALSE(fs::exists(target));  // nothing written through the link
}

TEST_F(TransferRun, LinkedBookkeepingFolderIsRefused) {
  write(src / "a.jpg", "a");
  const fs::path elsewhere = h.home() / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder, if there is one, has to go first, because a link cannot be created under a
  // name already in use.
  fs::remove_all(transfers());
  fs::create_directory_symlink(elsewhere, transfers());
  auto [ok, value] = run(args({(src / "a.jpg").string()}, false, true, kId));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, base::os_error(ENOTDIR));  // a link is never taken for the folder
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The refusal has to come before any copying, or files would arrive with no record of the
  // request.
  EXPECT_FALSE(fs::exists(dst / "a.jpg"));
}

}  // namespace
