// Start-up: the setup hook, the close guard, the preview tool path, and the
// shared helpers' one-place rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "commands/lifecycle.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "library/store.hpp"
#include "support/harness.hpp"
#include "transfer/bookkeeping.hpp"
#include "transfer/flags.hpp"

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(CloseGuard, Table) {
  struct Case {
    std::uint8_t transfer, task;
    bool closes;
    std::uint8_t transfer_after;
  };
  const Case cases[] = {
      {0, 0, true, 0},   // nothing runs
      {1, 0, false, 2},  // running transfer is asked to cancel
      {2, 0, false, 2},  // cancel already requested
      {0, 1, false, 0},  // only an exclusive task (update install)
      {1, 1, false, 2},
  };
  for (const auto& c : cases) {
    transfer::TRANSFER = c.transfer;
    TRANSFER_TASK = c.task;
    EXPECT_EQ(app::close_requested(), c.closes);
    EXPECT_EQ(transfer::TRANSFER.load(), c.transfer_after);
  }
  transfer::TRANSFER = 0;
  TRANSFER_TASK = 0;
}

TEST(PreviewToolPath, Table) {
  TempDir t;
  fs::path dev = t / "dev";
  struct Case {
    std::vector<std::string> present;  // files under resources/native
    bool with_dev;
    bool expect_dev;
  };
  const Case cases[] = {
      {{"glimmet"}, true, false},
      {{"tessary.exe"}, true, false},  // the other tool's presence keeps the shipped path
      {{}, true, true},                // both missing: development folder, existing or not
      {{"tessary"}, true, true},       // only the extension-less tool does not count
      {{}, false, false},              // release builds never leave the resources folder
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path res = t / ("res" + std::to_string(i++));
    fs::create_directories(res / "native");
    for (const auto& f : c.present) testing_support::write(res / "native" / f, "x");
    auto got = app::resolve_preview_tool(res, c.with_dev ? std::optional<fs::path>(dev) : std::nullopt);
    EXPECT_EQ(got, c.expect_dev ? dev / "native/glimmet" : res / "native/glimmet");
  }
}

TEST(Setup, MakesFoldersAndState) {
  testing_support::Harness h;
  EXPECT_TRUE(fs::is_directory(h.data()));
  EXPECT_TRUE(fs::is_directory(h.cache()));
  EXPECT_EQ(h.state().catalog, h.data() / "catalog.sqlite");
  EXPECT_EQ(h.state().diagnostics_log, h.data() / "diagnostics.log");
  EXPECT_EQ(h.state().cache, h.cache());
}

TEST(Setup, UnwritableDataFolderStopsStartUp) {
  // Root ignores permission bits; /sys refuses new folders to everyone.
  TempDir t;
  bool root = geteuid() == 0;
  fs::path data = root ? fs::path("/sys/kavro-sorvin-test/data") : t / "locked/data";
  if (!root) {
    fs::create_directories(t / "locked");
    fs::permissions(t / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  host::HeadlessHost::Folders f;
  f.data = data;
  f.cache = t / "cache";
  f.resources = t.path();
  host::HeadlessHost host(f);
  auto st = app::setup(host);
  ASSERT_FALSE(st);
  EXPECT_EQ(app::setup_failure_text(st.error()),
            std::string("Failed to setup app: error encountered during setup hook: ") +
                (root ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)"));
  EXPECT_FALSE(fs::exists(t / "cache"));  // later steps did not run
}

// Calls a command of `d` as the page does and waits for the reply.
commands::Reply call(host::HeadlessHost& host, commands::Dispatcher& d, const std::string& name,
                     const base::Json& args = base::Json::object()) {
  std::optional<commands::Reply> got;
  EXPECT_TRUE(d.dispatch(name, args, [&](commands::Reply r) { got = std::move(r); })) << name;
  for (int i = 0; i < 1500 && !got; ++i) host.run_once(std::chrono::milliseconds(20));
  if (!got) throw std::runtime_error("no reply from " + name);
  return *got;
}

TEST(Setup, GoingOnWithoutSavingMarks) {
  // The user chose to go on at a data folder that takes nothing (read-only:
  // /sys refuses new folders even to root), a full one or a damaged
  // catalogue: browsing and transfers work, marks are read where they can
  // be and never written, and the page is told why.
  struct Case {
    const char* name;
    bool data_takes_files;
    const char* error;
    app::FolderFacts facts;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"read-only data folder", false, "Permission denied (os error 13)", {.read_only = true}, "readOnly"},
      {"full data folder", true, "disk I/O error", {.free_bytes = 0}, "full"},
      {"damaged catalogue", true, "database disk image is malformed", {}, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const bool root = geteuid() == 0;
    const fs::path card = t / "card/a.jpg";
    testing_support::write(card, "photo bytes");
    fs::path data = t / "data";
    if (!c.data_takes_files) {
      data = root ? fs::path("/sys/kavro-sorvin-test/data") : t / "locked/data";
      if (!root) {
        fs::create_directories(t / "locked");
        fs::permissions(t / "locked", fs::perms::owner_read | fs::perms::owner_exec);
      }
    } else {
      fs::create_directories(data);
      ASSERT_TRUE(store::save(data / "catalog.sqlite", std::vector<store::Mark>{{"/p/a.jpg", 3, "red", 1},
                                                                                {card.string(), 4, "none", 0}}));
    }
    fs::create_directories(t / "run");
    // Put back, whatever way the case ends: the runtime folder the process
    // had and the transfers' own bookkeeping folder.
    struct Restore {
      std::optional<std::string> runtime;
      ~Restore() {
        if (runtime) setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        transfer::use_bookkeeping_folder(std::nullopt);
      }
    } restore{std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                                              : std::nullopt};
    setenv("XDG_RUNTIME_DIR", (t / "run").c_str(), 1);
    host::HeadlessHost::Folders f;
    f.data = data;
    f.cache = t / "cache";
    f.resources = KAVRO_BUILD_DIR;
    host::HeadlessHost host(f);
    const auto failure = app::explain_setup_failure(data, c.error, c.facts);
    auto st = app::setup_without_catalog(host, failure);
    ASSERT_TRUE(st) << st.error();
    commands::Dispatcher d(host, *st);

    auto status = call(host, d, "catalog_status");
    ASSERT_TRUE(status.ok);
    auto why = base::Json::parse(status.json);
    EXPECT_EQ(why["problem"].get<std::string>(), c.problem);
    EXPECT_EQ(why["detail"].get<std::string>(), c.error);
    const fs::path records = c.data_takes_files ? data : t / "run/com.kavro.sorvin";
    EXPECT_EQ(transfer::bookkeeping_folder(), c.data_takes_files ? std::nullopt : std::optional(records));

    // Marks: read where the catalogue can be read, never written.
    auto loaded = call(host, d, "load_marks", base::Json{{"paths", std::vector<std::string>{"/p/a.jpg"}}});
    ASSERT_TRUE(loaded.ok) << loaded.json;
    EXPECT_EQ(base::Json::parse(loaded.json).size(), c.data_takes_files ? 1u : 0u);
    auto saved = call(host, d, "save_marks",
                      base::Json::parse(R"({"marks":[{"path":"/p/a.jpg","rating":5,"label":"none","pick":0}]})"));
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(base::Json::parse(saved.json).get<std::string>(), "CATALOG_UNSAVED");
    EXPECT_TRUE(call(host, d, "viewed_mark", base::Json{{"path", "/p/a.jpg"}}).ok);
    if (c.data_takes_files) {
      EXPECT_EQ(store::load((*st)->catalog, std::vector<std::string>{"/p/a.jpg"})->front().rating, 3);
    } else {
      EXPECT_FALSE(fs::exists(data));
    }

    // A copy works: its marks go into a throwaway catalogue, the real one is
    // not written. A move carries into the real catalogue, which refuses:
    // the marked original stays where it was (and its row stays with it).
    for (const bool moving : {false, true}) {
      SCOPED_TRACE(moving ? "move" : "copy");
      const fs::path into = t / (moving ? "moved" : "copied");
      fs::create_directories(into);
      base::Json args{{"paths", std::vector<std::string>{card.string()}},
                      {"destination", into.string()},
                      {"includeJpeg", false},
                      {"moving", moving},
                      {"confirmed", true}};
      args["requestId"] = base::Json(nullptr);
      auto ran = call(host, d, "transfer_run", args);
      ASSERT_TRUE(ran.ok) << ran.json;
      const auto report = base::Json::parse(ran.json);
      if (moving) {
        ASSERT_FALSE(report["errors"].empty()) << ran.json;
        EXPECT_NE(report["errors"][0].get<std::string>().find("CLASSIFICATIONS"), std::string::npos) << ran.json;
      } else {
        EXPECT_EQ(report["errors"].size(), 0u) << ran.json;
        EXPECT_EQ(testing_support::slurp(into / "a.jpg"), "photo bytes");
      }
      EXPECT_EQ(testing_support::slurp(card), "photo bytes");
      EXPECT_FALSE(fs::is_empty(records / "transfers"));
    }
    if (c.data_takes_files) {
      auto kept = store::load((*st)->catalog, std::vector<std::string>{card.string()});
      ASSERT_TRUE(kept && kept->size() == 1u);
      EXPECT_EQ(kept->front().rating, 4);
      EXPECT_TRUE(store::load((*st)->catalog, std::vector<std::string>{(t / "moved/a.jpg").string()})->empty());
    }
  }
}

TEST(Setup, ThrowawayCataloguesAndTheSessionPreviewLimit) {
  // A throwaway catalogue whose process is gone is swept; a running one's
  // (here this process's) stays until its own exit.
  TempDir t;
  const std::string mine = "unsaved-" + std::to_string(::getpid()) + ".sqlite";
  for (const auto* name : {"unsaved-999999999.sqlite", "unsaved-999999999.sqlite-wal", mine.c_str(), "notes.txt"})
    testing_support::write(t / name, "x");
  app::sweep_unsaved_catalogs(t.path());
  EXPECT_FALSE(fs::exists(t / "unsaved-999999999.sqlite"));
  EXPECT_FALSE(fs::exists(t / "unsaved-999999999.sqlite-wal"));
  EXPECT_TRUE(fs::exists(t / mine));
  EXPECT_TRUE(fs::exists(t / "notes.txt"));
  // Previews in memory: 128 MiB at most, a quarter of the room when less.
  EXPECT_EQ(app::session_cache_limit(UINT64_MAX), app::kSessionCacheLimit);
  EXPECT_EQ(app::session_cache_limit(100u << 20), 25u << 20);
}

TEST(Setup, DataPathThroughAFileFails) {
  TempDir t;
  testing_support::write(t / "file", "x");
  host::HeadlessHost::Folders f;
  f.data = t / "file/data";
  f.cache = t / "cache";
  f.resources = t.path();
  host::HeadlessHost host(f);
  auto st = app::setup(host);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

TEST(ReleaseConfig, ParsesEmbeddedAndRejectsBroken) {
  auto c = app::parse_release_config(app::release_config_text());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->updaterPublicKey.empty());
  EXPECT_FALSE(app::parse_release_config("{").has_value());
}

TEST(PoisonMutex, HolderLeavingByExceptionPoisons) {
  base::PoisonMutex m;
  ASSERT_TRUE(m.lock().has_value());
  try {
    auto g = m.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  auto anyway = m.lock_anyway();  // idle waits still get through
  SUCCEED();
}

TEST(Json, RecordsKeepOrderMapsSortAndTextsAreLossy) {
  base::OJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(base::dump(rec), R"({"zeta":1,"alpha":2})");
  base::Json map;
  map["zeta"] = 1;
  map["Alpha"] = 2;
  map["alpha"] = 3;
  EXPECT_EQ(base::dump(map), R"({"Alpha":2,"alpha":3,"zeta":1})");

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain/ä.jpg", "plain/ä.jpg"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // valid 4-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out);
  EXPECT_EQ(base::dump(base::Json(base::lossy_utf8("x\xff"))), "\"x\xEF\xBF\xBD\"");
}

TEST(Helpers, OsErrorHashAndUuid) {
  EXPECT_EQ(base::os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto u = base::uuid_v4();
  EXPECT_TRUE(base::is_uuid(u));
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, base::uuid_v4());
  EXPECT_FALSE(base::is_uuid("not-a-uuid"));
}

TEST(RenameExclusive, NeverReplaces) {
  TempDir t;
  testing_support::write(t / "a", "a");
  testing_support::write(t / "b", "b");
  auto r = base::rename_exclusive(t / "a", t / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(*base::read_file(t / "b"), "b");
  EXPECT_TRUE(base::rename_exclusive(t / "a", t / "c"));
}

TEST(HeadlessDriver, AnswersEveryLineThenExits) {
  TempDir t;
  std::string cmd = "cd " + t.path().string() + " && printf '%s\\n' '{\"id\":1,\"cmd\":\"nope\",\"args\":{}}' "
                    "'{\"id\":\"x\",\"cmd\":\"Nope\"}' | HOME=" + t.path().string() +
                    " XDG_DATA_HOME= XDG_CACHE_HOME= " KAVRO_BUILD_DIR "/kavro-sorvin --headless > out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = base::read_file(t / "out.txt");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\"id\":1,\"ok\":false,\"error\":\"Command nope not found\"}\n"
            "{\"id\":\"x\",\"ok\":false,\"error\":\"Command Nope not found\"}\n");
  EXPECT_TRUE(fs::is_directory(t / ".local/share/com.kavro.sorvin"));
  EXPECT_TRUE(fs::is_directory(t / ".cache/com.kavro.sorvin"));
}
