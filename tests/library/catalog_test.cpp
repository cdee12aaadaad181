/*
 * Checks how a folder becomes a list of photos or subfolders, and how those entries turn into JSON
 * and back. The first group calls the catalog functions directly; the last test sends similar
 * requests through the command dispatcher. Tests that touch the disk build their own temporary
 * tree, so expected lists can be exact, order included. Names, contents and file types are varied
 * separately, because each of them can decide whether something is listed.
 */
#include "library/catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

const std::string kJpegBytes = "\xFF\xD8\xFF\xE0 jpeg";

std::vector<std::string> names(const std::vector<catalog::Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

// name -> companion names (as a set: the order inside a shot follows the listing)
std::map<std::string, std::set<std::string>> companions(const std::vector<catalog::Entry>& es) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& e : es) {
    // operator[] creates the set even when there are no companions, so a photo without any appears
    // with an empty set and can be told from a photo that was not listed.
    auto& s = out[e.name];
    for (const auto& c : e.companions) s.insert(fs::path(c).filename().string());
  }
  return out;
}

struct ListCase {
  const char* title;
  std::vector<std::string> files;      // made with JPEG bytes unless the name says otherwise
  std::vector<std::string> photos;     // expected photos, in order
  std::map<std::string, std::set<std::string>> shots;  // expected companions per photo
};

TEST(Catalog, PhotosWithCompanionsAndOrder) {
  // Lower-casing follows Unicode and depends on position: ΑΣ pairs with ας and its final sigma,
  // while Σ alone pairs with σ. İ becomes two code points, so it does not pair with I.jpg. Bytes
  // then decide the order: z is 7A, á is C3 A1 and é is C3 A9, giving zeta, Ábc, Éclair.
  const ListCase cases[] = {
      {"hidden, sidecar text and a folder",
       {".DS_Store", ".cache/x.jpg", "IMG_1.CR3", "img_1.JPG", "notes.txt", "B/y.jpg"},
       {"IMG_1.CR3", "img_1.JPG"},
       {{"IMG_1.CR3", {"img_1.JPG"}}, {"img_1.JPG", {"IMG_1.CR3"}}}},
      {"tiff joins no shot", {"a.nef", "A.JPEG", "a.tif"}, {"A.JPEG", "a.nef", "a.tif"},
       {{"a.nef", {"A.JPEG"}}, {"A.JPEG", {"a.nef"}}, {"a.tif", {}}}},
      {"two raws without a jpeg", {"x.dng", "x.cr2"}, {"x.cr2", "x.dng"}, {{"x.dng", {}}, {"x.cr2", {}}}},
      {"two raws and a jpeg", {"s.cr2", "s.dng", "S.jpg"}, {"s.cr2", "s.dng", "S.jpg"},
       {{"s.cr2", {"s.dng", "S.jpg"}}, {"s.dng", {"s.cr2", "S.jpg"}}, {"S.jpg", {"s.cr2", "s.dng"}}}},
      {"letter case in the sort", {"b.jpg", "A.jpg", "C.jpg"}, {"A.jpg", "b.jpg", "C.jpg"},
       {{"A.jpg", {}}, {"b.jpg", {}}, {"C.jpg", {}}}},
      {"non-ASCII sorts after ASCII by lower-cased bytes", {"Éclair.jpg", "zeta.jpg", "Ábc.jpg", "eclair.jpg"},
       {"eclair.jpg", "zeta.jpg", "Ábc.jpg", "Éclair.jpg"}, {}},
      {"Greek capital and final sigma", {"ΑΣ.NEF", "ας.jpg", "Σ.nef", "σ.JPG"}, {"ας.jpg", "ΑΣ.NEF", "σ.JPG", "Σ.nef"},
       {{"ΑΣ.NEF", {"ας.jpg"}}, {"ας.jpg", {"ΑΣ.NEF"}}, {"Σ.nef", {"σ.JPG"}}, {"σ.JPG", {"Σ.nef"}}}},
      {"dotted capital I lower-cases to i and a combining dot", {"İ.nef", "i\xCC\x87.jpg", "I.jpg"},
       {"I.jpg", "i\xCC\x87.jpg", "İ.nef"},
       {{"İ.nef", {"i\xCC\x87.jpg"}}, {"i\xCC\x87.jpg", {"İ.nef"}}, {"I.jpg", {}}}},
      {"signature decides without an extension", {"jpegbytes", "plain.bin"}, {"jpegbytes"}, {{"jpegbytes", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir t;
    // Every file but plain.bin gets JPEG bytes, so notes.txt and .DS_Store are left out because of
    // their names, despite their content. jpegbytes has no extension and gets in by content alone.
    for (const auto& f : c.files) write(t / f, f == "plain.bin" ? "plain text" : kJpegBytes);
    auto photos = catalog::list(t.path(), false);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_EQ(names(*photos), c.photos);
    // An empty map means the case checks order only, not that no companions are expected.
    if (!c.shots.empty()) {
      EXPECT_EQ(companions(*photos), c.shots);
    }
  }
}

// A name that is not UTF-8 (Latin-1 "été.jpg", an overlong "/", a
// surrogate) is listed with the flag that its text cannot name the file;
// UTF-8 ones beside it (combining marks, a four-byte emoji) are not.
TEST(Catalog, NameThatIsNotUtf8IsFlagged) {
  TempDir t;
  const std::string r = "\xEF\xBF\xBD";  // what the listing shows for a byte it cannot read
  struct Case {
    std::string file, listed;
    bool flagged;
  };
  // Each unreadable byte becomes one replacement mark, not each bad sequence: the three bytes ED
  // A0 80 give three marks and C0 AF gives two.
  const Case cases[] = {
      {"\xE9t\xE9.jpg", r + "t" + r + ".jpg", true},
      {"\xC0\xAF.jpg", r + r + ".jpg", true},
      {"\xED\xA0\x80.jpg", r + r + r + ".jpg", true},
      {"\xC3\xA9t\xC3\xA9.jpg", "\xC3\xA9t\xC3\xA9.jpg", false},
      {"e\xCC\x81\xF0\x9F\x93\xB7.jpg", "e\xCC\x81\xF0\x9F\x93\xB7.jpg", false},
  };
  std::map<std::string, bool> expected;
  for (const auto& c : cases) {
    write(t / c.file, kJpegBytes);
    expected[c.listed] = c.flagged;
  }
  auto photos = catalog::list(t.path(), false);
  ASSERT_TRUE(photos) << photos.error();
  std::map<std::string, bool> flags;
  for (const auto& e : *photos) flags[e.name] = e.unreadable_name;
  EXPECT_EQ(flags, expected);
  const std::string text = catalog::json_text(*photos);
  EXPECT_NE(text.find("\"unreadableName\":true"), std::string::npos) << text;
}

// Bytes E9 and E8 both display as the replacement mark, which the third file really has in its
// name, so all three display names are equal. The paths must still differ, and a flagged path must
// not exist on disk: if it were the plain display text, it would open the third file, a different
// photo.
TEST(Catalog, NamesDifferingOnlyInBytesNotUtf8StayTwoPhotos) {
  TempDir t;
  const std::string r = "\xEF\xBF\xBD";
  write(t / "caf\xE9_latin1.jpg", kJpegBytes);
  write(t / "caf\xE8_latin1.jpg", kJpegBytes);
  write(t / ("caf" + r + "_latin1.jpg"), kJpegBytes);  // the readable text itself, a real file
  auto photos = catalog::list(t.path(), false);
  ASSERT_TRUE(photos) << photos.error();
  ASSERT_EQ(photos->size(), 3u);
  std::set<std::string> paths;
  int flagged = 0;
  for (const auto& e : *photos) {
    EXPECT_EQ(e.name, "caf" + r + "_latin1.jpg");
    paths.insert(e.path);
    if (!e.unreadable_name) continue;
    ++flagged;
    EXPECT_FALSE(fs::exists(fs::path(e.path))) << e.path;  // names no file
  }
  EXPECT_EQ(flagged, 2);
  EXPECT_EQ(paths.size(), 3u);
}

// Links are followed to decide what an entry is: linked counts as a folder, link.cr3 as a photo,
// and broken.jpg, whose target is missing, appears in neither list. Listing does not descend, so
// B/x.jpg is absent.
TEST(Catalog, FoldersModeAndLinks) {
  TempDir t;
  write(t / "IMG_1.CR3", kJpegBytes);
  write(t / "B/x.jpg", kJpegBytes);
  fs::create_directory(t / "a");
  fs::create_directory(t / ".hidden");
  fs::create_directory_symlink(t / "B", t / "linked");
  fs::create_symlink(t / "nowhere", t / "broken.jpg");
  fs::create_symlink(t / "IMG_1.CR3", t / "link.cr3");

  auto folders = catalog::list(t.path(), true);
  ASSERT_TRUE(folders);
  EXPECT_EQ(names(*folders), (std::vector<std::string>{"a", "B", "linked"}));
  for (const auto& e : *folders) EXPECT_TRUE(e.directory);
  EXPECT_EQ((*folders)[1].path, (t / "B").string());

  auto photos = catalog::list(t.path(), false);
  ASSERT_TRUE(photos);
  EXPECT_EQ(names(*photos), (std::vector<std::string>{"IMG_1.CR3", "link.cr3"}));
  EXPECT_EQ((*photos)[0].bytes, kJpegBytes.size());
}

TEST(Catalog, ListFailures) {
  TempDir t;
  write(t / "file.jpg", kJpegBytes);
  struct Case {
    fs::path path;
    std::string error;
  };
  // The explicit length of 9 keeps the embedded NUL in the string. Passed on as a C string, the
  // path would be cut to /tmp, and a real folder would be listed where an error is expected.
  const Case cases[] = {
      {t / "missing", "No such file or directory (os error 2)"},
      {t / "file.jpg", "Not a directory (os error 20)"},
      {fs::path(std::string("/tmp\0/etc", 9)), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    for (bool folders : {true, false}) {
      auto r = catalog::list(c.path, folders);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Photos are regular files: a FIFO or a device named like a photo would block
// or never end when read, so neither is listed (nor opened by the listing).
TEST(Catalog, OnlyRegularFilesAreListed) {
  TempDir t;
  write(t / "a.jpg", kJpegBytes);
  ASSERT_EQ(::mkfifo((t / "x.jpg").c_str(), 0644), 0);
  // With no extension, this name could only be judged by its leading bytes, and a blocking open of
  // a FIFO for reading waits for a writer. A listing that tried it would hang here, not merely
  // fail.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", t / "zero.nef");
  fs::create_symlink(t / "a.jpg", t / "link.jpg");  // a link to a regular file stays
  auto photos = catalog::list(t.path(), false);
  ASSERT_TRUE(photos);
  EXPECT_EQ(names(*photos), (std::vector<std::string>{"a.jpg", "link.jpg"}));
}

TEST(Catalog, EntryDescription) {
  TempDir t;
  write(t / "old.jpg", kJpegBytes);
  // The first element is the access time and the second the modification time. A time before 1970
  // does not fit the unsigned field, so it becomes 0 and not a huge wrapped number.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "old.jpg").c_str(), times, 0), 0);
  auto old = catalog::entry(t / "old.jpg");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->modified, 0u);
  EXPECT_EQ(old->name, "old.jpg");
  EXPECT_FALSE(old->directory);

  write(t / "new.jpg", "x");
  // The fraction is dropped, not rounded: one nanosecond short of 1700000001 still gives
  // 1700000000.
  struct timespec later[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "new.jpg").c_str(), later, 0), 0);
  EXPECT_EQ(catalog::entry(t / "new.jpg")->modified, 1700000000u);

  EXPECT_FALSE(catalog::entry(t / "missing"));
  auto root = catalog::entry("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_TRUE(root->directory);

  // The last field keeps its default, so the expected text has no unreadableName key; the key
  // appears when the flag is set.
  catalog::Entry e{"/p/\xEF\xBF\xBD.jpg", "\xEF\xBF\xBD.jpg", false, 12, 34, {"/p/a.nef"}};
  EXPECT_EQ(base::dump(catalog::to_json(e)),
            R"({"path":"/p/�.jpg","name":"�.jpg","directory":false,"bytes":12,"modified":34,"companions":["/p/a.nef"]})");
  auto lossy = catalog::entry(t.path());
  ASSERT_TRUE(lossy);
  write(t / "bad\xFF.jpg", "x");
  auto bad = catalog::list(t.path(), false);
  ASSERT_TRUE(bad);
  // Listed although it holds just the byte x, so a .jpg extension is enough without a matching
  // signature. It sorts before new.jpg and old.jpg, hence index 0.
  EXPECT_EQ((*bad)[0].name, "bad\xEF\xBF\xBD.jpg");
}

// The listing's one-pass text is exactly the dump of its JSON tree.
TEST(Catalog, JsonTextMatchesTheTree) {
  // Control characters are where two JSON writers easily differ, since some have short escapes and
  // the rest need numeric ones. NUL is left out of the range.
  std::string every_control;
  for (int c = 1; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::vector<std::vector<catalog::Entry>> lists = {
      {},
      {{"/p/a.jpg", "a.jpg", false, 0, 0, {}}},
      {{"/p/\"q\"\\b.jpg", "\"q\"\\b.jpg", false, 18446744073709551615ull, 1700000000, {"/p/x.nef", "/p/x.dng"}},
       {"/p/sub", "sub", true, 4096, 1, {}},
       {"/p/" + every_control + "\x7F", every_control + "\x7F", false, 12, 34, {"/\xC3\xA9t\xC3\xA9/\xEF\xBF\xBD"}}},
      {{"/p/\xEF\xBF\xBD.jpg", "\xEF\xBF\xBD.jpg", false, 1, 2, {}, true}},
  };
  for (const auto& entries : lists) EXPECT_EQ(catalog::json_text(entries), base::dump(catalog::to_json(entries)));
}

TEST(Catalog, EntryFromJson) {
  auto good = base::Json::parse(
      R"({"path":"/a.jpg","name":"a.jpg","directory":false,"bytes":1,"modified":2,"companions":["/a.nef"],"extra":1})");
  auto e = catalog::entry_from_json(good);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->companions, std::vector<std::string>{"/a.nef"});
  auto built = good;
  built["bytes"] = static_cast<std::int64_t>(7);  // a signed number of a value built in code
  ASSERT_TRUE(catalog::entry_from_json(built));
  EXPECT_EQ(catalog::entry_from_json(built)->bytes, 7u);

  struct Case {
    const char* drop;
    // Null here means the key is removed altogether, so null itself is not tried as a field value.
    base::Json value;
    std::string error;
  };
  const Case cases[] = {
      {"companions", nullptr, "missing field `companions`"},
      {"path", nullptr, "missing field `path`"},
      {"directory", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"bytes", -1, "invalid value: integer `-1`, expected u64"},
      {"modified", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"companions", base::Json::array({1}), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    auto j = good;
    if (c.value.is_null())
      j.erase(c.drop);
    else
      j[c.drop] = c.value;
    auto r = catalog::entry_from_json(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Catalog, Roots) {
  TempDir t;
  fs::create_directories(t / "home");
  fs::create_directories(t / "media/Card");
  fs::create_directories(t / "run/USB");
  fs::create_directory_symlink("/", t / "run/.root-link");
  fs::create_symlink(t / "gone", t / "run/broken");

  // Expected order is home, then /, then the entries of each volume folder in the order given: 1 +
  // 1 + 1 + 2 = 5. The missing volume folder and the dangling link add nothing and cause no error.
  // .root-link shows that a hidden name is kept, and that a second route to / is not merged with
  // the first.
  auto all = catalog::roots(t / "home", {t / "media", t / "missing", t / "run"});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].path, (t / "home").string());
  EXPECT_EQ(all[0].name, "home");
  EXPECT_EQ(all[1].path, "/");
  EXPECT_EQ(all[1].name, "File System");
  EXPECT_EQ(all[2].name, "Card");
  std::set<std::string> run{all[3].name, all[4].name};
  EXPECT_EQ(run, (std::set<std::string>{"USB", ".root-link"}));

  auto bare = catalog::roots(std::nullopt, {});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].name, "File System");

  auto missing_home = catalog::roots(t / "nohome", {});
  ASSERT_EQ(missing_home.size(), 1u);
  EXPECT_EQ(missing_home[0].path, "/");

  // From the environment: HOME first; without HOME the list starts with "/".
  const char* saved = std::getenv("HOME");
  // Copied at once, because setenv and unsetenv may invalidate the pointer from getenv. After
  // that, saved serves just to tell an unset HOME from an empty one.
  std::string keep = saved ? saved : "";
  setenv("HOME", (t / "home").c_str(), 1);
  EXPECT_EQ(catalog::roots().front().path, (t / "home").string());
  unsetenv("HOME");
  EXPECT_EQ(catalog::roots().front().path, "/");
  if (saved) setenv("HOME", keep.c_str(), 1);

  const char* user = std::getenv("USER");
  if (user && *user) {
    auto v = catalog::volume_folders();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], fs::path("/media") / user);
    EXPECT_EQ(v[1], fs::path("/run/media") / user);
  }
}

// Available means an existing folder, reached directly or through a link. An empty path is simply
// unavailable, not an error.
TEST(Catalog, SourceAvailable) {
  TempDir t;
  write(t / "file", "x");
  fs::create_directory(t / "dir");
  fs::create_directory_symlink(t / "dir", t / "link");
  struct Case {
    fs::path path;
    bool available;
  };
  const Case cases[] = {
      {t / "dir", true}, {t / "link", true}, {t / "file", false}, {t / "missing", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::source_available(c.path), c.available) << c.path;
}

}  // namespace

namespace {

using testing_support::Harness;

TEST(CatalogCommands, BrowseThroughTheDispatcher) {
  Harness h;
  const fs::path shoot = h.home() / "Shoot";
  write(shoot / "IMG_1.CR3", kJpegBytes);
  write(shoot / "img_1.jpg", kJpegBytes);
  write(shoot / "Sub/x.jpg", kJpegBytes);
  ASSERT_EQ(::mkfifo((shoot / "x.jpg").c_str(), 0644), 0);
  fs::create_directory_symlink(shoot / "Sub", h.home() / "SubLink");

  auto roots = h.call("roots", {{"ignored", 1}});
  ASSERT_TRUE(roots.ok);
  auto rv = Harness::value(roots);
  EXPECT_EQ(rv[0]["path"], h.home().string());
  EXPECT_EQ(rv[1]["name"], "File System");

  auto photos = Harness::value(h.call("photos", {{"path", shoot.string()}}));
  ASSERT_EQ(photos.size(), 2u);  // the FIFO x.jpg is no photo
  EXPECT_EQ(photos[0]["name"], "IMG_1.CR3");
  EXPECT_EQ(photos[0]["companions"], base::Json::array({(shoot / "img_1.jpg").string()}));
  EXPECT_EQ(photos[1]["name"], "img_1.jpg");

  auto folders = h.call("folders", {{"path", shoot.string()}});
  ASSERT_TRUE(folders.ok);
  // rfind with start 0 matches only at the beginning, making this a prefix test. The expected text
  // stops before bytes and modified, whose values depend on the file system and the clock.
  EXPECT_EQ(folders.json.rfind("[{\"path\":" + base::quote((shoot / "Sub").string()) + ",\"name\":\"Sub\",\"directory\":true,", 0), 0u)
      << folders.json;
  EXPECT_EQ(Harness::value(folders).size(), 1u);

  auto missing = h.call("photos", {{"path", (shoot / "missing").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(Harness::value(missing), "No such file or directory (os error 2)");

  struct Case {
    std::string path;
    bool available;
  };
  const Case cases[] = {{(h.home() / "SubLink").string(), true},
                        {(shoot / "img_1.jpg").string(), false},
                        {(shoot / "missing").string(), false},
                        {"", false}};
  // A path that is missing or not a folder still gives an ok reply carrying false. An argument of
  // the wrong type, the number 3 below, fails the command itself.
  for (const auto& c : cases) {
    auto r = h.call("source_available", {{"path", c.path}});
    ASSERT_TRUE(r.ok) << c.path;
    EXPECT_EQ(Harness::value(r), c.available) << c.path;
  }
  EXPECT_FALSE(h.call("source_available", {{"path", 3}}).ok);

  auto id = h.call("identify_photo", {{"path", (shoot / "IMG_1.CR3").string()}});
  ASSERT_TRUE(id.ok);
  // Name and content are reported separately: the bytes say jpeg, while the extension, lower-cased
  // to cr3, still makes the file a raw candidate.
  EXPECT_EQ(id.json, R"({"extension":"cr3","signature":"jpeg","raw_candidate":true,"extension_only":false})");
  auto no_path = h.call("identify_photo");
  EXPECT_FALSE(no_path.ok);
  EXPECT_EQ(Harness::value(no_path),
            "invalid args `path` for command `identify_photo`: command identify_photo missing required key path");
  EXPECT_EQ(Harness::value(h.call("identify_photo", {{"path", shoot.string()}})), "Is a directory (os error 21)");
}

}  // namespace
