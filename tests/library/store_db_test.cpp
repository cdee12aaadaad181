/*
 * Checks how the store opens its SQLite file: what it creates in a new one, and how it treats one
 * it cannot use. The tests go through the store's own functions, then look at the tables or the
 * raw bytes separately. In both failing cases SQLite's message must reach the caller unchanged and
 * the existing contents must survive.
 */
#include "library/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/fs.hpp"
#include "support/catalog_rows.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using store::Mark;
using testing_support::rows;
using testing_support::tables;
using testing_support::TempDir;

// ---- schema ----

TEST(Store, ConnectCreatesTheFourTablesInWriteAheadMode) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::connect(db));
  EXPECT_EQ(tables(db), (std::vector<std::string>{"favorites", "image_edits", "marks", "viewed"}));
  // Write-ahead mode is recorded in the database file, so it still shows after the connection that
  // set it has closed.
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
    // Uses SQLite directly so that a one-column marks table exists before the store first opens
    // the file. It is closed again before the store gets its turn.
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE marks(x TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  auto r = store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}});
  ASSERT_FALSE(r);
  // The store neither rebuilds nor widens the table; the mismatch only surfaces when a mark's four
  // values are inserted.
  EXPECT_EQ(r.error(), "table marks has 1 columns but 4 values were supplied");
  EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master WHERE name='marks'"), std::vector<std::string>{"CREATE TABLE marks(x TEXT)"});
}

TEST(Store, APlainTextFileAsCatalogueFailsEveryOperationWithTheDatabaseText) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  testing_support::write(db, "these are my notes, not a database\n");
  // mark_viewed is given just a path, so the photo has to exist; otherwise its absence could be
  // the cause of the failure instead of the catalogue.
  testing_support::write(t / "photo.jpg", "x");
  const std::string text = "file is not a database";
  const std::vector<std::string> one{"/p/a"};
  const std::vector<store::Carried> items{{"/s/a", "/d/a"}};
  const std::vector<store::Seen> seen{{"/p/a", 1, 1}};
  // SQLite does not read a file's header on opening, only on first use, so connect has to touch
  // the contents to report this.
  EXPECT_EQ(store::connect(db).error(), text);
  EXPECT_EQ(store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}}).error(), text);
  // Reads must fail as well, since an empty result would look like a catalogue without marks.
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
  // After all twelve calls the notes are unchanged, byte for byte.
  EXPECT_EQ(*base::read_file(db), "these are my notes, not a database\n");
}

}  // namespace
