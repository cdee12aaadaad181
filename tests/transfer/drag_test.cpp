/*
 * Exercises drag sessions from start to finish: commands go in through a Harness, native messages
 * through drag::callback, and a fake drag source records what reaches it. Each fixture test checks
 * some of four things: the command's reply, the fake's records, the drag events the host sent, and
 * the number of sessions left in drag::SESSIONS. A session opens with drag_begin under a token,
 * and later commands and messages name that token until a drop, promise, discard, end or expiry
 * removes it. The sessions and the transfer counters outlive a test, so the fixture resets them.
 * The last two tests call the transfer functions behind promised files directly, without a
 * session.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "transfer/drag.hpp"
#include "support/harness.hpp"
#include "transfer/flags.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing_support::Harness;
using testing_support::write;

// The native drag source as the window would register it: records what the
// core asked for; the test plays the receiver through drag::callback.
struct FakeNative {
  // The three hooks write under this lock and wait_completed polls under it. Assertions read the
  // fields without it, so they belong after the call or wait that produced the data.
  std::mutex m;
  // Returned by the begin hook: with 1 the session starts, while 0 and -1 make drag_begin fail
  // with DRAG_MOUSE_RELEASED.
  int answer = 1;
  std::vector<std::string> begun;  // tokens
  // Overwritten by each begin, so these hold the last drag only, while the vectors keep growing
  // through a test.
  Json files, targets;
  std::vector<std::pair<std::string, int>> accepted;
  // Batch id and error; nullopt stands for the null error pointer of a batch that succeeded.
  std::vector<std::pair<std::string, std::optional<std::string>>> completed;
};

class Drag : public ::testing::Test {
 protected:
  void SetUp() override {
    src = h.home() / "Pictures/src";
    dst = h.home() / "Pictures/dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    // IMG_1 has a sidecar and IMG_2 has none, so dragging one photo means two files for the first
    // and one for the second. The file counts expected below rest on this.
    write(src / "IMG_1.CR2", "raw one");
    write(src / "IMG_1.xmp", "<x:xmpmeta/>");
    write(src / "IMG_2.CR2", "raw two");
    h.host().on_event = [this](const std::string& name, const std::string& payload) {
      // Other events of the host are dropped here; otherwise they would upset the tests that look
      // at the last event or count them.
      if (name.rfind("drag", 0) == 0 || name == "photo-drag") {
        std::lock_guard lock(m);
        events.emplace_back(name, Json::parse(payload));
      }
    };
    // The hooks capture the fixture, so TearDown has to unregister them before it is destroyed.
    drag::register_native({
        [this](const char* token, const char* files, const char* targets, drag::Callback) {
          std::lock_guard lock(native.m);
          native.begun.push_back(token);
          native.files = Json::parse(files);
          native.targets = Json::parse(targets);
          return native.answer;
        },
        [this](const char* token, int accepted) {
          std::lock_guard lock(native.m);
          native.accepted.emplace_back(token, accepted);
        },
        [this](const char* batch, const char* error) {
          std::lock_guard lock(native.m);
          native.completed.emplace_back(batch, error ? std::optional<std::string>(error) : std::nullopt);
        },
    });
  }
  void TearDown() override {
    drag::clear_native();
    // A session left behind, as the consumed one below is, would make the next test's drag_begin
    // answer TRANSFER_BUSY.
    if (auto g = drag::SESSIONS.mutex.lock()) drag::SESSIONS.sessions.clear();
    transfer::TRANSFER.store(0);
    TRANSFER_TASK.store(0);
  }

  Json begin_args(std::vector<std::string> paths, Json targets = Json::array()) {
    return Json{{"paths", paths}, {"includeJpeg", false}, {"targets", targets}};
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a refusal
  // the failure is recorded and the error text comes back in place of a token.
  std::string begin(std::vector<std::string> paths) {
    auto r = h.call("drag_begin", begin_args(paths));
    EXPECT_TRUE(r.ok) << r.json;
    return Harness::value(r).get<std::string>();
  }
  std::size_t sessions() {
    auto g = drag::SESSIONS.mutex.lock();
    return drag::SESSIONS.sessions.size();
  }
  // The dumped string lives only until the end of this statement, so the pointer is good for the
  // duration of the callback and no longer.
  void send(const Json& message) { drag::callback(message.dump().c_str()); }
  // Pumps the main loop until the native layer saw `n` completions.
  void wait_completed(std::size_t n, bool drained = true) {
    // Gives up after 1500 rounds of 20 ms, about 30 seconds, without failing by itself; the
    // caller's next check has to notice. `n` counts completions since the test began, not new
    // ones.
    for (int i = 0; i < 1500; ++i) {
      {
        // The lock is released before the loop is pumped, because the completion hook takes the
        // same mutex and would deadlock if it ran on this thread.
        std::lock_guard lock(native.m);
        if (native.completed.size() >= n) break;
      }
      h.host().run_once(std::chrono::milliseconds(20));
    }
    // A completion can be seen before its session is gone, so this waits up to about 5 seconds
    // more. Pass drained = false where the session is meant to stay, or the whole wait is spent.
    for (int i = 0; drained && i < 500 && sessions() != 0; ++i) h.host().run_once(std::chrono::milliseconds(10));
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& [n, _] : events) out.push_back(n);
    return out;
  }
  Json last_event() {
    std::lock_guard lock(m);
    return events.empty() ? Json() : events.back().second;
  }

  Harness h;
  fs::path src, dst;
  FakeNative native;
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Drag, BeginRefusesBadInput) {
  Json ok_target{{"x", -5}, {"y", -1.5}, {"width", 10}, {"height", 2}};
  // Negative and fractional coordinates are valid in a target, so this list can only be refused
  // for its length.
  Json many_targets = Json::array();
  for (int i = 0; i < 10001; ++i) many_targets.push_back(ok_target);
  // One valid photo repeated: the refusal shows that the paths are counted as given, before
  // duplicates could be folded together.
  std::vector<std::string> many_paths(10001, (src / "IMG_1.CR2").string());
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {begin_args({}), "DRAG_UNAVAILABLE"},
      {begin_args(many_paths), "DRAG_UNAVAILABLE"},
      {begin_args({(src / "IMG_1.CR2").string()}, Json::array({{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}})),
       "DRAG_TARGET_INVALID"},
      {begin_args({(src / "IMG_1.CR2").string()}, Json::array({{{"x", 0}, {"y", 0}, {"width", 1}, {"height", -1}}})),
       "DRAG_TARGET_INVALID"},
      {begin_args({(src / "IMG_1.CR2").string()}, many_targets), "DRAG_TARGET_INVALID"},
      {begin_args({(src / "IMG_1.CR2").string()}, Json::array({{{"x", 0}, {"y", 0}, {"width", 1}}})),
       "invalid args `targets` for command `drag_begin`: missing field `height`"},
      {begin_args({(src / "IMG_1.CR2").string()}, Json::array({{{"x", "0"}, {"y", 0}, {"width", 1}, {"height", 1}}})),
       "invalid args `targets` for command `drag_begin`: invalid type: string \"0\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = h.call("drag_begin", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Harness::value(r), c.error);
  }
  // JSON has no infinity, so this value cannot travel through h.call and the function is called
  // directly.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(drag::drag_begin(h.host(), h.state().catalog, {(src / "IMG_1.CR2").string()}, false, {{inf, 0, 1, 1}})
                .error(),
            "DRAG_TARGET_INVALID");
  // A transfer task that is not zero blocks new drags. It goes back to 0 before the next check,
  // which would otherwise get DRAG_UNAVAILABLE as well.
  TRANSFER_TASK.store(1);
  EXPECT_EQ(Harness::value(h.call("drag_begin", begin_args({(src / "IMG_1.CR2").string()}))), "DRAG_UNAVAILABLE");
  TRANSFER_TASK.store(0);
  // Only the absence of a DRAG_ code is required of a missing photo's error. A token would satisfy
  // that too; the empty native.begun below rules that out.
  EXPECT_EQ(Harness::value(h.call("drag_begin", begin_args({(src / "missing.CR2").string()}))).get<std::string>().find(
                "DRAG_"),
            std::string::npos);
  EXPECT_TRUE(native.begun.empty());
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(Drag, OneSessionAtATime) {
  Json target{{"x", -5}, {"y", 3.5}, {"width", 10}, {"height", 2}};
  auto r = h.call("drag_begin", begin_args({(src / "IMG_1.CR2").string()}, Json::array({target})));
  ASSERT_TRUE(r.ok) << r.json;
  std::string token = Harness::value(r);
  EXPECT_TRUE(base::is_uuid(token));
  ASSERT_EQ(native.begun, std::vector<std::string>{token});
  // The originals with their sidecar, as the desktop's file drags name them.
  EXPECT_EQ(native.files, Json::array({base::file_uri(base::path_text(fs::canonical(src / "IMG_1.CR2"))),
                                       base::file_uri(base::path_text(fs::canonical(src / "IMG_1.xmp")))}));
  // The targets arrive unchanged, negative x included. Json compares numbers by value, so -5
  // equals -5.0 here.
  EXPECT_EQ(native.targets, Json::array({target}));

  auto busy = h.call("drag_begin", begin_args({(src / "IMG_2.CR2").string()}));
  EXPECT_EQ(Harness::value(busy), "TRANSFER_BUSY");
  EXPECT_TRUE(h.call("drag_accept", {{"token", token}, {"accepted", true}}).ok);
  // Runs the host's pending work first, so that a hook call queued by drag_accept has happened
  // before the check. The boolean arrives as the int 1.
  h.host().run_pending();
  EXPECT_EQ(native.accepted, (std::vector<std::pair<std::string, int>>{{token, 1}}));

  EXPECT_TRUE(h.call("drag_discard", {{"token", token}}).ok);
  EXPECT_EQ(sessions(), 0u);
  std::string next = begin({(src / "IMG_2.CR2").string()});
  EXPECT_NE(next, token);
}

TEST_F(Drag, RefusedNativeStartLeavesNoSession) {
  // The unregistered case must stay last, since nothing registers the source again. Its answer of
  // 1 shows that the missing source alone causes the error. A session left by one pass would turn
  // the next error into TRANSFER_BUSY.
  for (auto [answer, registered, error] : {std::tuple{0, true, "DRAG_MOUSE_RELEASED"},
                                           std::tuple{-1, true, "DRAG_MOUSE_RELEASED"},
                                           std::tuple{1, false, "no native drag source for this window"}}) {
    native.answer = answer;
    if (!registered) drag::clear_native();
    auto r = h.call("drag_begin", begin_args({(src / "IMG_1.CR2").string()}));
    EXPECT_EQ(Harness::value(r), error);
    EXPECT_EQ(sessions(), 0u);
  }
}

TEST_F(Drag, NativeMessagesBecomeEvents) {
  std::string token = begin({(src / "IMG_1.CR2").string()});
  // Noise changes nothing and sends nothing.
  drag::callback(nullptr);
  drag::callback("not json");
  send({{"kind", "end"}, {"token", ""}, {"accepted", false}});
  send({{"kind", "expire"}, {"token", base::uuid_v4()}});
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(sessions(), 1u);

  // Fields are normalised on the way out: the absent `moving` becomes false, and in the next
  // message the text "bad" for x becomes 0.0.
  send({{"kind", "hover"}, {"token", token}, {"x", 12.5}, {"y", 7}});
  EXPECT_EQ(last_event(), (Json{{"kind", "hover"}, {"token", token}, {"x", 12.5}, {"y", 7.0}, {"moving", false}}));
  send({{"kind", "drop"}, {"token", token}, {"x", "bad"}, {"moving", true}});
  EXPECT_EQ(last_event()["x"], 0.0);
  EXPECT_EQ(last_event()["moving"], true);
  send({{"kind", "end"}, {"token", token}, {"accepted", "no"}});  // not a boolean: kept
  EXPECT_EQ(sessions(), 1u);
  // An accepted end keeps the session, because the drop or promise that follows still has to claim
  // it; only accepted = false removes it.
  send({{"kind", "end"}, {"token", token}, {"accepted", true}});
  EXPECT_EQ(sessions(), 1u);
  send({{"kind", "end"}, {"token", token}, {"accepted", false}});
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(last_event()["kind"], "end");
  // Five messages with the live token gave five events: hover, drop and three ends. The end whose
  // `accepted` was no boolean is forwarded too, though it leaves the session alone.
  EXPECT_EQ(event_names().size(), 5u);

  token = begin({(src / "IMG_1.CR2").string()});
  send({{"kind", "expire"}, {"token", token}});
  EXPECT_EQ(sessions(), 0u);

  token = begin({(src / "IMG_1.CR2").string()});
  send({{"kind", "promise-failed"}, {"token", token}});
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(event_names().back(), "drag-transfer-error");
  EXPECT_EQ(last_event(), "PROMISE_COORDINATION_FAILED");
}

// A drop on another application frees the drag at once; the receiver's
// answer follows as "drag-offered", whatever it is.
TEST_F(Drag, DropOnAnotherApplicationEndsTheGesture) {
  for (const std::string outcome : {"taken", "refused", "no-answer", "bogus"}) {
    std::string token = begin({(src / "IMG_1.CR2").string()});
    // `outside` makes the difference: an accepted end without it would keep the session and the
    // next begin would be busy.
    send({{"kind", "end"}, {"token", token}, {"accepted", true}, {"outside", true}});
    EXPECT_EQ(last_event()["kind"], "end");
    // The next drag starts while the receiver is still silent.
    std::string next = begin({(src / "IMG_2.CR2").string()});
    send({{"kind", "offered"}, {"token", token}, {"outcome", outcome}});
    EXPECT_EQ(event_names().back(), "drag-offered");
    // One photo and two files are the counts of the first drag, IMG_1 with its sidecar; the open
    // drag of IMG_2 would give one file. An unknown outcome is reported as "no-answer".
    EXPECT_EQ(last_event(), (Json{{"photos", 1}, {"files", 2},
                                  {"outcome", outcome == "bogus" ? "no-answer" : outcome}}));
    send({{"kind", "end"}, {"token", next}, {"accepted", false}});
    EXPECT_EQ(sessions(), 0u) << outcome;
  }
}

TEST_F(Drag, DropOntoFolderCopies) {
  std::string token = begin({(src / "IMG_1.CR2").string()});
  Json drop{{"token", token}, {"destination", dst.string()}, {"moving", true}, {"confirmed", true}};
  // Refusing a move does not use up the session, so the same token works once `moving` is false.
  EXPECT_EQ(Harness::value(h.call("drag_drop", drop)), "DRAG_IS_COPY_ONLY_USE_MOVE_TO");
  EXPECT_EQ(sessions(), 1u);

  drop["moving"] = false;
  auto r = h.call("drag_drop", drop);
  ASSERT_TRUE(r.ok) << r.json;
  auto report = Harness::value(r);
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["items"].size(), 2u);
  EXPECT_EQ(base::read_file(dst / "IMG_1.CR2").value_or(""), "raw one");
  EXPECT_EQ(base::read_file(dst / "IMG_1.xmp").value_or(""), "<x:xmpmeta/>");
  EXPECT_EQ(fs::exists(src / "IMG_1.CR2"), true);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(Harness::value(h.call("drag_drop", drop)), "DRAG_EXPIRED");

  // A failing run removes the session too.
  token = begin({(src / "IMG_2.CR2").string()});
  drop["token"] = token;
  drop["destination"] = (h.home() / "nowhere").string();
  r = h.call("drag_drop", drop);
  // A missing destination is reported inside the report's errors, not as a failed command.
  EXPECT_EQ(Harness::value(r)["errors"].size(), 1u) << r.json;
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(Drag, ConsumedSessionRefusesSecondClaim) {
  std::string token = begin({(src / "IMG_1.CR2").string()});
  {
    auto g = drag::SESSIONS.mutex.lock();
    // Sets by hand the state of a session that a drop or promise has already claimed. From here
    // neither a discard, which still answers ok, nor a refused end may remove it.
    drag::SESSIONS.sessions.at(token).consumed = true;
  }
  Json drop{{"token", token}, {"destination", dst.string()}, {"moving", false}, {"confirmed", true}};
  EXPECT_EQ(Harness::value(h.call("drag_drop", drop)), "DRAG_ALREADY_CONSUMED");
  EXPECT_TRUE(h.call("drag_discard", {{"token", token}}).ok);
  send({{"kind", "end"}, {"token", token}, {"accepted", false}});
  {
    std::lock_guard lock(m);
    // Forgets what the messages so far have sent, so the check below covers the promise alone: its
    // refusal goes to the native layer and raises no event.
    events.clear();
  }
  send({{"kind", "promise"}, {"token", token}, {"request", "batch-1"}, {"destinations", {"/x"}}});
  wait_completed(1, false);
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(native.completed.at(0), (std::pair<std::string, std::optional<std::string>>{"batch-1", "DRAG_ALREADY_CONSUMED"}));
  EXPECT_EQ(sessions(), 1u);  // still the claimed session
}

TEST_F(Drag, PromiseBatchCopiesExactlyThePromisedFiles) {
  const std::string photo = (src / "IMG_1.CR2").string();
  ASSERT_TRUE(h.call("save_marks", {{"marks", {{{"path", photo}, {"rating", 4}, {"label", "red"}, {"pick", 1}}}}}).ok);
  std::string token = begin({photo});
  send({{"kind", "end"}, {"token", token}, {"accepted", true}});
  // Destinations are matched by position with the offered files, the photo first and then its
  // sidecar.
  Json destinations = {(dst / "Promised.CR2").string(), (dst / "Promised.xmp").string()};
  send({{"kind", "promise"}, {"token", token}, {"request", "b1"}, {"destinations", destinations}});
  wait_completed(1);
  EXPECT_EQ(native.completed.at(0).second, std::nullopt);
  EXPECT_EQ(native.completed.at(0).first, "b1");
  auto names = event_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "drag-transfer-start");
  EXPECT_EQ(names.back(), "drag-transfer-complete");
  EXPECT_EQ(last_event()["errors"], Json::array());
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(dst)) copied.push_back(e.path().filename());
  std::sort(copied.begin(), copied.end());
  // The exact listing also shows that nothing was left under the original names and no temporary
  // file remains.
  EXPECT_EQ(copied, (std::vector<std::string>{"Promised.CR2", "Promised.xmp"}));
  EXPECT_EQ(base::read_file(dst / "Promised.xmp").value_or(""), "<x:xmpmeta/>");
  EXPECT_EQ(sessions(), 0u);
  // Copies handed to another application are no photos of the catalogue.
  auto marks = Harness::value(h.call("load_marks", {{"paths", {photo, (dst / "Promised.CR2").string()}}}));
  ASSERT_EQ(marks.size(), 1u) << marks;
  EXPECT_EQ(marks[0]["path"], photo);
}

TEST_F(Drag, PromiseBatchFailures) {
  write(dst / "Taken.CR2", "already here");
  struct Case {
    Json destinations;
    std::string error;  // completion error (prefix for report errors)
    bool report;        // a report was sent (drag-transfer-complete)
  } cases[] = {
      {Json::array({(dst / "A.CR2").string()}), "PROMISE_BATCH_MISMATCH", false},
      {Json::array({(dst / "A.CR2").string(), 3}), "PROMISE_BATCH_MISMATCH", false},
      {Json(), "PROMISE_BATCH_MISMATCH", false},
      {Json::array({(dst / "A.CR2").string(), (dst / "B.xmp").string()}), "File: dst | Stage: preflight | Cause: PROMISE_SIDECAR_NAME_MISMATCH", true},
      {Json::array({(dst / "Taken.CR2").string(), (dst / "Taken.xmp").string()}), "File: dst | Stage: preflight | Cause: DESTINATION_EXISTS", true},
      {Json::array({(dst / "A.CR2").string(), (src / "A.xmp").string()}), "File: dst | Stage: preflight | Cause: PROMISE_DESTINATION_MISMATCH", true},
  };
  // Serves as request number and as the running total of completions, which add up over the cases:
  // r0 waits for 1, r1 for 2.
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::string token = begin({(src / "IMG_1.CR2").string()});
    Json message{{"kind", "promise"}, {"token", token}, {"request", "r" + std::to_string(n)}};
    // A null stands for a message without the `destinations` key.
    if (!c.destinations.is_null()) message["destinations"] = c.destinations;
    send(message);
    wait_completed(++n);
    EXPECT_EQ(native.completed.back().second, c.error) << c.destinations;
    // A list that does not fit the offered files fails before a run, with the bare code as the
    // event. Problems with the names or folders come out of the run's preflight, so a report is
    // sent.
    EXPECT_EQ(event_names().back(), c.report ? "drag-transfer-complete" : "drag-transfer-error");
    if (!c.report) {
      EXPECT_EQ(last_event(), c.error);
    }
    EXPECT_EQ(sessions(), 0u);
  }
  // A.CR2 was a usable name in several cases, yet it was not written: one bad entry refuses the
  // whole batch.
  EXPECT_FALSE(fs::exists(dst / "A.CR2"));
}

TEST_F(Drag, CancelEndsPromisedCopy) {
  std::string token = begin({(src / "IMG_2.CR2").string()});
  // Cancelled while the session is open but before its promise arrives; the cancel still holds
  // when the batch comes.
  EXPECT_TRUE(h.call("transfer_cancel").ok);
  send({{"kind", "promise"}, {"token", token}, {"request", "c"}, {"destinations", {(dst / "C.CR2").string()}}});
  wait_completed(1);
  EXPECT_EQ(native.completed.at(0).second, "TRANSFER_CANCELLED");
  EXPECT_EQ(last_event()["cancelled"], true);
  EXPECT_FALSE(fs::exists(dst / "C.CR2"));
  EXPECT_EQ(sessions(), 0u);
}

TEST(PromisedTargets, ChecksTheBatch) {
  testing_support::TempDir t;
  fs::create_directories(t / "src");
  fs::create_directories(t / "dst");
  fs::create_directories(t / "other");
  write(t / "src/A.NEF", "a");
  write(t / "src/A.NEF.xmp", "x");
  write(t / "src/B.jpg", "b");
  write(t / "dst/exists.jpg", "e");
  // Canonical paths, so that a link somewhere in the temporary folder's path cannot make equal
  // folders look different.
  const fs::path src = fs::canonical(t / "src"), dst = fs::canonical(t / "dst");
  auto planned_of = [&](std::vector<std::string> names) {
    std::vector<transfer::Planned> out;
    for (auto& n : names) out.push_back({src / n, dst / n});
    return out;
  };
  auto map_of = [&](std::vector<std::pair<std::string, std::string>> pairs) {
    transfer::Mapping out;
    for (auto& [s, d] : pairs) out.emplace_back((src / s).string(), d.empty() ? d : (dst / d).string());
    return out;
  };
  // The planned files and the mapping must name the same sources, once each, with targets in `dst`
  // that are free and distinct even when case is ignored: Z.jpg and z.JPG collide. A sidecar must
  // follow its photo's new name, so Q.NEF goes with Q.NEF.xmp and not with R.NEF.xmp. Any planned
  // folder refuses the batch.
  struct Case {
    std::vector<std::string> planned;
    std::size_t folders;
    transfer::Mapping mapping;
    std::string error;  // empty: success
  } cases[] = {
      {{"B.jpg"}, 0, map_of({{"B.jpg", "Z.jpg"}}), ""},
      {{"A.NEF", "A.NEF.xmp"}, 0, map_of({{"A.NEF", "Q.NEF"}, {"A.NEF.xmp", "Q.NEF.xmp"}}), ""},
      {{"A.NEF", "A.NEF.xmp"}, 0, map_of({{"A.NEF", "Q.NEF"}, {"A.NEF.xmp", "R.NEF.xmp"}}), "PROMISE_SIDECAR_NAME_MISMATCH"},
      {{"B.jpg"}, 0, map_of({{"B.jpg", "Z.jpg"}, {"A.NEF", "Y.NEF"}}), "PROMISE_BATCH_MISMATCH"},
      {{"B.jpg"}, 1, map_of({{"B.jpg", "Z.jpg"}}), "PROMISE_BATCH_MISMATCH"},
      {{"B.jpg"}, 0, map_of({{"A.NEF", "Z.NEF"}}), "PROMISE_BATCH_MISMATCH"},
      {{"B.jpg", "A.NEF"}, 0, map_of({{"B.jpg", "Z.jpg"}, {"A.NEF", "z.JPG"}}), "PROMISE_BATCH_MISMATCH"},
      {{"B.jpg", "A.NEF"}, 0, map_of({{"B.jpg", "Z.jpg"}, {"B.jpg", "Y.jpg"}}), "PROMISE_BATCH_MISMATCH"},
      {{"B.jpg"}, 0, map_of({{"B.jpg", "exists.jpg"}}), "DESTINATION_EXISTS"},
      {{"B.jpg"}, 0, {{(src / "B.jpg").string(), (t / "other/Z.jpg").string()}}, "PROMISE_DESTINATION_MISMATCH"},
      {{"B.jpg"}, 0, {{(src / "B.jpg").string(), "Z.jpg"}}, "INVALID_PATH"},
      {{"B.jpg"}, 0, {{(src / "B.jpg").string(), (dst / "..").string()}}, "PROMISE_DESTINATION_MISMATCH"},
      {{"B.jpg"}, 0, {{(src / "none.jpg").string(), (dst / "Z.jpg").string()}}, base::os_error(ENOENT)},
  };
  for (const auto& c : cases) {
    auto planned = planned_of(c.planned);
    auto r = transfer::apply_promised_targets(planned, c.folders, c.mapping, dst);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.mapping.front().second;
    if (r) {
      // Success rewrites the planned destinations in place. Comparing by index works because the
      // successful cases list plan and mapping in the same order.
      for (std::size_t i = 0; i < planned.size(); ++i) EXPECT_EQ(planned[i].destination.string(), c.mapping[i].second);
    }
  }
}

TEST(PromisedTargets, BatchNeedsAFolder) {
  Harness h;
  // Never set, so a cancel cannot be the cause of the refusals below.
  auto none = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(transfer::execute_transfer_promises(h.host(), h.state().catalog, {"/a"}, false, {}, none).error(),
            "PROMISE_BATCH_EMPTY");
  // The folder is taken from the promised destinations: an empty mapping gives none, and the
  // relative "b" is no valid path.
  EXPECT_EQ(transfer::execute_transfer_promises(h.host(), h.state().catalog, {"/a"}, false, {{"/a", "b"}}, none)
                .error(),
            "INVALID_PATH");
}

}  // namespace
