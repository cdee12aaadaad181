// Diagnostic file, feedback link, restart and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/lifecycle.hpp"
#include "base/fs.hpp"
#include "layout/export.hpp"
#include "support/harness.hpp"
#include "transfer/flags.hpp"
#include "sync/xmp.hpp"

// Sends commands and checks both the JSON reply and what is left behind: files in a temporary
// Downloads folder, links opened on the host, a noted restart or an exit code. Commands go through
// a Harness, through a Dispatcher built by hand where the host must fail, or as JSON lines to the
// real driver program running in a temporary home. The quit tests work on process-wide flags and
// locks, so each of them holds a FlagsReset. One replaces the waiting steps with a Recorder to see
// their order; the others run the real waits against real locks.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::Harness;
using testing_support::TempDir;

// Sorted, because directory_iterator gives entries in no fixed order and callers compare whole
// lists. It throws when dir is missing or is not a folder, so callers that may meet either test
// for that first.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Clears the flags on entry, in case an earlier test left them set, and again in the destructor,
// which also runs when an ASSERT leaves the test early. Declare it before a Harness, so that it is
// destroyed after it.
struct FlagsReset {
  FlagsReset() { reset(); }
  ~FlagsReset() { reset(); }
  static void reset() {
    transfer::TRANSFER = 0;
    TRANSFER_TASK = 0;
    layout_export::CANCEL = false;
  }
};

// ---- export_diagnostic ----

TEST(ExportDiagnostic, WritesTheFileWithExactBytes) {
  Harness h;
  auto reply = h.call("export_diagnostic", {{"channel", "stable"}});
  ASSERT_TRUE(reply.ok) << reply.json;
  std::string name = Harness::value(reply).get<std::string>();
  // regex_match must cover the whole name. The fixed 4 and the [89ab] are the version and variant
  // digits of a random UUID.
  EXPECT_TRUE(std::regex_match(name, std::regex("kavro-sorvin-diagnostic-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
      << name;
  auto content = base::read_file(h.downloads() / name);
  ASSERT_TRUE(content);
  // Compared as text, not as parsed JSON, so key order, the two-space indent and the final newline
  // all count.
  EXPECT_EQ(*content, std::string("{\n  \"product\": \"KAVRO Sorvin\",\n  \"schema\": 1,\n  \"updateChannel\": \"stable\",\n"
                                  "  \"version\": \"") +
                          KAVRO_VERSION + "\"\n}\n");
  EXPECT_EQ(folder_names(h.downloads()), std::vector<std::string>{name});  // no temporary file left
}

TEST(ExportDiagnostic, TwoCallsWriteTwoFiles) {
  Harness h;
  auto a = h.call("export_diagnostic", {{"channel", "beta"}});
  auto b = h.call("export_diagnostic", {{"channel", "beta"}});
  // Stops here on a refusal, since the replies are read as file names below.
  ASSERT_TRUE(a.ok && b.ok);
  // The replies carry the file names, so different replies mean the second call did not overwrite
  // the first file.
  EXPECT_NE(a.json, b.json);
  EXPECT_EQ(folder_names(h.downloads()).size(), 2u);
  EXPECT_NE(base::read_file(h.downloads() / Harness::value(a).get<std::string>())->find("\"updateChannel\": \"beta\""),
            std::string::npos);
}

TEST(ExportDiagnostic, Refusals) {
  struct Case {
    const char* name;
    base::Json args;
    std::function<void(Harness&)> prepare;
    std::string error;
  };
  // The two channel cases leave the folder alone and show that the match is exact: "Stable" is
  // refused although "stable" is accepted. The other three keep a valid channel and spoil the
  // folder instead.
  const std::vector<Case> cases = {
      {"capital channel", {{"channel", "Stable"}}, nullptr, "UPDATE_CHANNEL_INVALID"},
      {"empty channel", {{"channel", ""}}, nullptr, "UPDATE_CHANNEL_INVALID"},
      {"no Downloads folder", {{"channel", "stable"}},
       [](Harness& h) {
         // Takes away the setting as well as the folder; the next case removes only the folder, so
         // the variable still names a path that is gone. Both must end in the same error.
         unsetenv("XDG_DOWNLOAD_DIR");
         fs::remove_all(h.downloads());
       },
       "DIAGNOSTIC_FOLDER_UNAVAILABLE"},
      {"the Downloads folder the settings name was removed", {{"channel", "stable"}},
       [](Harness& h) { fs::remove_all(h.downloads()); }, "DIAGNOSTIC_FOLDER_UNAVAILABLE"},
      {"Downloads is a file", {{"channel", "stable"}},
       [](Harness& h) {
         // The folder has to go first so that a plain file can take its path. The path then exists
         // but can hold no file, which gives a different error from a missing folder.
         fs::remove_all(h.downloads());
         testing_support::write(h.downloads(), "x");
       },
       "DIAGNOSTIC_EXPORT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A nullptr entry makes an empty std::function, and calling one throws.
    if (c.prepare) c.prepare(h);
    auto reply = h.call("export_diagnostic", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(Harness::value(reply), c.error);
    // Only a refusal that leaves the folder standing can be checked for stray files; listing a
    // missing folder or a plain file would throw.
    if (fs::is_directory(h.downloads())) {
      EXPECT_TRUE(folder_names(h.downloads()).empty());
    }
  }
}

// A missing key is refused with a full sentence naming the argument and the command, unlike a bad
// value, which gives a bare code such as UPDATE_CHANNEL_INVALID.
TEST(ExportDiagnostic, MissingChannelIsAHostDecodingError) {
  Harness h;
  auto reply = h.call("export_diagnostic", base::Json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(Harness::value(reply),
            "invalid args `channel` for command `export_diagnostic`: command export_diagnostic missing required key channel");
}

// Through the headless driver: the real program with a temporary home.
// A first start killed once its catalogue is written but before it has its
// name leaves no catalogue (never an empty one); an empty catalogue with
// nothing else of the data folder ever written (a first start on a full
// disk, or killed by an older version) starts as new. Either way the next
// start keeps marks.
TEST(StartUp, AFirstStartThatDiedLeavesNoEmptyCatalogue) {
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file left" : "killed while made");
    TempDir home;
    const fs::path data = home.path() / "data/com.kavro.sorvin";
    const std::string save =
        R"({"id":1,"cmd":"save_marks","args":{"marks":[{"path":"/p/a.NEF","rating":4,"label":"red","pick":1}]}})"
        "\n";
    const std::string load = R"({"id":2,"cmd":"load_marks","args":{"paths":["/p/a.NEF"]}})"
                             "\n";
    if (empty_file) {
      // Creates the data folder along with an empty backups folder, so the empty catalogue is not
      // quite alone and must still count as a first start.
      fs::create_directories(data / "backups");
      testing_support::write(data / "catalog.sqlite", "");
    } else {
      auto killed = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(), save,
                                                 {"KAVRO_TEST_KILL_AT=catalog-made"});
      // A status of -1 stands for a run that was killed rather than one that exited by itself.
      EXPECT_EQ(killed.status, -1) << killed.out;
      EXPECT_FALSE(fs::exists(data / "catalog.sqlite"));
    }
    // The same request is sent again, since the killed run kept nothing. Saving and loading happen
    // in separate processes, so the rating can only come back from disk.
    auto saved = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(), save);
    EXPECT_EQ(saved.status, 0) << saved.out;
    auto loaded = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(), load);
    EXPECT_NE(loaded.out.find(R"("rating":4)"), std::string::npos) << saved.out << loaded.out;
    // Names starting with ".catalog-" would be leftovers of a catalogue being made, including one
    // from the killed run.
    for (const auto& name : folder_names(data)) EXPECT_FALSE(name.starts_with(".catalog-")) << name;
  }
}

TEST(ExportDiagnostic, ThroughTheHeadlessDriver) {
  TempDir home;
  fs::create_directories(home / "Downloads");
  auto ran = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(),
                                         R"({"id":7,"cmd":"export_diagnostic","args":{"channel":"beta"}})"
                                         "\n");
  EXPECT_EQ(ran.status, 0);
  const std::string& output = ran.out;

  // Parses just the first line, as more output after it would make the parse throw. Without a
  // newline, find gives npos and substr takes the whole text.
  auto line = base::Json::parse(output.substr(0, output.find('\n')));
  ASSERT_EQ(line["id"], 7);
  ASSERT_EQ(line["ok"], true) << output;
  auto file = home / "Downloads" / line["value"].get<std::string>();
  auto content = base::read_file(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(base::Json::parse(*content)["updateChannel"], "beta");
}

// ---- open_feedback ----

class FailingOpenHost : public host::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  // Fails each open with a system error text, so the test can show that the reply carries a fixed
  // code instead of this text.
  std::expected<void, std::string> open_external(const std::string&) override {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  }
};

TEST(OpenFeedback, MailLinkPerKind) {
  struct Case {
    const char* kind;
    bool ok;
    std::string subject_or_error;
  };
  const std::vector<Case> cases = {
      {"feature", true, "?subject=KAVRO%20Sorvin%20%2F%20Suggestion"},
      {"issue", true, "?subject=KAVRO%20Sorvin%20%2F%20Problem"},
      {"Feature", false, "FEEDBACK_KIND_INVALID"},
      {"bug", false, "FEEDBACK_KIND_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Harness h;
    auto reply = h.call("open_feedback", {{"kind", c.kind}});
    ASSERT_EQ(reply.ok, c.ok) << reply.json;
    if (c.ok) {
      EXPECT_EQ(reply.json, "null");
      ASSERT_EQ(h.host().opened().size(), 1u);
      const std::string link = h.host().opened()[0];
      EXPECT_TRUE(link.starts_with("mailto:")) << link;
      EXPECT_TRUE(link.ends_with(c.subject_or_error)) << link;
      EXPECT_NE(link.find('@'), std::string::npos);
      // The first question mark must be where the expected ending begins, so nothing else sits in
      // the query. For "issue" the ending is 39 characters long, so the mark is 39 from the end.
      EXPECT_EQ(link.find('?'), link.size() - c.subject_or_error.size());
    } else {
      EXPECT_EQ(Harness::value(reply), c.subject_or_error);
      EXPECT_TRUE(h.host().opened().empty());
    }
  }
}

TEST(OpenFeedback, OpenFailure) {
  Harness h;
  FailingOpenHost host;
  // Built by hand because the Harness brings its own host, and this test needs the failing one.
  commands::Dispatcher d(host, std::make_shared<app::AppState>());
  std::optional<commands::Reply> got;
  ASSERT_TRUE(d.dispatch("open_feedback", {{"kind", "issue"}}, [&](commands::Reply r) { got = r; }));
  // The reply may come later through the host's loop, so the loop is turned until it arrives. 1500
  // turns of at most 20 ms bound the wait to about 30 seconds.
  for (int i = 0; i < 1500 && !got; ++i) host.run_once(std::chrono::milliseconds(20));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  // The reply is JSON text, so the quotes belong to the expected string.
  EXPECT_EQ(got->json, "\"URL_OPEN_FAILED\"");
}

// ---- restart_app ----

TEST(RestartApp, AsksTheHostAndNeverReplies) {
  Harness h;
  bool replied = false;
  ASSERT_TRUE(h.dispatcher().dispatch("restart_app", base::Json::object(), [&](commands::Reply) { replied = true; }));
  // Runs what the command queued, so that a late reply would show up before the check.
  h.host().run_pending();
  EXPECT_FALSE(replied);
  EXPECT_TRUE(h.host().restarted());
  EXPECT_FALSE(host::installed_program().empty());
}

// ---- quit_app ----

struct Recorder {
  std::vector<std::string> steps;
  // The returned functions point at this Recorder, which must outlive them. Only the sleep step
  // calls on_sleep, which lets a test change the flags between two polls.
  app::QuitWaits waits(std::function<void()> on_sleep) {
    return {[this, on_sleep](std::chrono::milliseconds d) {
              // Noted before on_sleep runs, so the text shows the flags as the quit code left
              // them. "T2" in the very first step proves that the cancel request came before any
              // waiting.
              steps.push_back("sleep " + std::to_string(d.count()) + " T" + std::to_string(transfer::TRANSFER.load()) +
                              " X" + std::to_string(TRANSFER_TASK.load()));
              on_sleep();
            },
            [this] { steps.push_back("metadata"); }, [this] { steps.push_back("layout"); }};
  }
};

TEST(QuitWait, StepsInOrder) {
  struct Case {
    const char* name;
    std::uint8_t transfer, task;
    std::vector<std::string> steps;
  };
  // With both running, the flags start at 1 and 1. The transfer is set to 2 and polled twice, the
  // second poll clears it, two more polls show T0 X1, and the fourth clears the task. Metadata and
  // layout follow once both are 0.
  const std::vector<Case> cases = {
      {"nothing running: no sleep", 0, 0, {"metadata", "layout"}},
      {"transfer running: asked to cancel, then waited for",
       1,
       0,
       {"sleep 30 T2 X0", "sleep 30 T2 X0", "metadata", "layout"}},
      {"cancel already requested", 2, 0, {"sleep 30 T2 X0", "sleep 30 T2 X0", "metadata", "layout"}},
      {"exclusive task only: TRANSFER stays 0", 0, 1, {"sleep 30 T0 X1", "sleep 30 T0 X1", "metadata", "layout"}},
      {"both: transfer first, then the task",
       1,
       1,
       {"sleep 30 T2 X1", "sleep 30 T2 X1", "sleep 30 T0 X1", "sleep 30 T0 X1", "metadata", "layout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagsReset reset;
    transfer::TRANSFER = c.transfer;
    TRANSFER_TASK = c.task;
    Recorder r;
    int sleeps = 0;
    // The fake engine ends each running thing after two polls.
    auto waits = r.waits([&] {
      // Every second sleep ends one thing, the transfer before the task. Without this the flags
      // would never reach 0 and the wait would not end.
      if (++sleeps % 2 == 0) {
        if (transfer::TRANSFER != 0) transfer::TRANSFER = 0;
        else TRANSFER_TASK = 0;
      }
    });
    app::wait_for_quit(waits);
    EXPECT_EQ(r.steps, c.steps);
  }
}

TEST(QuitWait, WaitsForTheMetadataWriterAndStopsALayoutExport) {
  FlagsReset reset;
  std::atomic<bool> metadata_released{false}, layout_stopped{false};
  std::atomic<bool> holding_metadata{false}, holding_layout{false};
  // Keeps the metadata lock until the exporter has its own, so both locks are held at the same
  // time at least once.
  std::thread writer([&] {
    auto g = xmp::LOCK.lock_anyway();
    holding_metadata = true;
    while (!holding_layout) std::this_thread::yield();
    // Set while the lock is still held, so whoever takes the lock next finds it true.
    metadata_released = true;
  });
  std::thread exporter([&] {
    auto g = layout_export::LOCK.lock_anyway();
    // Must come before holding_layout is set. The main thread waits for that flag before it quits,
    // so this line cannot wipe out the cancel request and leave the exporter spinning for good.
    layout_export::CANCEL = false;  // an export clears the flag when it starts
    holding_layout = true;
    while (!layout_export::CANCEL) std::this_thread::yield();  // stops after the photo in progress
    layout_stopped = true;
  });
  while (!holding_metadata || !holding_layout) std::this_thread::yield();
  app::wait_for_quit(app::quit_waits());
  EXPECT_TRUE(metadata_released);
  EXPECT_TRUE(layout_stopped);
  EXPECT_TRUE(layout_export::CANCEL);
  // The checks above are EXPECT, not ASSERT, so the joins are reached even on failure; destroying
  // a thread that was not joined ends the program.
  writer.join();
  exporter.join();
}

TEST(QuitWait, BrokenLocksAreTakenAllTheSame) {
  FlagsReset reset;
  base::PoisonMutex* locks[] = {&xmp::LOCK, &layout_export::LOCK};
  for (auto* lock : locks) {
    try {
      // The exception leaves while the guard is alive, and it is this unwinding through the guard
      // that marks the lock as poisoned.
      auto g = lock->lock();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock->poisoned());
  }
  app::wait_for_quit(app::quit_waits());  // returns
  SUCCEED();
}

TEST(QuitApp, RepliesNullAndExitsWithZero) {
  FlagsReset reset;
  Harness h;
  auto reply = h.call("quit_app");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(h.host().exit_code(), 0);
  EXPECT_TRUE(layout_export::CANCEL);  // stays set after the wait
}

}  // namespace
