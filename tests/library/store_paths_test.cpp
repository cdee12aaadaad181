#include "library/store.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/catalog_rows.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using store::Mark;
using testing_support::exec;
using testing_support::insert_viewed;
using testing_support::rows;
using testing_support::TempDir;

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

TEST(Store, CarryOverOfAFileFoundAlreadyThereKeepsItsOwnRowsTheSourceOnlyFillsIn) {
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
  EXPECT_EQ(s.rating(s.out / "A.JPG"), 2);  // culled again there: kept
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

// A move's source leaves with its newest rows, under the write lock: they
// follow it and are forgotten at its old path only when it is removed; a
// source that cannot be removed (a locked card) keeps them. Only what
// changed at the source since the carry follows: a mark the copy got
// meanwhile stays.
TEST(Store, AMovedSourceLeavesWithItsRowsOrKeepsThem) {
  struct Case {
    const char* name;
    bool removable;
    std::vector<Mark> meanwhile;  // saved between the carry and the removal
    bool clear_source;            // the source's mark taken off meanwhile
    std::vector<std::string> want;
    std::vector<std::string> want_at_end;  // after the end-of-run forgetting
  };
  const std::vector<Case> cases{
      {"source re-rated, removed", true, {{"/s/a", 5, "green", 1}}, false, {"/d/a 5 green"}, {"/d/a 5 green"}},
      {"source re-rated, cannot be removed", false, {{"/s/a", 5, "green", 1}}, false,
       {"/s/a 5 green", "/d/a 2 red"}, {"/s/a 5 green", "/d/a 2 red"}},
      {"copy re-rated", true, {{"/d/a", 4, "blue", 0}}, false, {"/d/a 4 blue"}, {"/d/a 4 blue"}},
      {"copy re-rated, source re-rated after", true, {{"/d/a", 4, "blue", 0}, {"/s/a", 1, "purple", 0}}, false,
       {"/d/a 1 purple"}, {"/d/a 1 purple"}},
      {"nothing meanwhile", true, {}, false, {"/d/a 2 red"}, {"/d/a 2 red"}},
      {"source cleared", true, {}, true, {}, {}},
      {"source cleared, copy re-rated", true, {{"/d/a", 4, "blue", 0}}, true, {"/d/a 4 blue"}, {"/d/a 4 blue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/s/a", 2, "red", 0}}));
    const std::vector<store::Carried> items{{"/s/a", "/d/a"}};
    store::CarrySnapshot snapshot;
    ASSERT_TRUE(store::carry_classifications(db, items, {}, {}, &snapshot));
    store::MoveCarrier carrier(db, {}, {});
    ASSERT_TRUE(carrier.open(items, &snapshot));
    for (const auto& m : c.meanwhile) ASSERT_TRUE(store::save(db, std::vector<Mark>{m}));
    if (c.clear_source) exec(db, "DELETE FROM marks WHERE path='/s/a'");
    auto r = carrier.leave(items[0], [&]() -> store::Status {
      if (!c.removable) return std::unexpected(std::string("Read-only file system"));
      return {};
    });
    EXPECT_EQ(static_cast<bool>(r), c.removable);
    const auto marks_now = [&] {
      const auto marks = store::load(db, std::vector<std::string>{"/s/a", "/d/a"});
      std::vector<std::string> got;
      if (marks) {
        for (const auto& m : *marks) got.push_back(m.path + " " + std::to_string(m.rating) + " " + m.label);
      }
      return got;
    };
    EXPECT_EQ(marks_now(), c.want);
    // The run's last forgetting of the moved sources takes nothing back.
    if (c.removable) {
      ASSERT_TRUE(store::forget_sources(db, items, {}, {}, &snapshot));
    }
    EXPECT_EQ(marks_now(), c.want_at_end);
  }
}

}  // namespace
