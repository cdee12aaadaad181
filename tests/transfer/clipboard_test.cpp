#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.hpp"
#include "transfer/clipboard.hpp"

namespace {

using base::Json;
using testing_support::Harness;
using testing_support::write;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// ---- formats ----

TEST(Clipboard, FileUris) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/a/b.NEF", "file:///a/b.NEF"},
      {"/shoot 1/x~y_z-2.cr3", "file:///shoot%201/x~y_z-2.cr3"},
      {"/caf\xc3\xa9/#1%?.jpg", "file:///caf%C3%A9/%231%25%3F.jpg"},
      {"/line\nbreak", "file:///line%0Abreak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::file_uri(c.path), c.uri);
    EXPECT_EQ(transfer::path_from_uri(c.uri), c.path) << c.uri;
  }
}

TEST(Clipboard, UrisThatAreNoLocalFile) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file://localhost/a", "/a"},
      {"FILE:///a%20b", "/a b"},
      {"file:/kde/style", "/kde/style"},
      {"file:///bad%ff", "/bad\xff"},  // the name's own bytes
      {"file://other.host/a", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:relative", std::nullopt},
      {"http://example.com/a.jpg", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///nul%00.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::path_from_uri(c.uri), c.path) << c.uri;
  // This computer's own name is no other host.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(transfer::path_from_uri(std::string("file://") + name + "/a%20b"), "/a b");
}

TEST(Clipboard, FileListFormats) {
  const Paths paths{"/a b/1.CR3", "/c/2.xmp"};
  EXPECT_EQ(transfer::uri_list(paths), "file:///a%20b/1.CR3\r\nfile:///c/2.xmp\r\n");
  EXPECT_EQ(transfer::copied_files(paths), "copy\nfile:///a%20b/1.CR3\nfile:///c/2.xmp");
  EXPECT_EQ(transfer::plain_text(paths), "/a b/1.CR3\n/c/2.xmp");
  EXPECT_EQ(transfer::paths_from_uri_list(transfer::uri_list(paths)), paths);
  EXPECT_EQ(transfer::paths_from_copied_files(transfer::copied_files(paths)), paths);

  EXPECT_EQ(transfer::paths_from_uri_list("# comment\r\nhttp://x/y\r\n  file:///p  \r\n\r\nfile:///q"),
            (Paths{"/p", "/q"}));
  EXPECT_EQ(transfer::paths_from_copied_files("cut\nfile:///p\nsmb://srv/q"), Paths{"/p"});

  // What file managers send: LF or CR LF endings, a C string's NUL at the
  // end, empty and comment lines; a line with a raw control character is no URI.
  struct Case {
    std::string text;
    Paths paths;
  } lists[] = {
      {std::string("file:///a/1.NEF\r\nfile:///a/2.NEF\r\n\0", 35), {"/a/1.NEF", "/a/2.NEF"}},
      {std::string("file:///a/1.NEF\nfile:///a/2.NEF\0\0", 33), {"/a/1.NEF", "/a/2.NEF"}},
      {"\n# from a file manager\n\nfile:///a/1.NEF\n\n", {"/a/1.NEF"}},
      {std::string("file:///a/1\0.NEF\nfile:///a/\x01x\nfile:///a/2.NEF", 45), {"/a/2.NEF"}},
  };
  for (const auto& c : lists) EXPECT_EQ(transfer::paths_from_uri_list(c.text), c.paths) << c.text;
  struct Copied {
    std::string text;
    std::optional<bool> cut;
    Paths paths;
  } copied[] = {
      {std::string("cut\nfile:///a/1.NEF\nfile:///a/1.xmp\0", 36), true, {"/a/1.NEF", "/a/1.xmp"}},
      {"copy\r\nfile:///a/1.NEF\r\n", false, {"/a/1.NEF"}},
      {"move\nfile:///a/1.NEF", std::nullopt, {}},
  };
  for (const auto& c : copied) {
    auto read = transfer::read_copied_files(c.text);
    ASSERT_EQ(read.has_value(), c.cut.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->cut, *c.cut);
    EXPECT_EQ(read->paths, c.paths);
  }
  EXPECT_TRUE(transfer::paths_from_copied_files("file:///p").empty());
  EXPECT_TRUE(transfer::paths_from_copied_files("").empty());
  EXPECT_TRUE(transfer::uri_list({}).empty());
}

// ---- the commands ----

// A harness with a shoot folder: one raw photo with its sidecar and JPEG twin.
struct ClipboardCommands : ::testing::Test {
  Harness h;
  fs::path shoot = h.home() / "shoot";
  std::string raw, xmp, jpg;

  void SetUp() override {
    {  // one process, many harnesses: start without a remembered copy
      auto guard = transfer::CLIPBOARD.lock.lock();
      ASSERT_TRUE(guard);
      transfer::CLIPBOARD.entry.reset();
    }
    write(shoot / "IMG_0001.CR3", "raw");
    write(shoot / "IMG_0001.xmp", "xmp");
    write(shoot / "IMG_0001.JPG", "jpg");
    shoot = fs::canonical(shoot);
    raw = (shoot / "IMG_0001.CR3").native();
    xmp = (shoot / "IMG_0001.xmp").native();
    jpg = (shoot / "IMG_0001.JPG").native();
  }
  commands::Reply copy(const Paths& paths, bool include_jpeg) {
    return h.call("clipboard_set", {{"paths", paths}, {"includeJpeg", include_jpeg}});
  }
  commands::Reply paste() { return h.call("clipboard_get"); }
  // The paste's files, what it leaves out and its operation as the page receives them.
  // Folders are named again apart from the files.
  static Json pasted(const Paths& paths, const Paths& skipped = {}, bool cut = false, const Paths& missing = {},
                     const Paths& remote = {}, const Paths& unreadable = {}, const Paths& folders = {}) {
    return Json{{"paths", paths},     {"skipped", skipped}, {"cut", cut},
                {"missing", missing}, {"remote", remote},   {"unreadable", unreadable},
                {"folders", folders}, {"links", Paths{}},   {"inaccessible", Paths{}}, {"invalid", Paths{}}};
  }
  // The same with one more kind of item left out by name.
  static Json pasted_without(const Paths& paths, const char* kind, const Paths& left_out) {
    Json out = pasted(paths);
    out[kind] = left_out;
    return out;
  }
};

TEST_F(ClipboardCommands, CopyPutsTheFilesAndPasteGivesTheSelectionAsSent) {
  struct Case {
    bool include_jpeg;
    Paths files;
  } cases[] = {{true, {raw, jpg, xmp}}, {false, {raw, xmp}}};
  for (const auto& c : cases) {
    auto r = copy({raw}, c.include_jpeg);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(Harness::value(r), Json(c.files.size()));
    auto on = h.host().clipboard_content();
    EXPECT_EQ(on[transfer::kUriListTarget], transfer::uri_list(c.files));
    EXPECT_EQ(on[transfer::kCopiedFilesTarget], transfer::copied_files(c.files));
    EXPECT_EQ(on["text/plain"], transfer::plain_text(c.files));
    auto p = paste();
    ASSERT_TRUE(p.ok) << p.json;
    EXPECT_EQ(Harness::value(p), pasted({raw}));
  }
  // A folder travels as itself; the paste still gives the paths as sent.
  const std::string sent = (h.home() / "shoot/").native();
  auto r = copy({sent}, false);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(Harness::value(r), Json(1));
  EXPECT_EQ(Harness::value(paste()), pasted({sent}, {}, false, {}, {}, {}, {sent}));
}

TEST_F(ClipboardCommands, PasteAfterAnotherApplicationGivesItsFiles) {
  ASSERT_TRUE(copy({raw}, true).ok);
  write(shoot / "notes.pdf", "pdf");
  const std::string pdf = (shoot / "notes.pdf").native();
  // A photo whose name is not UTF-8 text is there, but no transfer can name it.
  write(shoot / "odd\xff.NEF", "raw");
  const std::string odd_uri = transfer::file_uri((shoot / "odd\xff.NEF").native());
  const std::string odd_text = (shoot / "odd\xef\xbf\xbd.NEF").native();
  const std::string raw_uri = transfer::file_uri(raw), pdf_uri = transfer::file_uri(pdf),
                    xmp_uri = transfer::file_uri(xmp);
  fs::create_symlink(raw, shoot / "link.CR3");
  const std::string link = (shoot / "link.CR3").native(), link_uri = transfer::file_uri(link);
  // A name longer than the system looks up: not missing, yet it cannot be read.
  const std::string long_name = (shoot / (std::string(300, 'a') + ".CR3")).native(),
                    long_uri = transfer::file_uri(long_name);
  fs::create_directory(shoot / "sub");
  const std::string folder = (shoot / "sub").native(), folder_uri = transfer::file_uri(folder);
  struct Case {
    std::map<std::string, std::string> formats;
    Json pasted;
  } cases[] = {
      // Files no longer there and items of other computers are named; the rest pastes.
      {{{"text/uri-list", "file:///other/a.jpg\r\nhttps://example.com/b.jpg\r\n" + raw_uri +
                              "\r\nfile://nas.local/shoot/c%20d.nef\r\nfile:///bad%ff.nef\r\n" + odd_uri + "\r\n"}},
       pasted({raw}, {}, false, {"/other/a.jpg", "/bad\xef\xbf\xbd.nef"},
              {"https://example.com/b.jpg", "file://nas.local/shoot/c%20d.nef"}, {odd_text})},
      // A file manager's cut is a move; its list wins over the URI list it offers beside it.
      {{{"x-special/gnome-copied-files", "cut\n" + raw_uri}, {"text/uri-list", raw_uri + "\r\n"}},
       pasted({raw}, {}, true)},
      {{{"x-special/gnome-copied-files", "copy\n" + xmp_uri + "\nsmb://nas/x.NEF"}},
       pasted({xmp}, {}, false, {}, {"smb://nas/x.NEF"})},
      // KDE marks its cut beside the URI list.
      {{{"text/uri-list", raw_uri + "\r\n"}, {"application/x-kde-cutselection", "1"}}, pasted({raw}, {}, true)},
      {{{"text/uri-list", raw_uri + "\r\n"}, {"application/x-kde-cutselection", "0"}}, pasted({raw})},
      // An unreadable file-manager text: the URI list is read instead.
      {{{"x-special/gnome-copied-files", "file:///x"}, {"text/uri-list", xmp_uri}}, pasted({xmp})},
      // A list ended by a NUL byte, with a document among the photos: the photos
      // paste, the document is named as left out.
      {{{"text/uri-list", raw_uri + "\n" + pdf_uri + "\n" + std::string(1, '\0')}}, pasted({raw}, {pdf})},
      {{{"text/plain", "/not/a/file/list.jpg"}}, pasted({})},
      {{}, pasted({})},
      // What a transfer would refuse is left out by name and the rest pastes: a
      // symbolic link, an item that cannot be looked up, a "file:" address that
      // names no file. A folder pastes and is named as one.
      {{{"text/uri-list", raw_uri + "\r\n" + link_uri + "\r\n"}}, pasted_without({raw}, "links", {link})},
      {{{"x-special/gnome-copied-files", "cut\n" + long_uri + "\n" + xmp_uri}},
       [&] {
         Json out = pasted_without({xmp}, "inaccessible", {long_name});
         out["cut"] = true;
         return out;
       }()},
      {{{"text/uri-list", "file:relative\r\nfile:///a%zz\r\nfile:///nul%00.jpg\r\n" + raw_uri}},
       pasted_without({raw}, "invalid", {"file:relative", "file:///a%zz", "file:///nul%00.jpg"})},
      {{{"text/uri-list", folder_uri + "\r\n" + raw_uri}}, pasted({folder, raw}, {}, false, {}, {}, {}, {folder})},
  };
  for (const auto& c : cases) {
    h.host().clipboard_from_other(c.formats);
    auto p = paste();
    ASSERT_TRUE(p.ok) << p.json;
    EXPECT_EQ(Harness::value(p), c.pasted);
  }
}

TEST_F(ClipboardCommands, OurOwnCopyNamesWhatIsNoLongerThere) {
  ASSERT_TRUE(copy({raw, jpg}, false).ok);
  fs::remove(jpg);
  EXPECT_EQ(Harness::value(paste()), pasted({raw}, {}, false, {jpg}));
}

TEST_F(ClipboardCommands, AfterAMovedCutTheClipboardIsEmptiedOnlyWhileItHoldsThatCut) {
  const std::string cut_text = "cut\n" + transfer::file_uri(raw);
  auto empty_after_cut = [&] {
    return h.call("clipboard_set", {{"paths", Paths{}}, {"includeJpeg", false}, {"pastedCut", true}});
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> between;  // what another application copies after the paste
    bool emptied;
  } cases[] = {
      {"still the cut", {}, true},
      {"another copy since", {{"x-special/gnome-copied-files", "copy\n" + transfer::file_uri(xmp)}}, false},
      {"another cut since", {{"x-special/gnome-copied-files", "cut\n" + transfer::file_uri(jpg)}}, false},
  };
  for (const auto& c : cases) {
    h.host().clipboard_from_other({{"x-special/gnome-copied-files", cut_text}});
    ASSERT_EQ(Harness::value(paste()), pasted({raw}, {}, true)) << c.what;
    if (!c.between.empty()) h.host().clipboard_from_other(c.between);
    const auto before = h.host().clipboard_content();
    auto r = empty_after_cut();
    ASSERT_TRUE(r.ok) << r.json;
    if (c.emptied) {
      EXPECT_EQ(h.host().clipboard_content()[transfer::kCopiedFilesTarget], "copy") << c.what;  // no file left
    } else {
      EXPECT_EQ(h.host().clipboard_content(), before) << c.what;
    }
  }
  // Our own copy is never taken for the pasted cut.
  h.host().clipboard_from_other({{"x-special/gnome-copied-files", cut_text}});
  ASSERT_TRUE(paste().ok);
  ASSERT_TRUE(copy({raw}, false).ok);
  ASSERT_TRUE(empty_after_cut().ok);
  EXPECT_EQ(Harness::value(paste()), pasted({raw}));
}

TEST_F(ClipboardCommands, ASecondCopyReplacesTheFirst) {
  ASSERT_TRUE(copy({raw}, true).ok);
  ASSERT_TRUE(copy({xmp}, false).ok);
  EXPECT_EQ(Harness::value(paste()), pasted({xmp}));
}

TEST_F(ClipboardCommands, Failures) {
  // The clipboard does not answer: both commands fail.
  h.host().clipboard_fail("CLIPBOARD_FAILED");
  EXPECT_EQ(Harness::value(copy({raw}, true)), Json("CLIPBOARD_FAILED"));
  EXPECT_EQ(Harness::value(paste()), Json("CLIPBOARD_FAILED"));
  h.host().clipboard_fail(std::nullopt);

  // A copy that fails forgets the last one: the paste gives the clipboard's files.
  ASSERT_TRUE(copy({raw}, false).ok);
  h.host().clipboard_fail("CLIPBOARD_FAILED");
  EXPECT_FALSE(copy({raw}, true).ok);
  h.host().clipboard_fail(std::nullopt);
  EXPECT_EQ(Harness::value(paste()), pasted({raw, xmp}));

  // An expansion failure leaves the clipboard empty and nothing remembered.
  ASSERT_TRUE(copy({raw}, false).ok);
  auto r = copy({raw, "/etc"}, false);
  EXPECT_EQ(Harness::value(r), Json("PROTECTED_FOLDER"));
  EXPECT_EQ(h.host().clipboard_content()[transfer::kUriListTarget], "");
  EXPECT_EQ(Harness::value(paste()), pasted({}));
  fs::create_symlink(raw, shoot / "link.CR3");
  EXPECT_EQ(Harness::value(copy({(shoot / "link.CR3").native()}, false)), Json("SYMLINK_NOT_SUPPORTED"));

  // Arguments are decoded before anything runs.
  EXPECT_EQ(Harness::value(h.call("clipboard_set", {{"paths", Paths{raw}}})),
            Json("invalid args `includeJpeg` for command `clipboard_set`: "
                 "command clipboard_set missing required key includeJpeg"));
  EXPECT_EQ(Harness::value(h.call("clipboard_set", {{"paths", raw}, {"includeJpeg", true}})).get<std::string>().rfind(
                "invalid args `paths` for command `clipboard_set`: invalid type: string", 0),
            0u);
}

TEST_F(ClipboardCommands, HeadlessDriverHasAClipboard) {
  // The driver runs its requests side by side: one copy, checked alone.
  auto ran = testing_support::run_in_home(
      {testing_support::driver_program(), "--headless"}, h.home(),
      base::dump(Json{{"id", 1}, {"cmd", "clipboard_set"}, {"args", {{"paths", Paths{raw}}, {"includeJpeg", true}}}}) +
          "\n");
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("{\"id\":1,\"ok\":true,\"value\":3}"), std::string::npos) << ran.out;
}

}  // namespace
