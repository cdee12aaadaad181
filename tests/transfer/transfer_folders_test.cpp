/*
 * Checks making, renaming and probing folders, first by calling the transfer functions directly
 * and then by sending named commands through a Harness. Each test builds real entries on disk,
 * runs a table of cases, and compares the returned path or exact error text before looking at what
 * is left on disk. Tables run from top to bottom in one directory, so a later row may rely on what
 * an earlier row made or moved. Process-wide state, namely environment variables and the hooks in
 * transfer::detail, has to be put back before other code runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.hpp"
#include "transfer/transfer.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

// Sets an environment variable for one scope.
class Env {
 public:
  // Saves the old value before changing it, and copies it into a string because the pointer from
  // getenv may stop being valid once the environment changes. A null value removes the variable.
  // Only the pointer to the name is kept, so the name must outlive this object, as a literal does.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was absent is removed again, not left as an empty string. Nested objects
  // unwind in reverse: in ProtectedPaths, no_home first brings back "/home/someone", then home
  // restores the value from before the test.
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable did not exist, which differs from one that existed with empty text.
  std::optional<std::string> old_;
};

// Encodes one character as UTF-8 in one or two bytes, so it is right only up to 0x7FF. For 0x85
// the lead byte is 0xC0 | 2 = 0xC2 and the next is 0x80 | 5 = 0x85.
std::string code_point(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

TEST(TransferFolders, SafeName) {
  // Dots, blanks and a colon are accepted as long as the name does not begin with a dot: "x.."
  // passes while ".h" below is refused.
  for (const char* ok : {"New folder", "  spaced  ", "ā", "a:b", "a.b", "x..", "Σ…", "-dash"})
    EXPECT_TRUE(transfer::safe_name(ok)) << ok;
  // The last two are not valid UTF-8: 0xFF never occurs in it, and 0xC0 0xAF is an overlong form
  // of the slash.
  std::vector<std::string> refused = {"", ".", "..", ".h", ".cache", "a/b", "/", "a\\b", "bad\xFF", "\xC0\xAF"};
  // The first pass puts a real NUL byte in the middle, giving a three-byte string, so the name has
  // to be judged by its full length and not as a C string.
  for (char32_t cp = 0; cp <= 0x1F; ++cp) refused.push_back("a" + code_point(cp) + "b");
  // 0x7F is one byte but 0x80 to 0x9F take two, so this range tests decoded characters, not single
  // bytes.
  for (char32_t cp = 0x7F; cp <= 0x9F; ++cp) refused.push_back("a" + code_point(cp) + "b");
  for (const auto& name : refused) {
    auto r = transfer::safe_name(name);
    // Stops here on an unexpected success, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "INVALID_FOLDER_NAME");
  }
  EXPECT_TRUE(transfer::safe_name("a" + code_point(0xA0) + "b"));  // no-break space is a character like any
}

TEST(TransferFolders, ProtectedPaths) {
  // Fixes the home folder and user name, so the rows do not depend on who runs the test.
  Env home("HOME", "/home/someone");
  Env user("USER", "someone");
  struct Case {
    const char* path;
    bool is_protected;
  };
  // The rows show different reaches. Under /usr, /etc or /proc deeper paths are protected too,
  // while /srv, /root and a mounted card protect the folder itself and leave its contents free.
  // Extra slashes and "." do not matter, as "//home//someone/." shows, but letter case does:
  // "/USR" is free.
  const Case cases[] = {
      {"/media/someone/Card", true},     {"/media/someone/Card/", true},   {"/media/someone/Card/DCIM", false},
      {"/media/Card", true},             {"/media/someone", true},         {"/run/media/someone/USB", true},
      {"/run/media/other/USB", false},   {"/mnt/disk", true},              {"/mnt/disk/photos", false},
      {"/", true},                       {"/home", true},                  {"/media", true},
      {"/mnt", true},                    {"/run", true},                   {"/run/media", true},
      {"/usr", true},                    {"/usr/local/share", true},       {"/etc/hosts", true},
      {"/var", true},                    {"/var/lib", false},              {"/var/lib/dpkg", true},
      {"/var/tmp", false},               {"/opt/tool", true},              {"/srv", true},
      {"/srv/photos", false},            {"/boot/efi", true},              {"/root", true},
      {"/root/photos", false},           {"/proc/1", true},                {"/sys/x", true},
      {"/dev/sda", true},                {"/bin/x", true},                 {"/sbin/x", true},
      {"/lib/x", true},                  {"/lib64/x", true},               {"/tmp", false},
      {"/home/someone", true},           {"/home/someone/", true},         {"//home//someone/.", true},
      {"/home/someone/Pictures", false}, {"/home/other", false},           {"/USR", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::is_protected(c.path), c.is_protected) << c.path;

  // Without HOME no personal folder is known, so "/home/someone" becomes free, while "/home" stays
  // protected because it does not depend on the variable.
  Env no_home("HOME", nullptr);
  EXPECT_FALSE(transfer::is_protected("/home/someone"));
  EXPECT_TRUE(transfer::is_protected("/home"));
}

TEST(TransferFolders, SameComponents) {
  EXPECT_TRUE(transfer::same_components("/a//b/", "/a/b"));
  EXPECT_TRUE(transfer::same_components("/a/./b", "/a/b"));
  // ".." is not folded away: if /a is a link, /a/../b can lead somewhere other than /b, so text
  // alone cannot call them equal.
  EXPECT_FALSE(transfer::same_components("/a/../b", "/b"));
  EXPECT_FALSE(transfer::same_components("/a/B", "/a/b"));
  EXPECT_FALSE(transfer::same_components("a/b", "/a/b"));
}

TEST(TransferFolders, CreateFolder) {
  TempDir t;
  fs::create_directory(t / "Taken");
  write(t / "file", "x");
  // Points back at the temporary directory itself, so "link/Taken" and "Taken" are one folder.
  fs::create_directory_symlink(t.path(), t / "link");
  fs::create_directory_symlink(t / "Taken", t / "Taken link");
  struct Case {
    fs::path parent;
    std::string name;
    std::expected<std::string, std::string> result;
  };
  // "Via link" is made twice without a clash because the two parents resolve to different folders.
  // In the last row both parent and name are bad, and the name error wins, so the name is checked
  // before the parent is looked up.
  const Case cases[] = {
      {t.path(), "New folder", (t / "New folder").string()},
      // A parent behind a link (a home folder on another disk) is the
      // folder the user chose: the new one is made where the link leads.
      {t / "link", "Via link", (t / "Via link").string()},
      {t / "link" / "Taken", "Via link", (t / "Taken" / "Via link").string()},
      // The new name is never followed.
      {t.path(), "Taken link", std::unexpected("File exists (os error 17)")},
      {t / "Taken" / ".." / "Taken", "Inside", (t / "Taken" / "Inside").string()},
      {t.path(), "  spaced", (t / "  spaced").string()},
      {t.path(), "Taken", std::unexpected("File exists (os error 17)")},
      {t.path(), "file", std::unexpected("File exists (os error 17)")},
      {t.path(), ".cache", std::unexpected("INVALID_FOLDER_NAME")},
      {t.path(), "a/b", std::unexpected("INVALID_FOLDER_NAME")},
      {t / "file", "x", std::unexpected("FOLDER_UNAVAILABLE")},
      {t / "missing", "x", std::unexpected("No such file or directory (os error 2)")},
      {t / "missing", "..", std::unexpected("INVALID_FOLDER_NAME")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = transfer::create_folder(c.parent, c.name);
    // Compares the whole result, so one line covers both the returned path and the error text.
    EXPECT_EQ(r, c.result);
    if (r) {
      EXPECT_TRUE(fs::is_directory(*r));
    }
  }
  // A missing parent is reported, not created on the way.
  EXPECT_FALSE(fs::exists(t / "missing"));
  EXPECT_FALSE(fs::exists(t / "Taken" / "Taken link"));
}

TEST(TransferFolders, CreateFolderRefusesALinkPutInItsPlace) {
  TempDir t;
  fs::create_directory(t / "elsewhere");
  // The new folder is replaced by a link the moment it is made.
  transfer::detail::after_folder_made = [](const fs::path& made) {
    // Removal works because the new folder is still empty. The link then takes the same name, so a
    // later look at that path by name would land in "elsewhere".
    fs::remove(made);
    fs::create_directory_symlink(made.parent_path() / "elsewhere", made);
  };
  auto r = transfer::create_folder(t.path(), "New");
  // The hook is global. Left in place, it would also swap the folders made by the later
  // create_folder calls.
  transfer::detail::after_folder_made = nullptr;
  EXPECT_EQ(r, std::unexpected(std::string("SYMLINK_NOT_SUPPORTED")));
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));

  // The chosen parent, reached through a link, is resolved; then its real
  // folder (or one above it) is replaced by a link before it is opened.
  fs::create_directories(t / "real" / "shoot");
  fs::create_directory_symlink(t / "real", t / "chosen");
  // The first pass swaps the last component of the resolved parent, the second swaps a folder
  // above it, so checking the last component alone would not pass both.
  for (const char* swapped : {"real/shoot", "real"}) {
    // The lambda below captures nothing and can name target only because it is static. It is
    // assigned separately because a static initialiser would run on the first pass only.
    static fs::path target;
    target = t / swapped;
    transfer::detail::before_parent_opened = [](const fs::path&) {
      fs::rename(target, target.string() + " moved");
      fs::create_directory_symlink(target.parent_path() / "elsewhere", target);
    };
    // Gives the link a full tree to lead into. With "real" swapped, real/shoot still exists as
    // elsewhere/shoot, so the refusal comes from the link and not from a missing folder.
    fs::create_directories(target.parent_path() / "elsewhere" / "shoot");
    auto swapped_r = transfer::create_folder(t / "chosen" / "shoot", "New");
    transfer::detail::before_parent_opened = nullptr;
    EXPECT_EQ(swapped_r, std::unexpected(std::string("SYMLINK_NOT_SUPPORTED"))) << swapped;
    // The two places where a followed link would put the folder: elsewhere/New when "real/shoot"
    // is swapped, elsewhere/shoot/New when "real" is.
    EXPECT_FALSE(fs::exists(target.parent_path() / "elsewhere" / "New")) << swapped;
    EXPECT_FALSE(fs::exists(target.parent_path() / "elsewhere" / "shoot" / "New")) << swapped;
    // Removes the link itself, not what it leads to, which frees the name so the real folder can
    // move back for the next pass.
    fs::remove(target);
    fs::rename(target.string() + " moved", target);
  }
  // The same call with no swap succeeds, which shows that the refusals came from the swap. The
  // reply names the real folder, not the "chosen" link.
  auto through_link = transfer::create_folder(t / "chosen" / "shoot", "New");
  EXPECT_EQ(through_link, (t / "real" / "shoot" / "New").string());
}

TEST(TransferFolders, RenameFolder) {
  TempDir t;
  // Makes the temporary "home" the user's home folder, so renaming it must be refused like a real
  // one.
  Env home("HOME", (t / "home").c_str());
  fs::create_directories(t / "home/Shoot");
  write(t / "home/Shoot/a.jpg", "x");
  fs::create_directories(t / "home/Other");
  write(t / "home/file", "x");
  fs::create_directory_symlink(t / "home/Other", t / "home/OtherLink");
  fs::create_directory_symlink(t / "home", t / "homelink");
  // The target is never created. A check that follows links would see this name as free, although
  // the entry exists.
  fs::create_symlink(t / "home/gone", t / "home/Dangling");
  const fs::path h = t / "home";
  struct Case {
    fs::path folder;
    std::string name;
    std::expected<std::string, std::string> result;
  };
  // The refused rows leave "Shoot" in place for the next ones. The last two really move it, first
  // to "Shoot 2" and then to "shoot", so they must stay last and in this order.
  const Case cases[] = {
      {h / "Shoot", "Shoot", (h / "Shoot").string()},
      {h / "Shoot/", "Shoot", (h / "Shoot").string()},
      {h / "Shoot", "Other", std::unexpected("FOLDER_NAME_EXISTS")},
      {h / "Shoot", "file", std::unexpected("FOLDER_NAME_EXISTS")},
      {h / "Shoot", "Dangling", std::unexpected("File exists (os error 17)")},
      {h / "OtherLink", "New", std::unexpected("SYMLINK_NOT_SUPPORTED")},
      {h / "file", "New", std::unexpected("PROTECTED_FOLDER")},
      {h, "New", std::unexpected("PROTECTED_FOLDER")},
      {"/", "New", std::unexpected("PROTECTED_FOLDER")},
      {h / "missing", "New", std::unexpected("No such file or directory (os error 2)")},
      {h / "Shoot", ".New", std::unexpected("INVALID_FOLDER_NAME")},
      {h / "Shoot", "a\\b", std::unexpected("INVALID_FOLDER_NAME")},
      {fs::path(std::string("/tmp\0x", 6)), "New", std::unexpected("file name contained an unexpected NUL byte")},
      // A link in a parent component is resolved: the reply is the real new path.
      {t / "homelink/Shoot", "Shoot 2", (h / "Shoot 2").string()},
      {h / "Shoot 2", "shoot", (h / "shoot").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " -> " + c.name);
    auto r = transfer::rename_folder_paths(c.folder, c.name);
    // Turns the reply into text that can be compared: it starts as the error, or as an empty
    // placeholder on success, which the next line replaces with the new path.
    std::expected<std::string, std::string> text = std::unexpected(r ? "" : r.error());
    if (r) text = base::path_text(r->to);
    EXPECT_EQ(text, c.result);
  }
  // The photo travelled with its folder through both renames.
  EXPECT_TRUE(fs::exists(h / "shoot/a.jpg"));
  EXPECT_FALSE(fs::exists(h / "Shoot"));
  // The refused rename did not overwrite the link.
  EXPECT_TRUE(fs::is_symlink(h / "Dangling"));
}

TEST(TransferFolders, FolderAccess) {
  TempDir t;
  Env home("HOME", (t / "home").c_str());
  fs::create_directories(t / "home/Shoot");
  fs::create_directory_symlink(t / "home/Shoot", t / "link");
  struct Case {
    fs::path folder;
    const char* json;
  };
  // Unusable paths, missing or holding a NUL byte, give false for both answers instead of an
  // error. A link is judged by the folder it leads to. The home folder can be written in but not
  // renamed, because it is protected.
  const Case cases[] = {
      {t / "missing", R"({"renameable":false,"writable":false})"},
      {t / "home/Shoot", R"({"renameable":true,"writable":true})"},
      {t / "link", R"({"renameable":true,"writable":true})"},
      {t / "home", R"({"renameable":false,"writable":true})"},
      {fs::path(std::string("a\0b", 3)), R"({"renameable":false,"writable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump(transfer::folder_access(c.folder)), c.json) << c.folder;

  auto root = transfer::folder_access("/");
  // Only this answer is checked, since whether "/" is writable depends on who runs the test.
  EXPECT_FALSE(root["renameable"].get<bool>());

  if (::geteuid() != 0) {  // write permission does not bind the superuser
    // Renaming changes an entry in the parent folder, so taking write permission from "home"
    // blocks renaming "Shoot" although "Shoot" itself stays writable.
    fs::permissions(t / "home", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(base::dump(transfer::folder_access(t / "home/Shoot")), R"({"renameable":false,"writable":true})");
  }
}

}  // namespace

namespace {

using testing_support::Harness;

TEST(FolderCommands, CreateAccessReveal) {
  Harness h;
  const fs::path home = h.home();
  write(home / "file.jpg", "x");

  auto created = h.call("folder_create", {{"parent", home.string()}, {"name", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_EQ(Harness::value(created), (home / "Shoot").string());
  auto again = h.call("folder_create", {{"parent", home.string()}, {"name", "Shoot"}});
  EXPECT_EQ(Harness::value(again), "File exists (os error 17)");
  EXPECT_EQ(Harness::value(h.call("folder_create", {{"parent", home.string()}, {"name", ".."}})), "INVALID_FOLDER_NAME");
  // Leaving out the name fails the command.
  EXPECT_FALSE(h.call("folder_create", {{"parent", home.string()}}).ok);

  EXPECT_EQ(h.call("folder_access", {{"path", (home / "Shoot").string()}}).json,
            R"({"renameable":true,"writable":true})");
  EXPECT_EQ(h.call("folder_access", {{"path", home.string()}}).json, R"({"renameable":false,"writable":true})");
  EXPECT_EQ(h.call("folder_access", {{"path", (home / "missing").string()}}).json,
            R"({"renameable":false,"writable":false})");

  struct Case {
    std::string path;
    bool ok;
    std::string value;
  };
  // The first path is cleaned before use, and success carries no value, so the reply is null. The
  // error values keep their quotes because raw JSON is compared here.
  const Case cases[] = {
      {(home / "Shoot/../Shoot/").string(), true, "null"},
      {(home / "file.jpg").string(), false, "\"FOLDER_UNAVAILABLE\""},
      {(home / "missing").string(), false, "\"No such file or directory (os error 2)\""},
  };
  for (const auto& c : cases) {
    auto r = h.call("folder_reveal", {{"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.json, c.value) << c.path;
  }
  // One entry means that the two refused paths never reached the host, and it is the cleaned path
  // without ".." or the trailing slash.
  EXPECT_EQ(h.host().opened(), std::vector<std::string>{(home / "Shoot").string()});
}

}  // namespace

namespace {

// Only the path and rating vary, as the tests follow rows by path. No file has to exist for a row
// to be saved.
base::Json mark(const std::string& path, int rating) {
  return {{"path", path}, {"rating", rating}, {"label", "red"}, {"pick", 1}};
}

TEST(FolderCommands, RenameCarriesCatalogueRows) {
  Harness h;
  const fs::path home = h.home();
  fs::create_directories(home / "Shoot/Day 1");
  fs::create_directory_symlink(home, home / "Linked");
  const std::string shoot = (home / "Shoot").string();
  const std::string photo = shoot + "/Day 1/a.jpg";
  // The second row lies in "Shootx", whose text begins with "Shoot" although it is another folder.
  // Replacing a bare text prefix would wrongly move it.
  ASSERT_TRUE(h.call("save_marks", {{"marks", {mark(photo, 4), mark(shoot + "x/b.jpg", 2)}}}).ok);
  ASSERT_TRUE(h.call("favorite", {{"path", shoot}, {"add", true}}).ok);

  struct Case {
    std::string path, name;
    bool ok;
    std::string reply;
  };
  const std::string trip = (home / "Trip").string();
  // The real rename comes last, because the rows before it need "Shoot" to keep its name.
  const Case cases[] = {
      {shoot, "Shoot", true, shoot},                                  // same name: nothing moves
      {(home / "Linked").string(), "X", false, "SYMLINK_NOT_SUPPORTED"},
      {home.string(), "X", false, "PROTECTED_FOLDER"},
      {shoot, "a/b", false, "INVALID_FOLDER_NAME"},
      {shoot, "Trip", true, trip},
  };
  for (const auto& c : cases) {
    auto r = h.call("folder_rename", {{"path", c.path}, {"name", c.name}});
    EXPECT_EQ(r.ok, c.ok) << c.path << " -> " << c.name;
    EXPECT_EQ(Harness::value(r), c.reply) << c.path << " -> " << c.name;
  }
  EXPECT_TRUE(fs::is_directory(home / "Trip/Day 1"));

  // Three paths are asked for and two rows return: the old photo path no longer has one.
  auto marks = Harness::value(h.call("load_marks", {{"paths", {trip + "/Day 1/a.jpg", photo, shoot + "x/b.jpg"}}}));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0]["path"], trip + "/Day 1/a.jpg");
  EXPECT_EQ(marks[1]["path"], shoot + "x/b.jpg");  // a sibling with the same prefix stays
  EXPECT_EQ(Harness::value(h.call("favorites")), base::Json::array({trip}));

  // Through a linked parent: rows stored under the path as sent go to the resolved new path.
  const std::string via_link = (home / "Linked/Trip").string();
  // Stores the row under the linked spelling, so the rename has to match the path as sent, not
  // just the resolved one.
  ASSERT_TRUE(h.call("save_marks", {{"marks", {mark(via_link + "/c.jpg", 1)}}}).ok);
  auto r = h.call("folder_rename", {{"path", via_link}, {"name", "Trip 2"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(Harness::value(r), (home / "Trip 2").string());
  auto moved = Harness::value(h.call("load_marks", {{"paths", {(home / "Trip 2/c.jpg").string()}}}));
  EXPECT_EQ(moved.size(), 1u);
}

TEST(FolderCommands, RenameIsUndoneWhenTheCatalogueCannotFollow) {
  Harness h;
  fs::create_directories(h.home() / "Shoot");
  // A folder where the catalogue file should be: every connection fails.
  const fs::path catalog = h.state().catalog;
  // Removes the database together with its SQLite side files, so that a folder can take the name.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(catalog.string() + suffix);
  fs::create_directory(catalog);
  auto r = h.call("folder_rename", {{"path", (h.home() / "Shoot").string()}, {"name", "Trip"}});
  EXPECT_FALSE(r.ok);
  // A failed command must leave disk and catalogue in agreement, so the folder has its old name
  // and the new one does not exist.
  EXPECT_TRUE(fs::is_directory(h.home() / "Shoot"));
  EXPECT_FALSE(fs::exists(h.home() / "Trip"));
}

TEST(FolderCommands, Favourites) {
  Harness h;
  EXPECT_EQ(h.call("favorites").json, "[]");
  struct Step {
    std::string path;
    bool add;
  };
  // Adding "/p/b" twice keeps one entry, and removing the unknown "/none" succeeds. Paths are
  // compared as plain text, so a different case or a trailing slash makes a separate favourite.
  const Step steps[] = {{"/p/b", true}, {"/p/B", true}, {"/p/b", true},  {"/p/b/", true},
                        {"/p/a", true}, {"/p/a", false}, {"/none", false}};
  for (const auto& s : steps) {
    auto r = h.call("favorite", {{"path", s.path}, {"add", s.add}});
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
  }
  // Sorted by byte value and not by time of adding: "B" comes before "b" although "/p/b" was added
  // first.
  EXPECT_EQ(h.call("favorites").json, R"(["/p/B","/p/b","/p/b/"])");
  EXPECT_FALSE(h.call("favorite", {{"path", "/p/c"}}).ok);
}

}  // namespace
