#include "library/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "base/hash.hpp"
#include "base/publish.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using store::Mark;
using testing_support::Harness;
using testing_support::TempDir;

// Every row of a query, each row's columns joined with "|" (NULL as "∅").
std::vector<std::string> rows(const fs::path& db, const std::string& sql) {
  auto c = store::connect(db);
  EXPECT_TRUE(c) << c.error();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error();
  std::vector<std::string> out;
  while (*st->step()) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st->get()); ++i) {
      if (i) row += "|";
      row += st->column_type(i) == SQLITE_NULL ? "∅" : st->column_text(i);
    }
    out.push_back(row);
  }
  return out;
}

void exec(const fs::path& db, const char* sql) {
  auto c = store::connect(db);
  ASSERT_TRUE(c) << c.error();
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

// A viewed row written directly (as the page's earlier sessions left it).
void insert_viewed(const fs::path& db, const std::string& path, std::int64_t bytes, std::int64_t modified) {
  auto c = store::connect(db);
  auto st = c->prepare("INSERT INTO viewed VALUES(?1,?2,?3)");
  ASSERT_TRUE(st->bind_text(1, path) && st->bind_int(2, bytes) && st->bind_int(3, modified));
  ASSERT_TRUE(st->run());
}

std::vector<std::string> tables(const fs::path& db) {
  return rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

void set_mtime(const fs::path& p, time_t seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// ---- schema ----

TEST(Store, ConnectCreatesTheFourTablesInWriteAheadMode) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::connect(db));
  EXPECT_EQ(tables(db), (std::vector<std::string>{"favorites", "image_edits", "marks", "viewed"}));
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Opening again leaves rows alone.
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}}));
  ASSERT_TRUE(store::connect(db));
  EXPECT_EQ(rows(db, "SELECT * FROM marks"), std::vector<std::string>{"/p/a|1|red|0"});
}

TEST(Store, ATableWithOtherColumnsIsLeftAsItIs) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE marks(x TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  auto r = store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "table marks has 1 columns but 4 values were supplied");
  EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master WHERE name='marks'"), std::vector<std::string>{"CREATE TABLE marks(x TEXT)"});
}

TEST(Store, APlainTextFileAsCatalogueFailsEveryOperationWithTheDatabaseText) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  testing_support::write(db, "these are my notes, not a database\n");
  testing_support::write(t / "photo.jpg", "x");
  const std::string text = "file is not a database";
  const std::vector<std::string> one{"/p/a"};
  const std::vector<store::Carried> items{{"/s/a", "/d/a"}};
  const std::vector<store::Seen> seen{{"/p/a", 1, 1}};
  EXPECT_EQ(store::connect(db).error(), text);
  EXPECT_EQ(store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}}).error(), text);
  EXPECT_EQ(store::load(db, one).error(), text);
  EXPECT_EQ(store::mark_viewed(db, (t / "photo.jpg").string()).error(), text);
  EXPECT_EQ(store::viewed_among(db, seen).error(), text);
  EXPECT_EQ(store::load_crop(db, "/p/a").error(), text);
  EXPECT_EQ(store::save_crop(db, "/p/a", std::nullopt).error(), text);
  EXPECT_EQ(store::favorites(db).error(), text);
  EXPECT_EQ(store::favorite(db, "/p", true).error(), text);
  EXPECT_EQ(store::rename_paths(db, "/p", "/q").error(), text);
  EXPECT_EQ(store::carry_classifications(db, items, {}, {}).error(), text);
  EXPECT_EQ(store::backup_catalog(db, false).error(), text);
  EXPECT_EQ(*base::read_file(db), "these are my notes, not a database\n");
}

// Starts the application with its data folder in `t`.
auto start_in(const TempDir& t) {
  host::HeadlessHost::Folders f;
  f.data = t / "data";
  f.cache = t / "cache";
  f.resources = t / "res";
  host::HeadlessHost h(f);
  return app::setup(h);
}

TEST(Store, StartUpStopsOnAPlainTextCatalogue) {
  TempDir t;
  testing_support::write(t / "data/catalog.sqlite", "not a database");
  auto st = start_in(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(app::setup_failure_text(st.error()),
            "Failed to setup app: error encountered during setup hook: file is not a database");
}

TEST(Store, ADamagedCatalogueIsNamedAndLeavesNoBackup) {
  TempDir t;
  const auto db = t / "data/catalog.sqlite";
  fs::create_directories(t / "data");
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 3, "red", 1}}));
  fs::resize_file(db, 1500);  // cut inside its first page
  auto st = start_in(t);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find(db.native()), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find(".partial"), std::string::npos) << st.error();
  EXPECT_TRUE(fs::is_empty(t / "data/backups"));
}

TEST(Store, AFailedStartIsExplainedAndADamagedCatalogueRestored) {
  struct Case {
    const char* name;
    const char* catalogue;  // content of data/catalog.sqlite; nullptr: a good one with a mark
    bool backup;            // a backup with the mark was made before
    app::FolderFacts facts;
    const char* error = nullptr;  // the hook's text, when not from a start
    app::SetupProblem problem = app::SetupProblem::Damaged;
  };
  const std::vector<Case> cases = {
      {"cut to 0 bytes, with a backup", "", true, {}},
      {"cut to 0 bytes, no backup", "", false, {}},
      {"not a database, with a backup", "notes", true, {}},
      {"read-only data folder", nullptr, false, {.read_only = true}, "attempt to write a readonly database",
       app::SetupProblem::ReadOnly},
      {"full disk", nullptr, false, {.free_bytes = 0}, "disk I/O error", app::SetupProblem::Full},
      {"anything else", nullptr, false, {}, "out of memory", app::SetupProblem::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto data = t / "data";
    const auto db = data / "catalog.sqlite";
    fs::create_directories(data);
    ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 4, "red", 1}}));
    if (c.backup) {
      ASSERT_TRUE(store::backup_catalog(db, false));
    }
    std::string error = c.error ? c.error : "";
    if (c.catalogue) {
      for (const char* part : {"", "-wal", "-shm"}) fs::remove(db.native() + part);
      testing_support::write(db, c.catalogue);
      auto st = start_in(t);
      ASSERT_FALSE(st) << "a damaged catalogue must not pass for a new one";
      error = st.error();
    }
    const auto f = app::explain_setup_failure(data, error, c.facts);
    EXPECT_EQ(f.problem, c.problem) << error;
    EXPECT_EQ(f.catalog, db);
    for (const char* lang : {"en-US", "ro_RO.UTF-8"}) {
      const auto text = app::setup_failure_text(f, lang);
      EXPECT_FALSE(text.title.empty() || text.body.empty() || text.quit.empty());
      EXPECT_NE(text.body.find(c.problem == app::SetupProblem::Damaged ? db.native() : data.native()),
                std::string::npos)
          << text.body;
      EXPECT_EQ(text.restore.empty(), c.problem != app::SetupProblem::Damaged);
    }
    EXPECT_NE(app::setup_failure_text(f, "ro").title, app::setup_failure_text(f, "en").title);
    if (c.problem != app::SetupProblem::Damaged) continue;

    // Restored: the damaged file is kept aside, the backup's mark is back
    // (or, without a backup, the next start begins an empty catalogue).
    EXPECT_EQ(f.backup.has_value(), c.backup);
    ASSERT_TRUE(app::recover_catalog(f));
    ASSERT_TRUE(start_in(t));
    auto marks = store::load(db, std::vector<std::string>{"/p/a"});
    ASSERT_TRUE(marks) << marks.error();
    EXPECT_EQ(marks->size(), c.backup ? 1u : 0u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(data / "backups"))
      if (e.path().filename().native().starts_with("damaged-")) {
        ++aside;
        EXPECT_EQ(testing_support::slurp(e.path()), c.catalogue);
      }
    EXPECT_EQ(aside, 1);
  }
}

TEST(Store, ABackupWaitsForAHolderOfTheWholeCatalogue) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 3, "red", 1}}));
  // A connection that keeps the catalogue to itself for a moment, as a
  // writer of marks does while it checkpoints.
  auto holder = store::connect(db);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; INSERT INTO marks VALUES('/p/b',1,'red',0)"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *holder = store::Connection();
  });
  auto backup = store::backup_catalog(db, false);
  releaser.join();
  ASSERT_TRUE(backup) << backup.error();
  // A plain database file (no write-ahead log: header bytes 18 and 19 are
  // 1), with nothing left beside it.
  EXPECT_EQ(testing_support::slurp(*backup).substr(18, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(testing_support::names(t / "backups"), std::vector<std::string>{fs::path(*backup).filename().string()});
  EXPECT_EQ(rows(*backup, "SELECT path FROM marks ORDER BY path"), (std::vector<std::string>{"/p/a", "/p/b"}));
}

TEST(Store, StartUpRemovesHalfWrittenBackupsNobodyHolds) {
  TempDir t;
  fs::create_directories(t / "data/backups");
  testing_support::write(t / "data/backups/.catalog-AbC123.partial", "cut short");
  testing_support::write(t / "data/backups/.catalog-AbC123.partial-journal", "journal");
  testing_support::write(t / ("data/backups/.catalog-" + base::uuid_v4() + ".partial"), "earlier version");
  auto held = base::TempFile::create(t / "data/backups", ".catalog-", ".partial");  // a backup being written
  ASSERT_TRUE(held);
  ASSERT_TRUE(start_in(t));
  EXPECT_EQ(testing_support::names(t / "data/backups"),
            std::vector<std::string>{held->path().filename().string()});
}

TEST(Store, NothingButADatabaseFileIsBackedUp) {
  // An empty file or a device in the catalogue's place holds nothing to keep.
  for (const char* kind : {"empty", "device"}) {
    SCOPED_TRACE(kind);
    TempDir t;
    const auto db = t / "catalog.sqlite";
    if (std::string(kind) == "empty")
      testing_support::write(db, "");
    else
      fs::create_symlink("/dev/null", db);
    for (bool pre_upgrade : {true, false}) ASSERT_TRUE(store::backup_catalog(db, pre_upgrade));
    EXPECT_TRUE(fs::is_empty(t / "backups"));
  }
}

// ---- marks ----

TEST(Store, MarkValidation) {
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, true},
      {"five stars rejected", {{"/p/a", 5, "none", -1}}, true},
      {"every label", {{"/p/1", 0, "none", 0}, {"/p/2", 1, "red", 1}, {"/p/3", 2, "orange", 0}, {"/p/4", 3, "yellow", 0},
                       {"/p/5", 4, "green", 0}, {"/p/6", 0, "blue", 0}, {"/p/7", 0, "purple", 0}, {"/p/8", 0, "gray", 0}}, true},
      {"rating 6", {{"/p/a", 6, "red", 0}}, false},
      {"rating 255", {{"/p/a", 255, "red", 0}}, false},
      {"pick 2", {{"/p/a", 1, "red", 2}}, false},
      {"pick -2", {{"/p/a", 1, "red", -2}}, false},
      {"capital label last", {{"/p/a", 1, "red", 0}, {"/p/b", 2, "blue", 1}, {"/p/c", 3, "Red", 0}}, false},
      {"empty label", {{"/p/a", 1, "", 0}}, false},
      {"grey", {{"/p/a", 1, "grey", 0}}, false},
      {"label with space", {{"/p/a", 1, "red ", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    auto r = store::save(db, c.marks);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(tables(db).size(), 4u);
      std::vector<std::string> paths;
      for (const auto& m : c.marks) paths.push_back(m.path);
      EXPECT_EQ(*store::load(db, paths), c.marks);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "INVALID_MARK");
      EXPECT_FALSE(fs::exists(db)) << "nothing opened on refusal";
    }
  }
}

TEST(Store, MarkReader) {
  struct Case {
    const char* json;
    std::optional<Mark> mark;  // nullopt: refused
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {R"({"path":"/a","rating":3,"label":"red","pick":-1})", Mark{"/a", 3, "red", -1}},
      {R"({"pick":1,"label":"blue","rating":0,"path":"/a","extra":true})", Mark{"/a", 0, "blue", 1}},
      {R"(["/a",2,"green",0])", Mark{"/a", 2, "green", 0}},
      {R"({"path":"/a","rating":6,"label":"Red","pick":7})", Mark{"/a", 6, "Red", 7}},  // refused later by save
      {R"({"path":"/a","rating":256,"label":"red","pick":0})", std::nullopt, "invalid value: integer `256`, expected u8"},
      {R"({"path":"/a","rating":-1,"label":"red","pick":0})", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {R"({"path":"/a","rating":1,"label":"red","pick":128})", std::nullopt, "invalid value: integer `128`, expected i8"},
      {R"({"path":"/a","rating":1,"label":"red","pick":-129})", std::nullopt, "invalid value: integer `-129`, expected i8"},
      {R"({"path":"/a","rating":1.5,"label":"red","pick":0})", std::nullopt, "invalid type: floating point `1.5`, expected u8"},
      {R"({"path":"/a","rating":"3","label":"red","pick":0})", std::nullopt, "invalid type: string \"3\", expected u8"},
      {R"({"path":"/a","label":"red","pick":0})", std::nullopt, "missing field `rating`"},
      {R"({"path":7,"rating":1,"label":"red","pick":0})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"(["/a",2,"green"])", std::nullopt, "invalid length 3, expected struct Mark with 4 elements"},
      {R"("/a")", std::nullopt, "invalid type: string \"/a\", expected struct Mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = store::mark_from_json(Json::parse(c.json));
    if (c.mark) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.mark);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(base::dump(store::to_json(Mark{"/a", 3, "red", -1})), R"({"path":"/a","rating":3,"label":"red","pick":-1})");
}

TEST(Store, SaveAndLoad) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  // A later mark for the same path wins; an existing row is updated in place.
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/A.NEF", 1, "red", 0}}));
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/A.NEF", 2, "none", 0}, {"/p/A.NEF", 4, "blue", 1}}));
  const std::vector<std::string> asked{"/p/A.NEF", "/p/B.NEF", "/p/A.NEF", "/p/a.nef", "/p/A.NEF/", "/p//A.NEF"};
  EXPECT_EQ(*store::load(db, asked), (std::vector<Mark>{{"/p/A.NEF", 4, "blue", 1}, {"/p/A.NEF", 4, "blue", 1}}));
  EXPECT_TRUE(store::load(db, std::vector<std::string>{})->empty());
}

// A damaged row is reported and passed over; the other rows still load.
TEST(Store, LoadPassesOverAndReportsDamagedRows) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  exec(db, "INSERT INTO marks VALUES('/p/a',3,'red',0),('/p/b',300,'red',0),('/p/c',1,x'00',0),('/p/d',2,'blue',1)");
  std::vector<store::BadRow> bad;
  auto r = store::load(db, std::vector<std::string>{"/p/a", "/p/b", "/p/c", "/p/d"}, &bad);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<Mark>{{"/p/a", 3, "red", 0}, {"/p/d", 2, "blue", 1}}));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].path, "/p/b");
  EXPECT_EQ(bad[0].reason, "Integer 300 is out of range at index 1");
  EXPECT_EQ(bad[1].path, "/p/c");
  EXPECT_EQ(bad[1].reason, "Invalid column type at index: 2, name: label");
}

TEST(Store, AFailedBatchLeavesNothing) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}}));
  exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON marks WHEN NEW.path='/p/bad' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto r = store::save(db, std::vector<Mark>{{"/p/a", 5, "blue", 1}, {"/p/b", 2, "red", 0}, {"/p/bad", 1, "red", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(rows(db, "SELECT * FROM marks"), std::vector<std::string>{"/p/a|1|red|0"});
}

// Another connection holds the write lock: a writer waits for it (up to 5 s),
// then fails with the database's busy text and stores nothing.
TEST(Store, AnotherConnectionHoldsTheWriteLock) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> release_after;
  };
  for (const Case& c : {Case{"released soon", std::chrono::milliseconds(300)}, Case{"held", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    auto holder = store::connect(db);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO marks VALUES('/p/held',1,'red',0)"));
    // Readers go on beside the writer, and a backup holds none of the open batch.
    EXPECT_TRUE(store::load(db, std::vector<std::string>{"/p/held"})->empty());
    auto backup = store::backup_catalog(db, false);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_TRUE(rows(*backup, "SELECT * FROM marks").empty());

    std::thread releaser;
    if (c.release_after)
      releaser = std::thread([&] {
        std::this_thread::sleep_for(*c.release_after);
        (void)holder->exec("COMMIT");
      });
    auto r = store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}});
    if (releaser.joinable()) releaser.join();
    if (c.release_after) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(rows(db, "SELECT path FROM marks ORDER BY path"), (std::vector<std::string>{"/p/a", "/p/held"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "database is locked");
      (void)holder->exec("ROLLBACK");
      EXPECT_TRUE(rows(db, "SELECT * FROM marks").empty());
    }
  }
}

// ---- crop guides ----

TEST(Store, CropBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    store::Crop crop;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1, 1}, true},
      {{0.5, 0, 0.5000009, 1}, true},
      {{0.5, 0, 0.500002, 1}, false},
      {{0, 0.5, 1, 0.5000009}, true},
      {{0, 0.5, 1, 0.500002}, false},
      {{0, 0, 0.01, 0.01}, true},
      {{0, 0, 0.0099, 1}, false},
      {{0, 0, 1, 0.0099}, false},
      {{-0.1, 0, 0.5, 0.5}, false},
      {{0, -1e-9, 0.5, 0.5}, false},
      {{nan, 0, 0.5, 0.5}, false},
      {{0, nan, 0.5, 0.5}, false},
      {{0, 0, nan, 0.5}, false},
      {{0, 0, 0.5, inf}, false},
      {{0, 0, inf, 0.5}, false},
  };
  TempDir t;
  auto db = t / "catalog.sqlite";
  const store::Crop before{0.1, 0.2, 0.3, 0.4};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop.x << "," << c.crop.y << "," << c.crop.width << "," << c.crop.height);
    EXPECT_EQ(store::valid(c.crop), c.ok);
    ASSERT_TRUE(store::save_crop(db, "/p/a", before));
    auto r = store::save_crop(db, "/p/a", c.crop);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(**store::load_crop(db, "/p/a"), c.crop);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "INVALID_CROP");
      EXPECT_EQ(**store::load_crop(db, "/p/a"), before) << "stored guide unchanged";
    }
  }
}

TEST(Store, CropStoredFormAndRemoval) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  EXPECT_FALSE(*store::load_crop(db, "/p/a"));
  ASSERT_TRUE(store::save_crop(db, "/p/a", std::nullopt)) << "removing a missing guide";
  ASSERT_TRUE(store::save_crop(db, "/p/a", store::Crop{0, 0.1, 0.5, 1.0 / 3}));
  EXPECT_EQ(rows(db, "SELECT crop FROM image_edits"),
            std::vector<std::string>{R"({"x":0.0,"y":0.1,"width":0.5,"height":0.3333333333333333})"});
  EXPECT_EQ(**store::load_crop(db, "/p/a"), (store::Crop{0, 0.1, 0.5, 1.0 / 3}));
  ASSERT_TRUE(store::save_crop(db, "/p/a", std::nullopt));
  EXPECT_FALSE(*store::load_crop(db, "/p/a"));
  EXPECT_TRUE(rows(db, "SELECT * FROM image_edits").empty());
}

TEST(Store, CropReader) {
  struct Case {
    const char* stored;
    const char* error;  // prefix of the reader's text; "" when it reads
  };
  const std::vector<Case> cases = {
      {R"({"x":0,"y":0,"width":2,"height":2,"note":1})", ""},  // returned unvalidated
      {R"({"x":0,"y":0,"width":1})", "missing field `height`"},
      {R"({"x":"0","y":0,"width":1,"height":1})", "invalid type: string \"0\", expected f64"},
      {R"({"x":0,"y":0,"width":1,"height":1} x)", "[json.exception.parse_error.101] parse error at line 1, column 36"},
      {"not json", "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {"[0,0,1,1]", "invalid type: sequence, expected struct Crop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir t;
    auto db = t / "catalog.sqlite";
    auto conn = store::connect(db);
    auto st = conn->prepare("INSERT INTO image_edits VALUES('/p/a',?1)");
    ASSERT_TRUE(st->bind_text(1, c.stored));
    ASSERT_TRUE(st->run());
    auto r = store::load_crop(db, "/p/a");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(**r, (store::Crop{0, 0, 2, 2}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

// ---- viewed flags ----

TEST(Store, ViewedFlagsAfterAChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true},
      {"new size", [](const fs::path& p) { testing_support::write(p, "longer content"); set_mtime(p, 1700000000); }, false},
      {"new second", [](const fs::path& p) { set_mtime(p, 1700000001); }, false},
      {"same second", [](const fs::path& p) {
         timespec ts[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
         utimensat(AT_FDCWD, p.c_str(), ts, 0);
       }, true},
      {"rewritten, same size and second", [](const fs::path& p) { testing_support::write(p, "CONTENT"); set_mtime(p, 1700000000); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    auto photo = t / "A.JPG";
    testing_support::write(photo, "content");
    set_mtime(photo, 1700000000);
    ASSERT_TRUE(store::mark_viewed(db, photo.string()));
    c.change(photo);
    struct stat st {};
    ::stat(photo.c_str(), &st);
    // The entry as browsing reports the photo now.
    const std::vector<store::Seen> now{{photo.native(), static_cast<std::uint64_t>(st.st_size),
                                        static_cast<std::uint64_t>(st.st_mtim.tv_sec)}};
    EXPECT_EQ(store::viewed_among(db, now)->size(), c.listed ? 1u : 0u);
    // Viewing it again brings it back.
    ASSERT_TRUE(store::mark_viewed(db, photo.string()));
    EXPECT_EQ(*store::viewed_among(db, now), std::vector<std::string>{photo.native()});
  }
}

TEST(Store, ViewedEdgeCases) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  // A file gone: the system's text, and the catalogue is not even opened.
  auto r = store::mark_viewed(db, (t / "gone.jpg").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(db));
  // A NUL byte inside the text names no file, not the file before it.
  testing_support::write(t / "real.jpg", "x");
  r = store::mark_viewed(db, (t / "real.jpg").native() + std::string("\0.xmp", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(db));
  // Empty list: empty answer, the catalogue is created.
  EXPECT_TRUE(store::viewed_among(db, std::vector<store::Seen>{})->empty());
  EXPECT_TRUE(fs::exists(db));
  // Before 1970: stored as 0.
  auto old = t / "old.jpg";
  testing_support::write(old, "12345");
  set_mtime(old, -86400);
  ASSERT_TRUE(store::mark_viewed(db, old.string()));
  EXPECT_EQ(rows(db, "SELECT bytes,modified FROM viewed"), std::vector<std::string>{"5|0"});
  // Stored values that are negative or not integers never count; duplicates
  // come back twice; the lookup goes on after them.
  exec(db, "INSERT INTO viewed VALUES('/p/neg',-5,1),('/p/real',5,1.5),('/p/text','five',1)");
  const std::vector<store::Seen> asked{{old.native(), 5, 0}, {"/p/neg", static_cast<std::uint64_t>(-5), 1},
                                       {"/p/real", 5, 1}, {"/p/text", 5, 1}, {"/p/none", 0, 0}, {old.native(), 5, 0}};
  EXPECT_EQ(*store::viewed_among(db, asked), (std::vector<std::string>{old.native(), old.native()}));
}

// ---- favourites ----

TEST(Store, Favorites) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  EXPECT_TRUE(store::favorites(db)->empty());
  for (const char* p : {"/p/b", "/p/B", "/p/a", "/p/a/", "/p/b"}) ASSERT_TRUE(store::favorite(db, p, true));
  ASSERT_TRUE(store::favorite(db, "/p/missing", false));
  EXPECT_EQ(*store::favorites(db), (std::vector<std::string>{"/p/B", "/p/a", "/p/a/", "/p/b"}));
  ASSERT_TRUE(store::favorite(db, "/p/a/", false));
  EXPECT_EQ(*store::favorites(db), (std::vector<std::string>{"/p/B", "/p/a", "/p/b"}));
}

// ---- renames ----

TEST(Store, RenamePaths) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // stored in all four tables
    std::string from, to;
    std::vector<std::string> after;   // sorted
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"folder and everything below, not its namesake",
       {"/a", "/a/x.NEF", "/a/s/y.NEF", "/ab/z.NEF", "/b.NEF"}, "/a", "/b",
       {"/ab/z.NEF", "/b", "/b.NEF", "/b/s/y.NEF", "/b/x.NEF"}},
      {"nested folder only", {"/a/s/y.NEF", "/a/x.NEF"}, "/a/s", "/a/t", {"/a/t/y.NEF", "/a/x.NEF"}},
      {"the arriving row replaces the one left there", {"/a/x.NEF", "/a/y.NEF", "/b/x.NEF"}, "/a", "/b",
       {"/b/x.NEF", "/b/y.NEF"}},
      {"trailing separator matches only that text", {"/a", "/a/", "/a/x.NEF"}, "/a/", "/b",
       {"/a", "/a/x.NEF", "/b"}},
      {"multibyte names", {"/Fotos/Ålesund/1.NEF", "/Fotos/Ålesundx.NEF"}, "/Fotos/Ålesund", "/Fotos/Bø",
       {"/Fotos/Bø/1.NEF", "/Fotos/Ålesundx.NEF"}},
      {"same path changes nothing", {"/a/x.NEF"}, "/a", "/a", {"/a/x.NEF"}},
      {"empty old path refused", {"/a/x.NEF", "/b"}, "", "/c", {"/a/x.NEF", "/b"}, "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    for (const auto& p : c.before) {
      ASSERT_TRUE(store::save(db, std::vector<Mark>{{p, 1, "red", 0}}));
      ASSERT_TRUE(store::save_crop(db, p, store::Crop{}));
      ASSERT_TRUE(store::favorite(db, p, true));
      insert_viewed(db, p, 1, 1);
    }
    // A row already at the destination, left by a file that is gone.
    exec(db, "UPDATE marks SET rating=5 WHERE path='/b/x.NEF'");
    auto r = store::rename_paths(db, c.from, c.to);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    for (const char* table : {"marks", "image_edits", "viewed", "favorites"})
      EXPECT_EQ(rows(db, std::string("SELECT path FROM ") + table + " ORDER BY path"), c.after) << table;
    if (c.name == std::string("the arriving row replaces the one left there")) {
      EXPECT_EQ(rows(db, "SELECT path,rating FROM marks ORDER BY path"),
                (std::vector<std::string>{"/b/x.NEF|1", "/b/y.NEF|1"}));
    }
  }
}

TEST(Store, ARenameFailingPartWayChangesNoTable) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/a/x.NEF", 1, "red", 0}}));
  ASSERT_TRUE(store::save_crop(db, "/a/x.NEF", store::Crop{}));
  ASSERT_TRUE(store::favorite(db, "/a", true));
  exec(db, "INSERT INTO viewed VALUES('/a/x.NEF',1,1)");
  exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON viewed BEGIN SELECT RAISE(ABORT,'disk is full'); END");
  auto r = store::rename_paths(db, "/a", "/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk is full");
  EXPECT_EQ(rows(db, "SELECT path FROM marks"), std::vector<std::string>{"/a/x.NEF"});
  EXPECT_EQ(rows(db, "SELECT path FROM image_edits"), std::vector<std::string>{"/a/x.NEF"});
  EXPECT_EQ(rows(db, "SELECT path FROM viewed"), std::vector<std::string>{"/a/x.NEF"});
  EXPECT_EQ(rows(db, "SELECT path FROM favorites"), std::vector<std::string>{"/a"});
}

// ---- carrying classifications over after a transfer ----

// A shoot on a "disk", reached by the page through a folder symlink, moved
// with its twin and sidecars to an output folder.
struct Shoot {
  TempDir t;
  fs::path db = t / "catalog.sqlite";
  fs::path disk = t / "Volumes/Disk/Shoot";
  fs::path link = t / "Users/u/Shoot";
  fs::path out = t / "Users/u/Out";
  Shoot() {
    for (const char* f : {"A.NEF", "A.JPG", "A.NEF.xmp", "A.xmp", "sub/B.NEF"}) testing_support::write(disk / f, f);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(disk, link);
    fs::create_directories(out);
  }
  std::string s(const fs::path& p) const { return p.native(); }
  void mark(const fs::path& p, int rating) {
    ASSERT_TRUE(store::save(db, std::vector<Mark>{{s(p), static_cast<std::uint8_t>(rating), "red", 0}}));
  }
  std::optional<int> rating(const fs::path& p) {
    auto m = store::load(db, std::vector<std::string>{s(p)});
    if (m->empty()) return std::nullopt;
    return (*m)[0].rating;
  }
};

TEST(Store, CarryOverFindsTheKeysThePageUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> selected;  // relative to the temp folder, as the page sent them
    std::string item;                   // relative to Volumes/Disk/Shoot
    std::vector<std::pair<std::string, int>> marks;  // key (relative to temp) -> rating
    std::optional<int> expected;        // rating at the destination key
  };
  const std::vector<Case> cases = {
      {"page text before resolved path", {"Users/u/Shoot/A.NEF"}, "A.NEF",
       {{"Volumes/Disk/Shoot/A.NEF", 2}, {"Users/u/Shoot/A.NEF", 1}}, 1},
      {"resolved path when the page text has none", {"Users/u/Shoot/A.NEF"}, "A.NEF", {{"Volumes/Disk/Shoot/A.NEF", 2}}, 2},
      {"JPEG twin through the stem", {"Users/u/Shoot/A.NEF"}, "A.JPG",
       {{"Volumes/Disk/Shoot/A.JPG", 3}, {"Users/u/Shoot/A.JPG", 4}}, 4},
      {"sidecar A.xmp through the stem", {"Users/u/Shoot/A.NEF"}, "A.xmp", {{"Users/u/Shoot/A.xmp", 5}}, 5},
      {"sidecar A.NEF.xmp through the lower-case name", {"Users/u/Shoot/A.NEF"}, "A.NEF.xmp",
       {{"Users/u/Shoot/A.NEF.xmp", 1}}, 1},
      {"selected folder", {"Users/u/Shoot"}, "sub/B.NEF",
       {{"Volumes/Disk/Shoot/sub/B.NEF", 2}, {"Users/u/Shoot/sub/B.NEF", 3}}, 3},
      {"selected folder with a trailing separator", {"Users/u/Shoot/"}, "sub/B.NEF", {{"Users/u/Shoot/sub/B.NEF", 3}}, 3},
      {"nothing stored", {"Users/u/Shoot/A.NEF"}, "A.NEF", {}, std::nullopt},
      {"unselected photo keeps its own key only", {"Users/u/Shoot/A.NEF"}, "sub/B.NEF",
       {{"Users/u/Shoot/sub/B.NEF", 3}, {"Volumes/Disk/Shoot/sub/B.NEF", 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s;
    for (const auto& [key, rating] : c.marks) s.mark(s.t / key, rating);
    std::vector<std::string> selected;
    for (const auto& p : c.selected) selected.push_back(s.s(s.t / p));
    auto sources = store::transfer_aliases(selected);
    auto destinations = store::transfer_aliases(std::vector<std::string>{s.s(s.out)});
    ASSERT_EQ(sources.size(), 1u);
    const fs::path written = s.out / fs::path(c.item).filename();
    const std::vector<store::Carried> items{{s.disk / c.item, written}};
    ASSERT_TRUE(store::transfer_classifications_with_aliases(s.db, items, sources, destinations));
    EXPECT_EQ(s.rating(written), c.expected);
  }
}

TEST(Store, CarryOverOfAFileFoundAlreadyThereKeepsItsOwnRowsWhenTheSourceHasNone) {
  Shoot s;
  s.mark(s.out / "A.NEF", 5);  // given to the copy made before
  s.mark(s.out / "A.JPG", 2);
  s.mark(s.disk / "A.JPG", 4);
  auto sources = store::transfer_aliases(std::vector<std::string>{s.s(s.disk)});
  auto destinations = store::transfer_aliases(std::vector<std::string>{s.s(s.out)});
  const std::vector<store::Carried> items{{s.disk / "A.NEF", s.out / "A.NEF", true},
                                          {s.disk / "A.JPG", s.out / "A.JPG", true}};
  ASSERT_TRUE(store::carry_classifications(s.db, items, sources, destinations));
  EXPECT_EQ(s.rating(s.out / "A.NEF"), 5);
  EXPECT_EQ(s.rating(s.out / "A.JPG"), 4);
}

TEST(Store, CarryOverTheWorkedExample) {
  Shoot s;
  s.mark(s.link / "A.NEF", 1);
  ASSERT_TRUE(store::save_crop(s.db, s.s(s.link / "A.NEF"), store::Crop{0.1, 0.1, 0.5, 0.5}));
  insert_viewed(s.db, s.s(s.link / "A.JPG"), 7, 8);
  s.mark(s.disk / "A.NEF.xmp", 4);
  // Rows left under the destination names by files that are gone (a card's
  // earlier photos of the same names): the arriving photos' own rows win,
  // and a photo that arrives without a mark shows none.
  s.mark(s.out / "A.NEF", 5);
  s.mark(s.out / "A.JPG", 3);
  ASSERT_TRUE(store::save_crop(s.db, s.s(s.out / "A.JPG"), store::Crop{0.2, 0.2, 0.5, 0.5}));

  auto sources = store::transfer_aliases(std::vector<std::string>{s.s(s.link / "A.NEF")});
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].resolved, s.disk / "A.NEF");
  EXPECT_EQ(sources[0].given, s.link / "A.NEF");
  // The destination as the page named it, with a trailing separator.
  auto destinations = store::transfer_aliases(std::vector<std::string>{s.s(s.out) + "/"});
  // Items as the transfer reports them (any record with source and destination).
  struct Item {
    std::string source, destination, sha256;
    bool moved;
  };
  std::vector<Item> items;
  for (const char* f : {"A.NEF", "A.JPG", "A.NEF.xmp"}) items.push_back({s.s(s.disk / f), s.s(s.out / f), "", true});
  ASSERT_TRUE(store::transfer_classifications_with_aliases(s.db, items, sources, destinations));

  EXPECT_EQ(s.rating(s.out / "A.NEF"), 1);
  EXPECT_EQ(**store::load_crop(s.db, s.s(s.out / "A.NEF")), (store::Crop{0.1, 0.1, 0.5, 0.5}));
  EXPECT_EQ(s.rating(s.out / "A.JPG"), std::nullopt);
  EXPECT_EQ(*store::load_crop(s.db, s.s(s.out / "A.JPG")), std::nullopt);
  EXPECT_EQ(rows(s.db, "SELECT path,bytes,modified FROM viewed ORDER BY path"),
            (std::vector<std::string>{s.s(s.out / "A.JPG") + "|7|8", s.s(s.link / "A.JPG") + "|7|8"}));
  EXPECT_EQ(s.rating(s.out / "A.NEF.xmp"), 4);
  // Rows under the old keys stay until the move has removed the sources;
  // then every key the page knew them by goes, the new ones stay.
  EXPECT_EQ(s.rating(s.link / "A.NEF"), 1);
  std::vector<store::Carried> moved;
  for (const auto& i : items) moved.push_back({i.source, i.destination});
  ASSERT_TRUE(store::forget_sources(s.db, moved, sources, destinations));
  EXPECT_EQ(rows(s.db, "SELECT path FROM marks ORDER BY path"),
            (std::vector<std::string>{s.s(s.out / "A.NEF"), s.s(s.out / "A.NEF.xmp")}));
  EXPECT_EQ(rows(s.db, "SELECT path FROM viewed ORDER BY path"), std::vector<std::string>{s.s(s.out / "A.JPG")});
  EXPECT_EQ(rows(s.db, "SELECT path FROM image_edits ORDER BY path"), std::vector<std::string>{s.s(s.out / "A.NEF")});

  // Taken after the sources are gone: each item is carried from its own path only.
  Shoot gone;
  gone.mark(gone.link / "A.NEF", 1);
  gone.mark(gone.disk / "A.NEF", 2);
  fs::remove_all(gone.disk);
  EXPECT_TRUE(store::transfer_aliases(std::vector<std::string>{gone.s(gone.link / "A.NEF")}).empty());
  // A text with a NUL byte resolves to nothing (not to the path before it).
  EXPECT_TRUE(store::transfer_aliases(std::vector<std::string>{s.s(s.link / "A.NEF") + std::string("\0.xmp", 5)}).empty());
  const std::vector<store::Carried> one{{gone.disk / "A.NEF", gone.out / "A.NEF"}};
  ASSERT_TRUE(store::carry_classifications(gone.db, one, {}, {}));
  EXPECT_EQ(gone.rating(gone.out / "A.NEF"), 2);
}

TEST(Store, CarryOverIsAllOrNothing) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  EXPECT_TRUE(store::carry_classifications(db, {}, {}, {})) << "empty run";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/s/a", 1, "red", 0}, {"/s/b", 2, "red", 0}}));
  ASSERT_TRUE(store::save_crop(db, "/s/b", store::Crop{}));
  exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON image_edits BEGIN SELECT RAISE(ABORT,'refused'); END");
  const std::vector<store::Carried> items{{"/s/a", "/d/a"}, {"/s/b", "/d/b"}};
  auto r = store::carry_classifications(db, items, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(rows(db, "SELECT path FROM marks ORDER BY path"), (std::vector<std::string>{"/s/a", "/s/b"}));
}

// ---- backups ----

TEST(Store, BackupsOnRequest) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  // No catalogue yet: the folder appears, the path comes back, nothing is written.
  auto none = store::backup_catalog(db, false);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(fs::is_directory(t / "backups"));
  EXPECT_TRUE(fs::is_empty(t / "backups"));

  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 3, "red", 1}}));
  ASSERT_TRUE(store::save_crop(db, "/p/a", store::Crop{}));
  ASSERT_TRUE(store::favorite(db, "/p", true));
  exec(db, "INSERT INTO viewed VALUES('/p/a',1,2); CREATE TABLE metadata_sync(path TEXT PRIMARY KEY); "
           "INSERT INTO metadata_sync VALUES('/p/a')");
  auto first = store::backup_catalog(db, false);
  auto second = store::backup_catalog(db, false);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& b : {*first, *second}) {
    const auto name = fs::path(b).filename().string();
    EXPECT_EQ(fs::path(b).parent_path(), t / "backups");
    EXPECT_TRUE(name.starts_with("catalog-") && name.ends_with(".sqlite") &&
                base::is_uuid(name.substr(8, 36)) && name.size() == 8 + 36 + 7) << name;
    EXPECT_EQ(tables(b), (std::vector<std::string>{"favorites", "image_edits", "marks", "metadata_sync", "viewed"}));
    EXPECT_EQ(rows(b, "SELECT * FROM marks"), std::vector<std::string>{"/p/a|3|red|1"});
    EXPECT_EQ(rows(b, "SELECT * FROM viewed"), std::vector<std::string>{"/p/a|1|2"});
    EXPECT_EQ(rows(b, "SELECT * FROM favorites"), std::vector<std::string>{"/p"});
    EXPECT_EQ(rows(b, "SELECT * FROM metadata_sync"), std::vector<std::string>{"/p/a"});
    EXPECT_EQ(rows(b, "SELECT count(*) FROM image_edits"), std::vector<std::string>{"1"});
  }
  // Only the two backups: no leftovers of the copying.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "backups"), fs::directory_iterator()), 2);
}

TEST(Store, BackupRefusals) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> catalog;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty path", [](const TempDir&) { return fs::path(); }, "INVALID_PATH"},
      {"root", [](const TempDir&) { return fs::path("/"); }, "INVALID_PATH"},
      {"backups is a file",
       [](const TempDir& t) {
         testing_support::write(t / "backups", "x");
         (void)store::connect(t / "catalog.sqlite");
         return t / "catalog.sqlite";
       },
       "File exists (os error 17)"},
      {"not a database",
       [](const TempDir& t) {
         testing_support::write(t / "catalog.sqlite", "plain text");
         return t / "catalog.sqlite";
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = c.catalog(t);
    for (bool pre_upgrade : {true, false}) {
      auto r = store::backup_catalog(db, pre_upgrade);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // A failed copy leaves nothing that could pass for a backup.
    if (fs::is_directory(t / "backups")) {
      EXPECT_TRUE(fs::is_empty(t / "backups"));
    }
  }
}

// ---- start-up and commands ----

TEST(Store, StartUpWritesThePreUpgradeBackupOnce) {
  testing_support::Harness h;
  const auto pre = h.data() / "backups" / store::kPreUpgradeBackup;
  // First start: the catalogue and its tables exist, the backup folder is empty.
  EXPECT_EQ(tables(h.state().catalog).size(), 4u);
  EXPECT_TRUE(fs::is_empty(h.data() / "backups"));
  ASSERT_TRUE(store::save(h.state().catalog, std::vector<Mark>{{"/p/a", 2, "red", 0}}));

  ASSERT_TRUE(app::setup(h.host()));  // next start
  ASSERT_TRUE(fs::exists(pre));
  EXPECT_EQ(rows(pre, "SELECT * FROM marks"), std::vector<std::string>{"/p/a|2|red|0"});
  const auto bytes = *base::read_file(pre);

  ASSERT_TRUE(store::save(h.state().catalog, std::vector<Mark>{{"/p/b", 4, "red", 0}}));
  ASSERT_TRUE(app::setup(h.host()));  // every later start leaves it alone
  EXPECT_EQ(*base::read_file(pre), bytes);
}

TEST(StoreCommands, MarksThroughTheDispatcher) {
  testing_support::Harness h;
  const Json good = {{"path", "/p/a"}, {"rating", 3}, {"label", "red"}, {"pick", 1}};
  struct Case {
    const char* name;
    Json marks;
    bool ok;
    std::string reply;  // exact reply JSON text, or a prefix of the rejection
  };
  const std::vector<Case> cases = {
      {"empty list", Json::array(), true, "null"},
      {"rating 256 refused by the host", Json::array({good, {{"path", "/p/b"}, {"rating", 256}, {"label", "red"}, {"pick", 0}}}),
       false, "invalid args `marks` for command `save_marks`: "},
      {"rating 6 refused by the store", Json::array({good, {{"path", "/p/b"}, {"rating", 6}, {"label", "red"}, {"pick", 0}}}),
       false, "INVALID_MARK"},
      {"not a list", Json("x"), false, "invalid args `marks` for command `save_marks`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call("save_marks", {{"marks", c.marks}});
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.json, c.reply);
    } else {
      EXPECT_TRUE(Harness::value(r).get<std::string>().starts_with(c.reply)) << r.json;
    }
    EXPECT_EQ(h.call("load_marks", {{"paths", {"/p/a", "/p/b"}}}).json, "[]") << "nothing stored";
  }
  ASSERT_TRUE(h.call("save_marks", {{"marks", Json::array({good, Json::array({"/p/b", 0, "none", -1})})}}).ok);
  EXPECT_EQ(h.call("load_marks", {{"paths", {"/p/b", "/p/x", "/p/a"}}}).json,
            R"([{"path":"/p/b","rating":0,"label":"none","pick":-1},{"path":"/p/a","rating":3,"label":"red","pick":1}])");
}

TEST(StoreCommands, CropsViewedAndBackupsThroughTheDispatcher) {
  testing_support::Harness h;
  auto photo = h.home() / "A.JPG";
  testing_support::write(photo, "jpeg");
  const std::string p = photo.native();

  EXPECT_EQ(h.call("viewed_mark", {{"path", p}, {"size", 400}}).json, "null");
  struct stat st {};
  ::stat(photo.c_str(), &st);
  Json entry = {{"path", p}, {"name", "A.JPG"}, {"directory", false}, {"bytes", 4},
                {"modified", st.st_mtim.tv_sec}, {"companions", Json::array()}};
  Json changed = entry;
  changed["bytes"] = 5;
  EXPECT_EQ(Harness::value(h.call("viewed_list", {{"photos", {entry, changed, entry}}})), Json({p, p}));
  Json incomplete = entry;
  incomplete.erase("companions");
  auto refused = h.call("viewed_list", {{"photos", {entry, incomplete}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Harness::value(refused), "invalid args `photos` for command `viewed_list`: missing field `companions`");

  EXPECT_EQ(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}).json, "null");
  EXPECT_EQ(h.call("load_crop", {{"path", p}}).json, R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0})");
  EXPECT_EQ(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}}}}).json,
            "\"INVALID_CROP\"");
  EXPECT_FALSE(h.call("save_crop", {{"path", p}, {"crop", "wide"}}).ok);
  for (const Json& args : {Json{{"path", p}, {"crop", nullptr}}, Json{{"path", p}}}) {
    ASSERT_TRUE(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}).ok);
    EXPECT_EQ(h.call("save_crop", args).json, "null");
    EXPECT_EQ(h.call("load_crop", {{"path", p}}).json, "null");
  }

  auto first = h.call("catalog_backup", {{"whatever", 1}});
  auto second = h.call("catalog_backup");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.json, second.json);
  for (const auto& r : {first, second}) EXPECT_EQ(tables(Harness::value(r).get<std::string>()).size(), 4u);
}

TEST(StoreCommands, ARestartKeepsEverything) {
  testing_support::Harness h;
  ASSERT_TRUE(h.call("save_marks", {{"marks", {{{"path", "/p/a"}, {"rating", 5}, {"label", "gray"}, {"pick", 0}}}}}).ok);
  ASSERT_TRUE(h.call("save_crop", {{"path", "/p/a"}, {"crop", {{"x", 0.25}, {"y", 0}, {"width", 0.5}, {"height", 1}}}}).ok);
  auto state = app::setup(h.host());
  ASSERT_TRUE(state);
  commands::Dispatcher again(h.host(), *state);
  std::optional<commands::Reply> marks, crop;
  again.dispatch("load_marks", {{"paths", {"/p/a"}}}, [&](commands::Reply r) { marks = r; });
  again.dispatch("load_crop", {{"path", "/p/a"}}, [&](commands::Reply r) { crop = r; });
  while (!marks || !crop) h.host().run_once(std::chrono::milliseconds(20));
  EXPECT_EQ(marks->json, R"([{"path":"/p/a","rating":5,"label":"gray","pick":0}])");
  EXPECT_EQ(crop->json, R"({"x":0.25,"y":0.0,"width":0.5,"height":1.0})");
}

}  // namespace
