/*
 * Checks the copying of a catalogue into the backups folder beside it. Each test builds a
 * catalogue in a temporary folder, calls backup_catalog and then reads the returned path as a
 * database of its own. The tests cover a catalogue locked by another connection, one with nothing
 * to copy, ordinary repeated backups and outright refusals. Where the outcome should not depend on
 * the second argument, both values are tried. The folder is also listed afterwards, since a stray
 * or partial file there could be taken for a backup.
 */
#include "library/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/hash.hpp"
#include "support/catalog_rows.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using store::Mark;
using testing_support::exec;
using testing_support::rows;
using testing_support::tables;
using testing_support::TempDir;

TEST(Store, ABackupWaitsForAHolderOfTheWholeCatalogue) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 3, "red", 1}}));
  // A connection that keeps the catalogue to itself for a moment, as a
  // writer of marks does while it checkpoints.
  auto holder = store::connect(db);
  ASSERT_TRUE(holder);
  // In exclusive locking mode SQLite keeps its lock after the statement has committed, so the
  // connection goes on blocking others until it is closed. The row it adds must turn up in the
  // backup.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; INSERT INTO marks VALUES('/p/b',1,'red',0)"));
  std::thread releaser([&] {
    // Long enough for the backup to meet the lock. The assignment below then closes the
    // connection, and the main thread leaves holder alone from here until the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *holder = store::Connection();
  });
  auto backup = store::backup_catalog(db, false);
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  releaser.join();
  ASSERT_TRUE(backup) << backup.error();
  // A plain database file (no write-ahead log: header bytes 18 and 19 are
  // 1), with nothing left beside it.
  EXPECT_EQ(testing_support::slurp(*backup).substr(18, 2), std::string("\x01\x01", 2));
  // An exact list, so a log or journal file left next to the backup would fail it.
  EXPECT_EQ(testing_support::names(t / "backups"), std::vector<std::string>{fs::path(*backup).filename().string()});
  EXPECT_EQ(rows(*backup, "SELECT path FROM marks ORDER BY path"), (std::vector<std::string>{"/p/a", "/p/b"}));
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
    // Success here means only that there was nothing to save: the call reports no error and the
    // folder stays empty.
    for (bool pre_upgrade : {true, false}) ASSERT_TRUE(store::backup_catalog(db, pre_upgrade));
    EXPECT_TRUE(fs::is_empty(t / "backups"));
  }
}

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
  // metadata_sync is not among the tables that connect creates. It stands for a table this code
  // knows nothing about, which the backup must carry along with the rest.
  exec(db, "INSERT INTO viewed VALUES('/p/a',1,2); CREATE TABLE metadata_sync(path TEXT PRIMARY KEY); "
           "INSERT INTO metadata_sync VALUES('/p/a')");
  auto first = store::backup_catalog(db, false);
  auto second = store::backup_catalog(db, false);
  ASSERT_TRUE(first && second);
  // Two backups in immediate succession must not overwrite each other. The UUID in the name keeps
  // them apart.
  EXPECT_NE(*first, *second);
  for (const auto& b : {*first, *second}) {
    const auto name = fs::path(b).filename().string();
    EXPECT_EQ(fs::path(b).parent_path(), t / "backups");
    // The name is catalog- (8 characters), a UUID (36) and .sqlite (7), 51 in all. The length
    // check rules out anything extra between the parts.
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
    // A function rather than a path, because the files of a case can only be made once its
    // temporary folder exists.
    std::function<fs::path(const TempDir&)> catalog;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty path", [](const TempDir&) { return fs::path(); }, "INVALID_PATH"},
      {"root", [](const TempDir&) { return fs::path("/"); }, "INVALID_PATH"},
      {"backups is a file",
       [](const TempDir& t) {
         // A plain file takes the name the folder needs. The catalogue itself is then created
         // properly, so the folder is the only thing that can fail.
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
    // The second round runs on what the first left behind and must fail with the same text.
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

}  // namespace
