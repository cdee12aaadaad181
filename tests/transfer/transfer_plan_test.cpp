/*
 * Checks how chosen photos and folders become a transfer plan: which companion files join, which
 * destination name each gets, and which copies are already there. The tests call plan() and read
 * its list of planned files, its source folders and its pairs of source and destination folder.
 * Planning copies no photo, but for a folder source it does make the destination folders, so the
 * tests also look at the disk. Smaller path helpers are tested first, then single photos, whole
 * folders, resumed runs, cancelling, refused input and the limit on numbered names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.hpp"
#include "transfer/transfer.hpp"

namespace {

using namespace transfer;
using testing_support::TempDir;
using testing_support::write;
namespace fs = std::filesystem;

// "source name -> destination name" for each planned file, in plan order.
std::vector<std::string> names(const Plan& p) {
  std::vector<std::string> out;
  // Compares file names only, so the random temporary path stays out of the expected lists; tests
  // that care about folders check them separately.
  for (const auto& x : p.planned) out.push_back(x.source.filename().native() + " -> " + x.destination.filename().native());
  return out;
}

using Names = std::vector<std::string>;

// A shoot folder with the given files and an empty destination.
struct Shoot {
  // Must stay the first member: members are initialised in declaration order, and the two paths
  // below are built from it.
  TempDir tmp;
  fs::path src = tmp / "src";
  fs::path dst = tmp / "dst";
  // Each file's content holds its own name, so files with different names never match byte for
  // byte by accident.
  explicit Shoot(const std::vector<std::string>& files) {
    fs::create_directories(src);
    fs::create_directories(dst);
    for (const auto& f : files) write(src / f, "data of " + f);
  }
  // Takes names relative to the source folder and keeps their order and repeats, because some
  // cases choose the same photo twice.
  std::expected<Plan, std::string> run(const std::vector<std::string>& chosen, bool jpeg) const {
    std::vector<fs::path> paths;
    for (const auto& c : chosen) paths.push_back(src / c);
    return plan(paths, dst, jpeg);
  }
};

TEST(TransferPathRules, Regular) {
  TempDir t;
  write(t / "f.CR3", "x");
  fs::create_symlink(t / "f.CR3", t / "link");
  fs::create_directory(t / "dir");
  // Opening a pipe for reading can block until a writer appears, so it has to be recognised by its
  // type without being opened.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto ok = regular(t / "f.CR3");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->st_size, 1);
  // The link leads to a regular file and is refused all the same, so the entry itself is examined
  // and not its target.
  for (const char* name : {"link", "dir", "pipe"}) {
    auto r = regular(t / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "TRANSFER_SYMLINK_OR_SPECIAL_FILE") << name;
  }
  EXPECT_EQ(regular(t / "missing").error(), "No such file or directory (os error 2)");
}

TEST(TransferPathRules, UniqueDir) {
  TempDir t;
  fs::create_directory(t / "Shoot");
  fs::create_directory(t / "Shoot (1)");
  // The plain name and "(1)" are taken, so the count goes on to "(2)".
  EXPECT_EQ(unique_dir(t.path(), "Shoot").value(), t / "Shoot (2)");
  write(t / "Card", "a plain file");
  EXPECT_EQ(unique_dir(t.path(), "Card").value(), t / "Card (1)");
  fs::create_symlink(t / "nowhere", t / "Dangling");
  // The link leads nowhere, yet its name is in use, so the next number is taken.
  EXPECT_EQ(unique_dir(t.path(), "Dangling").value(), t / "Dangling (1)");
  EXPECT_EQ(unique_dir(t.path(), "Fresh").value(), t / "Fresh");
  // The function makes the folder it returns, which claims the name at once.
  EXPECT_TRUE(fs::is_directory(t / "Fresh"));
  EXPECT_EQ(unique_dir(t / "missing", "Shoot").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(t / "missing"));
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(unique_dir(t.path(), bad).error(), "INVALID_PATH") << bad;
}

TEST(TransferPathRules, Within) {
  // Whole components are compared, so "/ab" is not in "/a". A folder is within itself, and ".."
  // stays an ordinary component, which is why "/a/../b" counts as in "/a".
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"/a/b", "/a", true}, {"/a", "/a/", true},       {"/ab", "/a", false},
      {"/a", "/a/b", false}, {"/a//b/./c", "/a/b", true}, {"/a/../b", "/a", true},
  };
  for (const auto& [p, folder, expected] : cases) EXPECT_EQ(within(p, folder), expected) << p << " in " << folder;
}

TEST(TransferPlan, CompanionsOfOneChosenPhoto) {
  // One stem in mixed case with both sidecar styles, "name.xmp" and "name.CR3.xmp". The .tif
  // shares the stem but appears in no expected list, so a shared stem alone does not make a
  // companion.
  const std::vector<std::string> files = {"IMG_0001.CR3", "IMG_0001.JPG", "img_0001.xmp", "IMG_0001.CR3.xmp",
                                          "IMG_0001.tif", "IMG_0002.JPG", "IMG_0002.CR3", "IMG_0002.xmp"};
  struct Case {
    std::vector<std::string> chosen;
    bool jpeg;
    Names expected;
  };
  // A sidecar that joins a photo takes over the spelling of its stem: "img_0001.xmp" becomes
  // "IMG_0001.xmp", so the pair still matches where case counts. Chosen alone, it keeps its own
  // name.
  const std::vector<Case> cases = {
      {{"IMG_0001.CR3"},
       true,
       {"IMG_0001.CR3 -> IMG_0001.CR3", "IMG_0001.CR3.xmp -> IMG_0001.CR3.xmp", "IMG_0001.JPG -> IMG_0001.JPG",
        "img_0001.xmp -> IMG_0001.xmp"}},
      {{"IMG_0001.CR3"},
       false,
       {"IMG_0001.CR3 -> IMG_0001.CR3", "IMG_0001.CR3.xmp -> IMG_0001.CR3.xmp", "img_0001.xmp -> IMG_0001.xmp"}},
      // Twins are added only to groups holding a raw file.
      {{"IMG_0002.JPG"}, true, {"IMG_0002.JPG -> IMG_0002.JPG", "IMG_0002.xmp -> IMG_0002.xmp"}},
      // Both chosen: each once, in one group.
      {{"IMG_0002.CR3", "IMG_0002.JPG", "IMG_0002.CR3"},
       false,
       {"IMG_0002.CR3 -> IMG_0002.CR3", "IMG_0002.JPG -> IMG_0002.JPG", "IMG_0002.xmp -> IMG_0002.xmp"}},
      // A sidecar chosen by itself travels once, with the photo it belongs to.
      {{"IMG_0001.CR3", "IMG_0001.CR3.xmp"},
       false,
       {"IMG_0001.CR3 -> IMG_0001.CR3", "IMG_0001.CR3.xmp -> IMG_0001.CR3.xmp", "img_0001.xmp -> IMG_0001.xmp"}},
      {{"img_0001.xmp"}, false, {"img_0001.xmp -> img_0001.xmp"}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    // Builds new folders for each case, so one plan cannot affect the next.
    Shoot s(files);
    auto p = s.run(c.chosen, c.jpeg);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(names(*p), c.expected) << c.chosen.size() << " chosen, jpeg " << c.jpeg;
    EXPECT_TRUE(p->source_folders.empty());
    EXPECT_TRUE(p->folder_pairs.empty());
    // Sources are reported under their resolved path, so the source folder is resolved too before
    // comparing.
    for (const auto& x : p->planned) EXPECT_EQ(x.source.parent_path(), fs::canonical(s.src));
  }
}

TEST(TransferPlan, NamesTakenInTheDestinationMoveTheWholeGroup) {
  Shoot s({"IMG_0001.CR3", "IMG_0001.xmp"});
  // Blocks the plain name through the sidecar alone, although the raw file's own name is free.
  write(s.dst / "IMG_0001.xmp", "old");
  // A dangling link takes its name like any entry: nothing is ever written through it.
  fs::create_symlink(s.dst / "nowhere", s.dst / "IMG_0001 (1).CR3");
  auto p = s.run({"IMG_0001.CR3"}, false);
  ASSERT_TRUE(p) << p.error();
  // The plain name fails on the .xmp and "(1)" fails on the .CR3, so both files get "(2)".
  // Numbering them separately would break the pair.
  EXPECT_EQ(names(*p), (Names{"IMG_0001.CR3 -> IMG_0001 (2).CR3", "IMG_0001.xmp -> IMG_0001 (2).xmp"}));
  EXPECT_EQ(p->planned[0].destination, s.dst / "IMG_0001 (2).CR3");
}

TEST(TransferPlan, AFileAlreadyThereWithTheSameBytesIsTakenAsPresent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> there;  // destination name -> content
    bool into_source = false;  // the destination is the source folder itself
    Names expected;
    std::vector<bool> present;
  };
  // "data of A.jpg" and "data of B.jpg" have the same length, so the second row fails unless the
  // bytes themselves are read. In the group row the matching sidecar does not count as taken, so
  // both files keep the plain name.
  const std::vector<Case> cases = {
      {"the same bytes: the same name, present", {{"A.jpg", "data of A.jpg"}}, false, {"A.jpg -> A.jpg"}, {true}},
      {"other bytes: a new name", {{"A.jpg", "data of B.jpg"}}, false, {"A.jpg -> A (1).jpg"}, {false}},
      {"present under the next name", {{"A.jpg", "other"}, {"A (1).jpg", "data of A.jpg"}}, false,
       {"A.jpg -> A (1).jpg"}, {true}},
      {"the group: one member present, the other copied", {{"A.xmp", "data of A.xmp"}}, false,
       {"A.jpg -> A.jpg", "A.xmp -> A.xmp"}, {false, true}},
      {"never the source itself", {}, true, {"A.jpg -> A (1).jpg", "A.xmp -> A (1).xmp"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s({"A.jpg", "A.xmp"});
    for (const auto& [name, bytes] : c.there) write(s.dst / name, bytes);
    // A single expected line stands for a case without the sidecar, which would otherwise join the
    // plan.
    if (c.expected.size() == 1) fs::remove(s.src / "A.xmp");  // a photo alone
    std::vector<fs::path> paths{s.src / "A.jpg"};
    // With the source folder as destination, "A.jpg" trivially equals itself. Calling it present
    // would make no copy, so it has to get a new name.
    auto p = plan(paths, c.into_source ? s.src : s.dst, false);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(names(*p), c.expected);
    std::vector<bool> present;
    for (const auto& x : p->planned) present.push_back(x.present);
    EXPECT_EQ(present, c.present);
  }
}

TEST(TransferPlan, TwoFoldersWithTheSameName) {
  TempDir t;
  write(t / "A/IMG_0001.CR3", "a");
  write(t / "B/IMG_0001.CR3", "b");
  fs::create_directory(t / "dst");
  auto p = plan({t / "A/IMG_0001.CR3", t / "B/IMG_0001.CR3"}, t / "dst", false);
  ASSERT_TRUE(p) << p.error();
  // The destination is still empty here, so the second file can only learn of the clash from names
  // already given out within this plan.
  EXPECT_EQ(names(*p), (Names{"IMG_0001.CR3 -> IMG_0001.CR3", "IMG_0001.CR3 -> IMG_0001 (1).CR3"}));
}

TEST(TransferPlan, FolderSources) {
  TempDir t;
  write(t / "Shoot/a.CR3", "1");
  // A folder travels whole: hidden files and files that are not photos are planned too, unlike
  // "notes.txt" chosen by itself, which is refused.
  write(t / "Shoot/.hidden", "2");
  write(t / "Shoot/notes.txt", "3");
  write(t / "Shoot/Day 2/b.NEF", "4");
  write(t / "Shoot/Day 2/.kavro-transfer-Pr0be1", "");  // a probe a killed run left
  // An empty folder of the same name is not taken for the remains of an earlier run, so the plan
  // uses "Shoot (1)".
  fs::create_directories(t / "dst/Shoot");
  // Gives the folder twice, plus a file and a subfolder that it already covers. Each file must
  // still be planned once, and one folder pair must come out.
  auto p = plan({t / "Shoot", t / "Shoot/a.CR3", t / "Shoot", t / "Shoot/Day 2"}, t / "dst", true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->folder_pairs, (std::vector<std::pair<fs::path, fs::path>>{{t / "Shoot", t / "dst/Shoot (1)"}}));
  EXPECT_EQ(p->source_folders, (std::vector<fs::path>{t / "Shoot", t / "Shoot/Day 2"}));
  EXPECT_TRUE(fs::is_directory(t / "dst/Shoot (1)/Day 2"));
  std::vector<std::string> planned;
  for (const auto& x : p->planned) planned.push_back(fs::relative(x.destination, t / "dst").native());
  // Sorted so that the test does not depend on the order in which the folder is read.
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, (Names{"Shoot (1)/.hidden", "Shoot (1)/Day 2/b.NEF", "Shoot (1)/a.CR3", "Shoot (1)/notes.txt"}));
}

TEST(TransferPlan, AFolderARunLeftIsWalkedAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> there;  // under dst/Shoot: name -> content
    const char* folder;                                        // the folder planned into
    std::vector<bool> present;                                 // a.CR3, Day 2/b.NEF
  };
  // A folder is used again when it holds a matching file and nothing foreign; a leftover temporary
  // file does not count against it. The foreign "c.CR3" forces a new folder in the third row but
  // not in the last, where both remaining sources already have their copy.
  const std::vector<Case> cases = {
      {"part of the folder, byte for byte", {{"a.CR3", "1"}, {".kavro-transfer-Ab12Cd", "cut"}}, "Shoot",
       {true, false}},
      {"deeper part", {{"Day 2/b.NEF", "4"}}, "Shoot", {false, true}},
      {"another file there", {{"a.CR3", "1"}, {"c.CR3", "5"}}, "Shoot (1)", {false, false}},
      {"other bytes", {{"a.CR3", "2"}}, "Shoot (1)", {false, false}},
      // A move that died while it removed the sources: c.CR3's source is
      // gone, everything still in the folder has its copy.
      {"a move cut short", {{"a.CR3", "1"}, {"Day 2/b.NEF", "4"}, {"c.CR3", "5"}}, "Shoot", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write(t / "Shoot/a.CR3", "1");
    write(t / "Shoot/Day 2/b.NEF", "4");
    write(t / "Shoot/.kavro-transfer-Pr0be1", "");  // a probe a killed run left: neither planned nor missing
    fs::create_directories(t / "dst/Shoot");
    for (const auto& [name, bytes] : c.there) write(t / "dst/Shoot" / name, bytes);
    auto p = plan({t / "Shoot"}, t / "dst", false);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->folder_pairs, (std::vector<std::pair<fs::path, fs::path>>{{t / "Shoot", t / "dst" / c.folder}}));
    // A map ignores the plan order, and comparing it whole also proves that the leftover probe was
    // not planned.
    std::map<std::string, bool> present;
    for (const auto& x : p->planned)
      present[fs::relative(x.destination, t / "dst" / c.folder).native()] = x.present;
    EXPECT_EQ(present, (std::map<std::string, bool>{{"a.CR3", c.present[0]}, {"Day 2/b.NEF", c.present[1]}}));
  }
}

// Reading what is already there stops at a cancel, between files and inside
// a large file, and tells how far it got.
TEST(TransferPlan, CheckingWhatIsThereStopsAtACancel) {
  struct Case {
    const char* name;
    std::size_t size;     // bytes of each photo
    int cancel_at_call;   // the cancel answers true from this call on
  };
  // 1000 bytes keep each file small, so the stop falls between files. 5u << 20 is 5 MiB, long
  // enough for the cancel to be asked several times during one comparison.
  const Case cases[] = {{"between files", 1000, 0}, {"inside a large file", 5u << 20, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s({});
    std::vector<fs::path> paths;
    for (int k = 0; k < 4; ++k) {
      const std::string name = "IMG_" + std::to_string(k) + ".jpg";
      // The parentheses matter: they ask for that many copies of the letter, while braces would
      // make a two-character string. Each photo gets its own letter, so it matches only its own
      // copy.
      const std::string bytes(c.size, static_cast<char>('a' + k));
      write(s.src / name, bytes);
      write(s.dst / name, bytes);  // copied before
      paths.push_back(s.src / name);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    int calls = 0;
    bool stop = false;
    // With cancel_at_call at 0 the counter is skipped and only stop counts. With 3, the first two
    // calls answer false and the third answers true.
    Cancel cancel = [&] { return stop || (c.cancel_at_call > 0 && ++calls >= c.cancel_at_call); };
    PlanProgress progress = [&](std::uint64_t done, std::uint64_t total) {
      told.emplace_back(done, total);
      if (c.cancel_at_call == 0) stop = true;  // after the first file
    };
    auto p = plan(paths, s.dst, false, cancel, progress);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "TRANSFER_CANCELLED");
    if (c.cancel_at_call == 0) {
      // One report, one file of four: the cancel raised during that report was seen before the
      // second file was finished.
      EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}}));
    } else {
      EXPECT_TRUE(told.empty());  // stopped inside the first file
    }
  }
}

TEST(TransferPlan, FolderFaults) {
  TempDir t;
  write(t / "Shoot/a.CR3", "1");
  fs::create_directories(t / "Shoot/out");
  // Copying a folder into itself would keep adding to what is being read, so both a subfolder and
  // the folder itself are refused.
  EXPECT_EQ(plan({t / "Shoot"}, t / "Shoot/out", false).error(), "DESTINATION_INSIDE_SOURCE");
  EXPECT_EQ(plan({t / "Shoot"}, t / "Shoot", false).error(), "DESTINATION_INSIDE_SOURCE");
  // The refusal comes before any destination folder is made there.
  EXPECT_FALSE(fs::exists(t / "Shoot/out/Shoot"));

  write(t / "Linked/sub/a.CR3", "1");
  fs::create_symlink(t / "Shoot/a.CR3", t / "Linked/sub/z.CR3");
  fs::create_directory(t / "dst");
  EXPECT_EQ(plan({t / "Linked"}, t / "dst", false).error(), "TRANSFER_SYMLINK_OR_SPECIAL_FILE");
  EXPECT_TRUE(fs::is_directory(t / "dst/Linked/sub"));  // folders made so far stay

  write(t / "Piped/a.CR3", "1");
  ASSERT_EQ(::mkfifo((t / "Piped/p").c_str(), 0600), 0);
  EXPECT_EQ(plan({t / "Piped"}, t / "dst", false).error(), "TRANSFER_SYMLINK_OR_SPECIAL_FILE");

  int calls = 0;
  // The first question is answered false and the second true, so the stop happens after planning
  // has begun.
  auto cancelled = plan({t / "Shoot"}, t / "dst", false, [&] { return ++calls > 1; });
  EXPECT_EQ(cancelled.error(), "TRANSFER_CANCELLED");
}

TEST(TransferPlan, ChosenPathFaults) {
  TempDir t;
  write(t / "a.CR3", "1");
  write(t / "notes.txt", "2");
  write(t / "k1.CR3", "3");
  // The escape takes exactly four digits, so the "1" after it is a separate character. This stem
  // is four bytes long and "k1" is two, though both are equal in lower case.
  write(t / "\u212A1.xmp", "4");  // KELVIN SIGN: lower-cases to "k" but is three bytes
  write(t / "kelvin/\u212A1.CR3", "6");
  // Cutting "k1.xmp" after the four bytes of the other stem would leave "mp". The opposite pair,
  // cut after two bytes, would split the three-byte character, so both directions are refused.
  write(t / "kelvin/k1.xmp", "7");  // its name cut after four bytes would lose its extension
  fs::create_directory(t / "dst");
  fs::create_symlink(t / "a.CR3", t / "link.CR3");
  write(t / "b.CR3", "5");
  fs::create_symlink(t / "a.CR3", t / "b.xmp");
  // In the last row the length 3 is needed to keep the NUL byte; without it the string would end
  // after "a".
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {t / "link.CR3", "SYMLINK_NOT_SUPPORTED"},
      {t / "missing.CR3", "No such file or directory (os error 2)"},
      {t / "notes.txt", "UNSUPPORTED_TRANSFER_FILE"},
      {"/etc/passwd", "PROTECTED_FOLDER"},
      {t / "k1.CR3", "INVALID_PAIR_NAME"},
      {t / "kelvin/\u212A1.CR3", "INVALID_PAIR_NAME"},
      {t / "b.CR3", "TRANSFER_SYMLINK_OR_SPECIAL_FILE"},  // its sidecar is a link
      {std::string("a\0b", 3), base::kNulPathText},
  };
  for (const auto& [path, expected] : cases) {
    auto p = plan({path}, t / "dst", false);
    ASSERT_FALSE(p) << path;
    EXPECT_EQ(p.error(), expected) << path;
  }
}

TEST(TransferPlan, ClipboardPaths) {
  TempDir t;
  write(t / "src/IMG_0001.CR3", "1");
  write(t / "src/IMG_0001.xmp", "2");
  write(t / "src/IMG_0001.JPG", "3");
  fs::create_directories(t / "folder");
  fs::create_symlink(t / "folder", t / "folder-link");
  fs::create_symlink(t / "src/IMG_0001.CR3", t / "file-link");
  fs::create_directories(t / "scratch");
  const char* old = std::getenv("TMPDIR");
  // The text is copied because changing TMPDIR may invalidate the pointer. From then on old serves
  // only to tell whether the variable existed.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", (t / "scratch").c_str(), 1);

  const std::string raw = (t / "src/IMG_0001.CR3").native();
  auto with_jpeg = clipboard_paths({raw, (t / "folder-link").native()}, true);
  ASSERT_TRUE(with_jpeg) << with_jpeg.error();
  // The reply holds source paths, not planned destinations: the photo is followed by its
  // companions, and the folder link is replaced by the folder it leads to.
  EXPECT_EQ(*with_jpeg, (Names{raw, (t / "src/IMG_0001.JPG").native(), (t / "src/IMG_0001.xmp").native(),
                               (t / "folder").native()}));
  auto without = clipboard_paths({raw}, false);
  ASSERT_TRUE(without);
  // The raw file and its sidecar, without the JPEG.
  EXPECT_EQ(without->size(), 2u);
  EXPECT_EQ(clipboard_paths({"/etc"}, false).error(), "PROTECTED_FOLDER");
  EXPECT_EQ(clipboard_paths({(t / "file-link").native()}, false).error(), "SYMLINK_NOT_SUPPORTED");
  EXPECT_TRUE(fs::is_empty(t / "scratch"));  // the throw-away folder goes on every outcome

  // An early return from an ASSERT above would skip this restore, so TMPDIR would keep pointing at
  // the scratch folder.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace

namespace {

// Empty files "<stem>" and "<stem> (1)" ... "<stem> (99999)".
void take_every_name(const fs::path& folder, const std::string& stem) {
  // Makes 100000 entries, n = 0 being the bare stem. Both the number range and the format must
  // match what the planner tries, or one name would stay free.
  for (unsigned n = 0; n <= 99999; ++n) {
    const fs::path p = folder / (n == 0 ? stem : stem + " (" + std::to_string(n) + ")");
    // O_EXCL makes the open fail if the name exists, so each pass is known to add a new entry.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // In a helper this leaves only the helper; the calling test goes on.
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  }
}

TEST(TransferPlan, EveryNameTaken) {
  TempDir t;
  // Without an extension the file has to be recognised by its first bytes. The space after the
  // last escape ends it; an "a" directly behind would be read as another hex digit.
  write(t / "src/Shoot", "\xFF\xD8\xFF\xE0 a photo without an extension");
  fs::create_directories(t / "dst");
  take_every_name(t / "dst", "Shoot");
  // A group that finds no free name is refused rather than silently left out.
  EXPECT_EQ(plan({t / "src/Shoot"}, t / "dst", false).error(), "TOO_MANY_NAME_CONFLICTS");
  // The same files block folder names too, because a folder cannot take a name that a file holds.
  EXPECT_EQ(unique_dir(t / "dst", "Shoot").error(), "TOO_MANY_NAME_CONFLICTS");
}

}  // namespace
