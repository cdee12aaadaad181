/*
 * Runs raw SQL on a catalogue file, opening a fresh store connection for each call and reporting
 * failures through gtest. Reading goes through rows(), which tables() reuses with a fixed query,
 * while exec() and insert_viewed() write.
 */
#include "support/catalog_rows.hpp"

#include <gtest/gtest.h>

#include "library/store.hpp"

namespace testing_support {

namespace fs = std::filesystem;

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
      // The type is asked first so that a NULL gets its own mark; as text alone it could pass for
      // an empty string.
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

void insert_viewed(const fs::path& db, const std::string& path, std::int64_t bytes, std::int64_t modified) {
  auto c = store::connect(db);
  auto st = c->prepare("INSERT INTO viewed VALUES(?1,?2,?3)");
  ASSERT_TRUE(st->bind_text(1, path) && st->bind_int(2, bytes) && st->bind_int(3, modified));
  ASSERT_TRUE(st->run());
}

std::vector<std::string> tables(const fs::path& db) {
  return rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

}  // namespace testing_support
