#include "library/store.hpp"
#include "library/store_health.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include <fstream>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/publish.hpp"
#include "support/catalog_rows.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using store::Mark;
using testing_support::rows;
using testing_support::tables;
using testing_support::TempDir;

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
  EXPECT_TRUE(!fs::exists(t / "data/backups") || fs::is_empty(t / "data/backups"));
}

TEST(Store, AFailedStartIsExplainedAndADamagedCatalogueRestored) {
  struct Case {
    const char* name;
    const char* catalogue;  // content of data/catalog.sqlite; nullptr: a good one with a mark
    bool backup;            // a backup with the mark was made before
    app::FolderFacts facts;
    const char* error = nullptr;  // the hook's text, when not from a start
    app::SetupProblem problem = app::SetupProblem::Damaged;
    const char* says = nullptr;  // a piece of the English text
  };
  const std::vector<Case> cases = {
      {"cut to 0 bytes, with a backup", "", true, {}},
      {"cut to 0 bytes, no backup", "", false, {}},
      {"not a database, with a backup", "notes", true, {}, nullptr, app::SetupProblem::Damaged,
       "the marks you give are not kept"},
      {"read-only data folder", nullptr, false, {.read_only = true}, "attempt to write a readonly database",
       app::SetupProblem::ReadOnly, "marks and settings you change are not kept"},
      {"full disk", nullptr, false, {.free_bytes = 0}, "disk I/O error", app::SetupProblem::Full,
       "marks and settings you change are not kept"},
      {"full disk, told by the database", nullptr, false, {}, "database or disk is full", app::SetupProblem::Full},
      {"writable catalogue, its -wal/-shm not", nullptr, false, {},
       "/x/catalog.sqlite: attempt to write a readonly database", app::SetupProblem::CatalogReadOnly,
       "the files beside it"},
      {"read-only catalogue files, settings still kept", nullptr, false, {},
       "/x/catalog.sqlite: attempt to write a readonly database", app::SetupProblem::CatalogReadOnly,
       "the marks you give are not kept"},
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
      // A data folder in use (an empty catalogue alone is a first start).
      testing_support::write(data / "diagnostics.log", "used");
      auto st = start_in(t);
      ASSERT_FALSE(st) << "a damaged catalogue must not pass for a new one";
      error = st.error();
    }
    const auto f = app::explain_setup_failure(data, error, c.facts);
    EXPECT_EQ(f.problem, c.problem) << error;
    EXPECT_EQ(f.catalog, db);
    for (const char* lang : {"en-US", "ro_RO.UTF-8"}) {
      const auto text = app::setup_failure_text(f, lang);
      EXPECT_FALSE(text.title.empty() || text.body.empty() || text.quit.empty() || text.without.empty());
      EXPECT_NE(text.body.find(c.problem == app::SetupProblem::Damaged ? db.native() : data.native()),
                std::string::npos)
          << text.body;
      EXPECT_EQ(text.restore.empty(), c.problem != app::SetupProblem::Damaged);
    }
    EXPECT_NE(app::setup_failure_text(f, "ro").title, app::setup_failure_text(f, "en").title);
    if (c.says) {
      EXPECT_NE(app::setup_failure_text(f, "en").body.find(c.says), std::string::npos);
    }
    if (c.problem != app::SetupProblem::Damaged) continue;
    if (c.backup) {
      // How old the backup is and what it holds, and that the kept damaged
      // file may hold more.
      const auto en = app::setup_failure_text(f, "en").body;
      EXPECT_NE(en.find("holds 1 mark:"), std::string::npos) << en;
      EXPECT_NE(en.find("may hold more"), std::string::npos) << en;
      EXPECT_NE(app::setup_failure_text(f, "ro").body.find("are 1 marcaj:"), std::string::npos);
      EXPECT_GT(f.backup_written, 0);
    }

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

TEST(Store, StartUpRemovesWhatADeadCatalogueCreationLeft) {
  TempDir t;
  fs::create_directories(t / "data");
  // A creation killed: the hidden catalogue and its log and shared memory.
  for (const char* name : {".catalog-new-AbC123", ".catalog-new-AbC123-wal", ".catalog-new-AbC123-shm",
                           ".catalog-new-XyZ789-wal"})
    testing_support::write(t / "data" / name, "left");
  // A creation under way: its catalogue held, its log beside it.
  auto held = base::TempFile::create(t / "data", ".catalog-new-");
  ASSERT_TRUE(held);
  const std::string live = held->path().filename().string();
  testing_support::write(t / "data" / (live + "-wal"), "live");
  testing_support::write(t / "data" / (live + "-shm"), "live");
  store::remove_stale_backups(t / "data/catalog.sqlite");
  EXPECT_EQ(testing_support::names(t / "data"), (std::vector<std::string>{live, live + "-shm", live + "-wal"}));
}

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

TEST(Store, StartUpFindsDamagedPagesAndNeverUsedEmptyCatalogues) {
  {
    // Damaged data pages of the marks table: the schema still reads.
    TempDir t;
    const auto db = t / "data/catalog.sqlite";
    fs::create_directories(t / "data");
    std::vector<Mark> marks;
    for (int i = 0; i < 3000; ++i) marks.push_back(Mark{"/p/photo-" + std::to_string(i) + ".NEF", 3, "red", 1});
    ASSERT_TRUE(store::save(db, marks));
    ASSERT_TRUE(store::connect(db)->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(store::backup_catalog(db, false));  // a backup taken while it was whole
    const auto size = fs::file_size(db);
    {
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      for (int k = 1; k <= 3; ++k) {
        f.seekp(static_cast<std::streamoff>(size * k / 4));
        f.write(std::string(64, '\xA5').data(), 64);
      }
    }
    auto st = start_in(t);
    ASSERT_FALSE(st);
    // Named with the database's finding, on one line, before any copy of it
    // is taken; and it leads to the offer of the backup.
    EXPECT_TRUE(st.error().starts_with(db.string() + ": database disk image is malformed (")) << st.error();
    EXPECT_EQ(st.error().find('\n'), std::string::npos) << st.error();
    EXPECT_FALSE(fs::exists(t / "data/backups" / store::kPreUpgradeBackup));
    const auto failure = app::explain_setup_failure(t / "data", st.error(), {});
    EXPECT_EQ(failure.problem, app::SetupProblem::Damaged);
    EXPECT_TRUE(failure.backup.has_value());
  }
  {
    // A first start that died before the catalogue was made: nothing else
    // was ever written, so it starts as new.
    TempDir t;
    fs::create_directories(t / "data/backups");
    testing_support::write(t / "data/webview/localstorage/app_0.localstorage", "made by the window first");
    testing_support::write(t / "data/catalog.sqlite", "");
    auto st = start_in(t);
    ASSERT_TRUE(st) << st.error();
    EXPECT_GT(fs::file_size(t / "data/catalog.sqlite"), 0u);
  }
  {
    // The same empty file beside a transfer's record once held marks.
    TempDir t;
    testing_support::write(t / "data/transfers/x.request.json", "[]");
    testing_support::write(t / "data/catalog.sqlite", "");
    auto st = start_in(t);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("CATALOG_EMPTY"), std::string::npos) << st.error();
  }
  {
    // A name that only links to an empty file is not taken for one: neither
    // the link nor what it leads to is removed, nor a log beside it.
    TempDir t;
    fs::create_directories(t / "data");
    testing_support::write(t / "elsewhere.sqlite", "");
    testing_support::write(t / "data/catalog.sqlite-wal", "");
    fs::create_symlink(t / "elsewhere.sqlite", t / "data/catalog.sqlite");
    ASSERT_TRUE(store::check_catalog(t / "data/catalog.sqlite"));
    EXPECT_TRUE(fs::is_symlink(t / "data/catalog.sqlite"));
    EXPECT_TRUE(fs::exists(t / "elsewhere.sqlite"));
    EXPECT_TRUE(fs::exists(t / "data/catalog.sqlite-wal"));
  }
  {
    // Never used: the empty file goes first, then its side files.
    TempDir t;
    fs::create_directories(t / "data");
    for (const char* name : {"catalog.sqlite", "catalog.sqlite-wal", "catalog.sqlite-shm", "catalog.sqlite-journal"})
      testing_support::write(t / "data" / name, "");
    ASSERT_TRUE(store::check_catalog(t / "data/catalog.sqlite"));
    EXPECT_TRUE(testing_support::names(t / "data").empty());
  }
}

}  // namespace

TEST(Store, AFullVolumeIsToldAsFullAndDamageIsToldToTheListener) {
  // The database library says "disk I/O error" when the volume refuses to
  // grow its log: the system's reason decides.
  struct Row {
    int code;
    int system;
    const char* message;
    const char* told;
  };
  const Row rows[] = {
      {SQLITE_IOERR_WRITE, ENOSPC, "disk I/O error", "database or disk is full"},
      {SQLITE_IOERR_SHMSIZE, EDQUOT, "disk I/O error", "database or disk is full"},
      {SQLITE_IOERR_FSYNC, EIO, "disk I/O error", "disk I/O error"},
      {SQLITE_FULL, 0, "database or disk is full", "database or disk is full"},
      {SQLITE_READONLY, 0, "attempt to write a readonly database", "attempt to write a readonly database"},
  };
  for (const auto& r : rows) EXPECT_EQ(store::error_text(r.code, r.system, r.message), r.told) << r.message;

  // A catalogue with pages damaged in the middle of its marks: the schema
  // on page 1 still reads, the marks do not.
  TempDir t;
  const auto db = t / "catalog.sqlite";
  std::vector<Mark> marks;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    marks.push_back({"/shoot/IMG_" + std::to_string(10000 + i) + ".CR3", static_cast<std::uint8_t>(i % 6), "red", 1});
    paths.push_back(marks.back().path);
  }
  ASSERT_TRUE(store::save(db, marks));
  const auto pages = fs::file_size(db) / 4096;
  ASSERT_GT(pages, 8u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(64, '\xA5');
    for (auto page : {pages / 2, pages / 2 + 1, pages / 2 + 2}) {
      f.seekp(static_cast<std::streamoff>(page * 4096));
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  std::mutex m;
  std::vector<std::string> told;
  store::on_damage([&](const std::string& text) {
    std::lock_guard lock(m);
    told.push_back(text);
  });
  auto loaded = store::load(db, paths);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "database disk image is malformed");
  {
    std::lock_guard lock(m);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "database disk image is malformed");
    told.clear();
  }
  // Refusals that are no damage are not told.
  EXPECT_FALSE(store::save(t / "other.sqlite", std::vector<Mark>{{"/p/a", 9, "red", 0}}));
  EXPECT_TRUE(store::load(t / "other.sqlite", paths));
  store::on_damage(nullptr);
  EXPECT_TRUE(told.empty());
}

TEST(Store, AReadOnlyCatalogueReadsAndRefusesEveryWrite) {
  TempDir t;
  const auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 4, "red", 1}}));
  store::keep_read_only(db, {"readOnly", "attempt to write a readonly database"});
  EXPECT_EQ(store::unsaved(db)->problem, "readOnly");
  auto marks = store::load(db, std::vector<std::string>{"/p/a"});
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_EQ(marks->size(), 1u);
  auto saved = store::save(db, std::vector<Mark>{{"/p/a", 1, "none", 0}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "attempt to write a readonly database");
  EXPECT_FALSE(store::favorite(db, "/p", true));
  EXPECT_EQ(store::load(db, std::vector<std::string>{"/p/a"})->front().rating, 4);
  // A missing one is not created.
  const auto missing = t / "none/catalog.sqlite";
  fs::create_directories(missing.parent_path());
  store::keep_read_only(missing, {"full", "disk I/O error"});
  EXPECT_FALSE(store::load(missing, std::vector<std::string>{"/p/a"}));
  EXPECT_TRUE(fs::is_empty(missing.parent_path()));

  // One that another program is writing is not read past its lock: the
  // reader waits, then says it is locked (only a file whose shared memory
  // cannot be had is read as it lies).
  const auto busy = t / "busy/catalog.sqlite";
  fs::create_directories(busy.parent_path());
  ASSERT_TRUE(store::save(busy, std::vector<Mark>{{"/p/a", 4, "red", 1}}));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(busy.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM marks;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  store::keep_read_only(busy, {"damaged", "database disk image is malformed"});
  auto while_written = store::load(busy, std::vector<std::string>{"/p/a"});
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_FALSE(while_written);
  EXPECT_EQ(while_written.error(), "database is locked");

  // Closed while it is swapped for its backup: nothing opens it, a save
  // fails (and is told as not saved); reopened, it is the same catalogue.
  const auto swapped = t / "swapped/catalog.sqlite";
  fs::create_directories(swapped.parent_path());
  ASSERT_TRUE(store::save(swapped, std::vector<Mark>{{"/p/a", 4, "red", 1}}));
  store::close_catalog(swapped);
  for (const auto& r : {store::save(swapped, std::vector<Mark>{{"/p/a", 1, "none", 0}}),
                        store::favorite(swapped, t.path().string(), true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), store::kCatalogClosed);
  }
  EXPECT_FALSE(store::load(swapped, std::vector<std::string>{"/p/a"}));
  EXPECT_FALSE(store::backup_catalog(swapped, false));
  store::reopen_catalog(swapped);
  EXPECT_EQ(store::load(swapped, std::vector<std::string>{"/p/a"})->front().rating, 4);

  // Found at start: a catalogue file this process may not write (root may
  // write any file on a writable volume, so the check is only made by others).
  const auto locked = t / "locked/catalog.sqlite";
  fs::create_directories(locked.parent_path());
  ASSERT_TRUE(store::save(locked, std::vector<Mark>{{"/p/a", 4, "red", 1}}));
  EXPECT_TRUE(store::check_writable(locked));
  EXPECT_TRUE(store::check_writable(t / "absent/catalog.sqlite"));
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::owner_read);
    auto r = store::check_writable(locked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), locked.native() + ": attempt to write a readonly database");
  }
}
