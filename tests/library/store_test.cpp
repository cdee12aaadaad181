/*
 * Checks the catalogue store against real database files, each test in its own temporary folder or
 * harness. The first tests call the store's functions directly, and the command tests send JSON
 * through the dispatcher, so argument reading and reply text are covered too. Values usually go in
 * by one route and are checked by another: raw SQL reads the stored form, and also plants rows
 * that the store itself would refuse. Refusals are checked twice, once for the error text and once
 * for what the catalogue holds afterwards.
 */
#include "library/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "support/catalog_rows.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using store::Mark;
using testing_support::exec;
using testing_support::Harness;
using testing_support::insert_viewed;
using testing_support::rows;
using testing_support::tables;
using testing_support::TempDir;

// Sets access and modification time to a whole second, with no nanoseconds. The ASSERT inside
// returns only from this helper: a failure is recorded, but the calling test goes on.
void set_mtime(const fs::path& p, time_t seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// ---- marks ----

TEST(Store, MarkValidation) {
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    bool ok;
  };
  // The accepted rows span ratings 0 to 5, picks -1 to 1 and the eight lower-case labels. "capital
  // label last" puts its bad mark behind two good ones, so the whole list must be checked before
  // anything is written.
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
      // Holds for the empty list too: saving no marks still creates the catalogue with its tables.
      EXPECT_EQ(tables(db).size(), 4u);
      std::vector<std::string> paths;
      for (const auto& m : c.marks) paths.push_back(m.path);
      // Compares whole vectors, so the marks must also come back in the order in which their paths
      // were asked.
      EXPECT_EQ(*store::load(db, paths), c.marks);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "INVALID_MARK");
      EXPECT_FALSE(fs::exists(db)) << "nothing opened on refusal";
    }
  }
}

// The reader checks shape and integer width only. A rating must fit 0 to 255 and a pick -128 to
// 127, so rating 6 and pick 7 pass here while 256, 128 and -129 do not.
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
    // Each text in the table is valid JSON, so a refusal comes from mark_from_json and not from
    // the parser.
    auto r = store::mark_from_json(Json::parse(c.json));
    if (c.mark) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.mark);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Compared as text, so the order of the members is part of the check: path, rating, label, pick.
  EXPECT_EQ(base::dump(store::to_json(Mark{"/a", 3, "red", -1})), R"({"path":"/a","rating":3,"label":"red","pick":-1})");
}

TEST(Store, SaveAndLoad) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  // A later mark for the same path wins; an existing row is updated in place.
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/A.NEF", 1, "red", 0}}));
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/A.NEF", 2, "none", 0}, {"/p/A.NEF", 4, "blue", 1}}));
  // Paths match as exact text: another case, a trailing slash or a doubled slash finds nothing.
  // Paths without a mark are left out of the answer, and one asked twice is answered twice, so six
  // questions give two marks.
  const std::vector<std::string> asked{"/p/A.NEF", "/p/B.NEF", "/p/A.NEF", "/p/a.nef", "/p/A.NEF/", "/p//A.NEF"};
  EXPECT_EQ(*store::load(db, asked), (std::vector<Mark>{{"/p/A.NEF", 4, "blue", 1}, {"/p/A.NEF", 4, "blue", 1}}));
  EXPECT_TRUE(store::load(db, std::vector<std::string>{})->empty());
}

// A damaged row is reported and passed over; the other rows still load.
TEST(Store, LoadPassesOverAndReportsDamagedRows) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  // Raw SQL gets past the checks that save makes. 300 does not fit the 8-bit rating, and x'00' is
  // a blob where the label needs text.
  exec(db, "INSERT INTO marks VALUES('/p/a',3,'red',0),('/p/b',300,'red',0),('/p/c',1,x'00',0),('/p/d',2,'blue',1)");
  std::vector<store::BadRow> bad;
  auto r = store::load(db, std::vector<std::string>{"/p/a", "/p/b", "/p/c", "/p/d"}, &bad);
  ASSERT_TRUE(r) << r.error();
  // The good row after the two bad ones must be there, which shows that the lookup did not stop at
  // the first failure.
  EXPECT_EQ(*r, (std::vector<Mark>{{"/p/a", 3, "red", 0}, {"/p/d", 2, "blue", 1}}));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].path, "/p/b");
  // Column indexes in these texts count from 0: path is 0, rating 1, label 2.
  EXPECT_EQ(bad[0].reason, "Integer 300 is out of range at index 1");
  EXPECT_EQ(bad[1].path, "/p/c");
  EXPECT_EQ(bad[1].reason, "Invalid column type at index: 2, name: label");
}

TEST(Store, AFailedBatchLeavesNothing) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  ASSERT_TRUE(store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}}));
  // The trigger refuses only the third mark of the batch below, after the first two have been
  // written. RAISE(ABORT) undoes just its own statement, so the earlier two disappear only if the
  // whole batch is one transaction that is rolled back.
  exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON marks WHEN NEW.path='/p/bad' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto r = store::save(db, std::vector<Mark>{{"/p/a", 5, "blue", 1}, {"/p/b", 2, "red", 0}, {"/p/bad", 1, "red", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  // The old values of /p/a are back and /p/b was never added.
  EXPECT_EQ(rows(db, "SELECT * FROM marks"), std::vector<std::string>{"/p/a|1|red|0"});
}

// Another connection holds the write lock: a writer waits for it (up to 5 s),
// then fails with the database's busy text and stores nothing.
TEST(Store, AnotherConnectionHoldsTheWriteLock) {
  struct Case {
    const char* name;
    // With no value the lock is held until save has given up.
    std::optional<std::chrono::milliseconds> release_after;
  };
  for (const Case& c : {Case{"released soon", std::chrono::milliseconds(300)}, Case{"held", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto db = t / "catalog.sqlite";
    auto holder = store::connect(db);
    ASSERT_TRUE(holder);
    // BEGIN IMMEDIATE takes the write lock at once. The inserted row stays uncommitted, so other
    // connections must not see it yet.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO marks VALUES('/p/held',1,'red',0)"));
    // Readers go on beside the writer, and a backup holds none of the open batch.
    EXPECT_TRUE(store::load(db, std::vector<std::string>{"/p/held"})->empty());
    auto backup = store::backup_catalog(db, false);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_TRUE(rows(*backup, "SELECT * FROM marks").empty());

    // Between starting this thread and joining it there must be no ASSERT: an early return would
    // destroy a joinable std::thread, which ends the whole test program.
    std::thread releaser;
    if (c.release_after)
      releaser = std::thread([&] {
        // 300 ms is long enough for save to meet the lock and far below the 5 s it waits.
        std::this_thread::sleep_for(*c.release_after);
        (void)holder->exec("COMMIT");
      });
    // Blocks on this thread until the other one commits, or until the wait runs out.
    auto r = store::save(db, std::vector<Mark>{{"/p/a", 1, "red", 0}});
    if (releaser.joinable()) releaser.join();
    if (c.release_after) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(rows(db, "SELECT path FROM marks ORDER BY path"), (std::vector<std::string>{"/p/a", "/p/held"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "database is locked");
      (void)holder->exec("ROLLBACK");
      // After the rollback neither the holder's row nor the refused mark is left.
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
  // The far edge may pass 1 by about a millionth: 0.5 + 0.5000009 = 1.0000009 is accepted, 0.5 +
  // 0.500002 = 1.000002 is not. The near edge has no such slack, as -1e-9 is refused. The smallest
  // side is 0.01. NaN needs its own rows because every ordered comparison with it is false, so a
  // test for "too small" or "too large" alone would let it through.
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
    // The catalogue is shared by all cases, so the known guide is put back each time. Otherwise a
    // refused case would find the crop of the last accepted one.
    ASSERT_TRUE(store::save_crop(db, "/p/a", before));
    auto r = store::save_crop(db, "/p/a", c.crop);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      // The first star opens the result, the second the optional crop inside it.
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
  // The read succeeds and the optional within is empty: having no guide is an answer, not an
  // error.
  EXPECT_FALSE(*store::load_crop(db, "/p/a"));
  ASSERT_TRUE(store::save_crop(db, "/p/a", std::nullopt)) << "removing a missing guide";
  ASSERT_TRUE(store::save_crop(db, "/p/a", store::Crop{0, 0.1, 0.5, 1.0 / 3}));
  // The guide is stored as JSON text. Whole numbers keep a decimal point, and 1/3 is written with
  // enough digits to read back as the same double, which the exact comparison below relies on.
  EXPECT_EQ(rows(db, "SELECT crop FROM image_edits"),
            std::vector<std::string>{R"({"x":0.0,"y":0.1,"width":0.5,"height":0.3333333333333333})"});
  EXPECT_EQ(**store::load_crop(db, "/p/a"), (store::Crop{0, 0.1, 0.5, 1.0 / 3}));
  ASSERT_TRUE(store::save_crop(db, "/p/a", std::nullopt));
  EXPECT_FALSE(*store::load_crop(db, "/p/a"));
  // Removing a guide deletes its row and does not leave an empty or null crop behind.
  EXPECT_TRUE(rows(db, "SELECT * FROM image_edits").empty());
}

TEST(Store, CropReader) {
  struct Case {
    const char* stored;
    // Only a prefix is compared, which leaves out the rest of the JSON library's own wording.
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
    // Binds the text as a parameter so that any content, broken JSON included, reaches the column
    // unchanged and without the checks of save_crop.
    auto st = conn->prepare("INSERT INTO image_edits VALUES('/p/a',?1)");
    ASSERT_TRUE(st->bind_text(1, c.stored));
    ASSERT_TRUE(st->run());
    auto r = store::load_crop(db, "/p/a");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      // A width of 2 would be refused on saving, but loading hands it back as stored.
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
  // A flag stands while the size and the whole second of the modification time are the same. "new
  // size" sets the old time again so that only the size differs, 14 bytes against 7. "CONTENT" has
  // the same 7 bytes and second as before, so the rewrite goes unnoticed.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true},
      {"new size", [](const fs::path& p) { testing_support::write(p, "longer content"); set_mtime(p, 1700000000); }, false},
      {"new second", [](const fs::path& p) { set_mtime(p, 1700000001); }, false},
      {"same second", [](const fs::path& p) {
         // 0.9 s later but still within second 1700000000: the fraction does not count.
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
    // A fixed starting second, so that each change below differs from it by a known amount.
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
    // The second mark_viewed must replace the recorded size and time, and the path is listed once.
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
  // The length 5 is needed: without it the string would end at its leading NUL and add nothing. As
  // a plain C string the joined path would stop after "real.jpg", a file that does exist.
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
  // One day before 1970, a negative time that the unsigned field of an entry could not hold.
  set_mtime(old, -86400);
  ASSERT_TRUE(store::mark_viewed(db, old.string()));
  EXPECT_EQ(rows(db, "SELECT bytes,modified FROM viewed"), std::vector<std::string>{"5|0"});
  // Stored values that are negative or not integers never count; duplicates
  // come back twice; the lookup goes on after them.
  exec(db, "INSERT INTO viewed VALUES('/p/neg',-5,1),('/p/real',5,1.5),('/p/text','five',1)");
  // Each question is chosen to match if its stored value were merely converted: -5 turned unsigned
  // equals the size asked for /p/neg, and 1.5 cut to an integer equals 1. /p/none has no row and
  // asks for zeros, so a missing row must not read as 0 and 0.
  const std::vector<store::Seen> asked{{old.native(), 5, 0}, {"/p/neg", static_cast<std::uint64_t>(-5), 1},
                                       {"/p/real", 5, 1}, {"/p/text", 5, 1}, {"/p/none", 0, 0}, {old.native(), 5, 0}};
  EXPECT_EQ(*store::viewed_among(db, asked), (std::vector<std::string>{old.native(), old.native()}));
}

// ---- favourites ----

TEST(Store, Favorites) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  EXPECT_TRUE(store::favorites(db)->empty());
  // Adding /p/b twice keeps one entry, while case and a trailing slash make different folders.
  for (const char* p : {"/p/b", "/p/B", "/p/a", "/p/a/", "/p/b"}) ASSERT_TRUE(store::favorite(db, p, true));
  ASSERT_TRUE(store::favorite(db, "/p/missing", false));
  // Sorted by byte value, so "B" comes before "a", and "/p/a" before the longer "/p/a/". Removing
  // a folder that was never added succeeded and changed nothing.
  EXPECT_EQ(*store::favorites(db), (std::vector<std::string>{"/p/B", "/p/a", "/p/a/", "/p/b"}));
  ASSERT_TRUE(store::favorite(db, "/p/a/", false));
  EXPECT_EQ(*store::favorites(db), (std::vector<std::string>{"/p/B", "/p/a", "/p/b"}));
}

// ---- commands ----

TEST(StoreCommands, MarksThroughTheDispatcher) {
  testing_support::Harness h;
  const Json good = {{"path", "/p/a"}, {"rating", 3}, {"label", "red"}, {"pick", 1}};
  struct Case {
    const char* name;
    Json marks;
    bool ok;
    std::string reply;  // exact reply JSON text, or a prefix of the rejection
  };
  // A bad list can be stopped at two points: when the arguments are read, where 256 does not fit
  // the type, or by save, where 6 fits but is out of range. Both bad lists start with a good mark,
  // to show that it is not stored on its own.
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
    // The harness is shared by the cases, so a mark that slipped in earlier would show up here as
    // well.
    EXPECT_EQ(h.call("load_marks", {{"paths", {"/p/a", "/p/b"}}}).json, "[]") << "nothing stored";
  }
  // The second mark uses the array form, which is accepted through the command as well as by the
  // reader.
  ASSERT_TRUE(h.call("save_marks", {{"marks", Json::array({good, Json::array({"/p/b", 0, "none", -1})})}}).ok);
  EXPECT_EQ(h.call("load_marks", {{"paths", {"/p/b", "/p/x", "/p/a"}}}).json,
            R"([{"path":"/p/b","rating":0,"label":"none","pick":-1},{"path":"/p/a","rating":3,"label":"red","pick":1}])");
}

TEST(StoreCommands, CropsViewedAndBackupsThroughTheDispatcher) {
  testing_support::Harness h;
  auto photo = h.home() / "A.JPG";
  testing_support::write(photo, "jpeg");
  const std::string p = photo.native();

  // The extra argument "size" is ignored and not refused.
  EXPECT_EQ(h.call("viewed_mark", {{"path", p}, {"size", 400}}).json, "null");
  struct stat st {};
  ::stat(photo.c_str(), &st);
  // Must agree with the file on disk to count as viewed: "jpeg" is 4 bytes, and the time is the
  // one stat has just given.
  Json entry = {{"path", p}, {"name", "A.JPG"}, {"directory", false}, {"bytes", 4},
                {"modified", st.st_mtim.tv_sec}, {"companions", Json::array()}};
  Json changed = entry;
  changed["bytes"] = 5;
  // The entry with 5 bytes drops out between its two matching neighbours, which leaves the path
  // twice.
  EXPECT_EQ(Harness::value(h.call("viewed_list", {{"photos", {entry, changed, entry}}})), Json({p, p}));
  Json incomplete = entry;
  incomplete.erase("companions");
  // One incomplete entry refuses the whole call, even beside a good one and although the missing
  // field plays no part in the comparison.
  auto refused = h.call("viewed_list", {{"photos", {entry, incomplete}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Harness::value(refused), "invalid args `photos` for command `viewed_list`: missing field `companions`");

  EXPECT_EQ(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}).json, "null");
  EXPECT_EQ(h.call("load_crop", {{"path", p}}).json, R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0})");
  // 0.5 + 0.6 = 1.1 reaches past the right edge.
  EXPECT_EQ(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}}}}).json,
            "\"INVALID_CROP\"");
  EXPECT_FALSE(h.call("save_crop", {{"path", p}, {"crop", "wide"}}).ok);
  // A null crop and an absent one both mean removal. The guide is saved again in each round so
  // that there is something to remove.
  for (const Json& args : {Json{{"path", p}, {"crop", nullptr}}, Json{{"path", p}}}) {
    ASSERT_TRUE(h.call("save_crop", {{"path", p}, {"crop", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}).ok);
    EXPECT_EQ(h.call("save_crop", args).json, "null");
    EXPECT_EQ(h.call("load_crop", {{"path", p}}).json, "null");
  }

  auto first = h.call("catalog_backup", {{"whatever", 1}});
  auto second = h.call("catalog_backup");
  ASSERT_TRUE(first.ok && second.ok);
  // Two backups made one after the other get different names, so the second does not replace the
  // first.
  EXPECT_NE(first.json, second.json);
  // The reply is the path of the backup, which must open as a catalogue with its four tables.
  for (const auto& r : {first, second}) EXPECT_EQ(tables(Harness::value(r).get<std::string>()).size(), 4u);
}

TEST(StoreCommands, ARestartKeepsEverything) {
  testing_support::Harness h;
  ASSERT_TRUE(h.call("save_marks", {{"marks", {{{"path", "/p/a"}, {"rating", 5}, {"label", "gray"}, {"pick", 0}}}}}).ok);
  ASSERT_TRUE(h.call("save_crop", {{"path", "/p/a"}, {"crop", {{"x", 0.25}, {"y", 0}, {"width", 0.5}, {"height", 1}}}}).ok);
  // A second setup on the same host, and so on the same data folder, stands for the restart. The
  // harness's first state is still alive beside it.
  auto state = app::setup(h.host());
  ASSERT_TRUE(state);
  commands::Dispatcher again(h.host(), *state);
  // Filled by the callbacks, which hold references to them, so the loop below must see both
  // replies before the test may leave this scope. It has no time limit: a reply that never came
  // would hang the test.
  std::optional<commands::Reply> marks, crop;
  again.dispatch("load_marks", {{"paths", {"/p/a"}}}, [&](commands::Reply r) { marks = r; });
  again.dispatch("load_crop", {{"path", "/p/a"}}, [&](commands::Reply r) { crop = r; });
  while (!marks || !crop) h.host().run_once(std::chrono::milliseconds(20));
  EXPECT_EQ(marks->json, R"([{"path":"/p/a","rating":5,"label":"gray","pick":0}])");
  EXPECT_EQ(crop->json, R"({"x":0.25,"y":0.0,"width":0.5,"height":1.0})");
}

}  // namespace
