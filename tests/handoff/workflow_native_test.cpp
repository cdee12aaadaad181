// Application inventory and open over made-up desktop entries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "base/fs.hpp"
#include "support/harness.hpp"
#include "handoff/workflow.hpp"
#include "handoff/native.hpp"

using namespace workflow;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace workflow {
void PrintTo(const Application& a, std::ostream* os) { *os << compact(a); }
}  // namespace workflow

namespace {

// XDG_DATA_HOME = <tmp>/home-data, XDG_DATA_DIRS = <tmp>/dirs1:<tmp>/dirs2.
class Apps : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                                          "XDG_CURRENT_DESKTOP"};
  void SetUp() override {
    for (const char* v : kVars)
      if (const char* old = std::getenv(v)) saved_[v] = old;
    ::setenv("XDG_CURRENT_DESKTOP", "X-Test:GNOME", 1);
    ::setenv("XDG_DATA_HOME", (t_ / "home-data").c_str(), 1);
    // The user's default applications come from here alone.
    ::setenv("XDG_CONFIG_HOME", (t_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (t_ / "config-dirs").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((t_ / "dirs1").string() + "::relative:" + (t_ / "dirs2").string()).c_str(), 1);
    // The program every entry starts: one output file per start, its
    // arguments one per line.
    out_ = t_ / "out";
    fs::create_directories(out_);
    script_ = t_ / "bin/record";
    testing_support::write(script_, "#!/bin/sh\nf=\"" + out_.string() + "/$$\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f.tmp\"\nmv \"$f.tmp\" \"$f.run\"\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (const char* v : kVars) {
      if (saved_.count(v)) ::setenv(v, saved_[v].c_str(), 1);
      else ::unsetenv(v);
    }
  }
  fs::path entry(const std::string& folder, const std::string& name, const std::string& body) {
    fs::path p = t_ / folder / "applications" / name;
    testing_support::write(p, "# made up\n[Desktop Entry]\nType=Application\nName=X\n" + body + "\n[Desktop Action new]\nExec=/bin/false\n");
    return p;
  }
  // An entry that starts the recording program.
  fs::path recorded(const std::string& folder, const std::string& name, const std::string& more = "") {
    return entry(folder, name, "Exec=" + script_.string() + " %F\n" + more);
  }
  void clear() {
    for (const char* f : {"home-data", "dirs1", "dirs2"}) fs::remove_all(t_ / f);
  }
  // The bundle identifier offered for `target`, empty when none.
  std::string offered(Target target) {
    for (const auto& a : inventory())
      if (a.target == target) return a.bundleId;
    return {};
  }
  std::vector<Application> inventory() {
    char* text = kavro_workflow_inventory();
    EXPECT_NE(text, nullptr);
    auto apps = read_inventory(text);
    kavro_workflow_free(text);
    EXPECT_TRUE(apps.has_value());
    return apps.value_or(std::vector<Application>{});
  }
  // Opens from a thread other than the main one.
  static int open(const std::string& app, const std::string& paths) {
    return std::async(std::launch::async, [&] { return kavro_workflow_open(app.c_str(), paths.c_str()); }).get();
  }
  // The argument lists of the `n` starts recorded so far, sorted.
  std::vector<std::vector<std::string>> runs(std::size_t n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 1000; ++i) {  // the starts run detached; wait for their files
      out.clear();
      for (const auto& e : fs::directory_iterator(out_))
        if (e.path().extension() == ".run") {
          std::vector<std::string> args;
          std::ifstream in(e.path());
          for (std::string line; std::getline(in, line);) args.push_back(line);
          out.push_back(args);
        }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every start is reaped by the opener: no zombie stays behind.
    for (const auto& e : fs::directory_iterator(out_)) {
      if (e.path().extension() != ".run") continue;
      fs::path proc = fs::path("/proc") / e.path().stem();
      for (int i = 0; i < 1000 && fs::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(fs::exists(proc)) << "not reaped: " << proc;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir t_;
  fs::path out_, script_;
  std::map<std::string, std::string> saved_;
};

}  // namespace

TEST_F(Apps, InventoryFindsFirstVisibleEntryPerTarget) {
  const std::string exec = "Exec=" + script_.string();
  entry("home-data", "com.adobe.Photoshop.desktop", exec + "\nX-KAVRO-Version=25.1\nName=Photo Editor");
  entry("dirs1", "com.adobe.Photoshop.desktop", exec + "\nX-KAVRO-Version=24.0");
  entry("dirs1", ".com.adobe.bridge.desktop", exec);                                     // hidden file
  entry("dirs1", "com.adobe.LightroomClassicCC7.desktop", exec + "\nHidden=true");       // hidden entry ...
  entry("dirs2", "com.adobe.LightroomClassicCC7.desktop", exec);                         // ... shadows this one
  entry("dirs1", "com.phaseone.captureone/app.desktop", exec + "\nNoDisplay=true");      // one folder deep
  entry("dirs1", "a/com.phaseone.captureone/deep.desktop", exec);                        // too deep
  entry("dirs1", "adobe/com.adobe.bridge.desktop", exec);                                // by its file name
  entry("dirs1", "org.example.editor.desktop", exec);                                    // no target
  fs::path pagora = entry("dirs2", "real/pagora.entry", exec + "\nX-Corvane-Protocol = 1");
  fs::create_directories(t_ / "dirs2/applications");
  fs::create_symlink(pagora, t_ / "dirs2/applications/com.kavro.pagora.desktop.desktop");
  entry("dirs2", "com.apple.finder.desktop", exec);

  auto apps = inventory();
  ASSERT_EQ(apps.size(), 5u);
  EXPECT_EQ(apps[0], (Application{Target::Photoshop, (t_ / "home-data/applications/com.adobe.Photoshop.desktop").string(),
                                  "com.adobe.Photoshop", "25.1", std::nullopt, "Photo Editor", "nothing"}));
  EXPECT_EQ(apps[1].target, Target::Bridge);
  EXPECT_EQ(apps[1].bundleId, "adobe-com.adobe.bridge");
  EXPECT_EQ(apps[2].target, Target::CaptureOne);
  EXPECT_EQ(apps[2].bundleId, "com.phaseone.captureone-app");
  EXPECT_EQ(apps[2].version, "");  // neither the entry nor a package says it
  EXPECT_EQ(apps[3].target, Target::Finder);
  EXPECT_EQ(apps[4], (Application{Target::Pagora, fs::canonical(pagora).string(), "com.kavro.pagora.desktop", "", 1u, "X", "nothing"}));
}

// Every application that plays a role on Linux is found by each of its
// desktop file IDs, at the top level and one folder deep.
TEST_F(Apps, RolesFoundByEachId) {
  const std::pair<Target, std::vector<const char*>> roles[] = {
      {Target::Lightroom, {"org.darktable.darktable", "org.darktable.Darktable", "darktable", "org.kde.digikam", "digikam"}},
      {Target::Photoshop, {"org.gimp.GIMP", "gimp", "org.kde.krita", "krita"}},
      {Target::Bridge, {"org.gnome.gThumb", "gthumb", "org.geeqie.Geeqie", "geeqie"}},
      {Target::CaptureOne, {"com.rawtherapee.RawTherapee", "rawtherapee", "ART", "art"}},
  };
  for (const auto& [target, ids] : roles)
    for (const char* id : ids) {
      clear();
      recorded("dirs2", std::string(id) + ".desktop");
      EXPECT_EQ(offered(target), id);
      clear();
      recorded("dirs1", std::string("vendor/") + id + ".desktop");
      EXPECT_EQ(offered(target), std::string("vendor-") + id);
    }
  // Entries of the same program for one file format are not the program.
  clear();
  recorded("dirs1", "krita_jpeg.desktop", "NoDisplay=true");
  recorded("dirs1", "org.gnome.gThumb.Import.desktop", "NoDisplay=true");
  EXPECT_EQ(inventory().size(), 0u);
}

// Within a target: its own identifier, then the role's applications in
// their order, whatever folder each is found in; among equals the first met.
TEST_F(Apps, OrderOfPreference) {
  const std::vector<std::tuple<std::string, std::string>> installs = {
      {"home-data", "digikam.desktop"}, {"home-data", "org.kde.krita.desktop"}, {"home-data", "geeqie.desktop"},
      {"home-data", "ART.desktop"},     {"dirs1", "org.gimp.GIMP.desktop"},    {"dirs2", "gimp.desktop"},
      {"dirs2", "org.darktable.darktable.desktop"}, {"dirs2", "org.gnome.gThumb.desktop"},
      {"dirs2", "rawtherapee.desktop"},
  };
  for (const auto& [folder, name] : installs) recorded(folder, name);
  const std::pair<Target, const char*> second[] = {{Target::Lightroom, "org.darktable.darktable"},
                                                  {Target::Photoshop, "org.gimp.GIMP"},
                                                  {Target::Bridge, "org.gnome.gThumb"},
                                                  {Target::CaptureOne, "rawtherapee"}};
  for (auto [target, id] : second) EXPECT_EQ(offered(target), id);
  recorded("dirs2", "com.adobe.Photoshop.desktop");
  EXPECT_EQ(offered(Target::Photoshop), "com.adobe.Photoshop");
  // The preferred one gone, the next one plays the role.
  fs::remove(t_ / "dirs2/applications/org.darktable.darktable.desktop");
  EXPECT_EQ(offered(Target::Lightroom), "digikam");
}

// Which entries may be offered, as the desktop-entry rules say; the one
// that may not leaves the role to the next application.
TEST_F(Apps, EntriesHonouredAsWritten) {
  const std::string exe = script_.string();
  struct Case {
    std::string gimp;  // the GIMP entry's lines after "Name=X"
    const char* desktop;
    bool offered;
  } cases[] = {
      {"Exec=" + exe + " %U", "GNOME", true},
      {"Exec=" + exe + " %U\nTryExec=" + exe, "GNOME", true},
      {"Exec=" + exe + " %U\nTryExec=" + (t_ / "gone").string(), "GNOME", false},
      {"Exec=" + exe + " %U\nTryExec=kavro-no-such-program", "GNOME", false},
      {"Exec=" + (t_ / "gone").string() + " %U", "GNOME", false},  // a stale entry
      {"Exec=" + exe + " %U\nHidden=true", "GNOME", false},
      {"Exec=" + exe + " %U\nNoDisplay=true", "GNOME", true},
      {"Exec=" + exe + " %U\nOnlyShowIn=KDE;", "GNOME", false},
      {"Exec=" + exe + " %U\nOnlyShowIn=KDE;GNOME;", "GNOME", true},
      {"Exec=" + exe + " %U\nOnlyShowIn=GNOME;", "ubuntu:GNOME", true},
      {"Exec=" + exe + " %U\nOnlyShowIn=GNOME;", "", false},
      {"Exec=" + exe + " %U\nNotShowIn=GNOME;", "GNOME", false},
      {"Exec=" + exe + " %U\nNotShowIn=KDE;", "GNOME", true},
      {"Exec=\"" + exe + " %U", "GNOME", false},  // cannot be parsed
  };
  for (const auto& c : cases) {
    clear();
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    entry("dirs1", "gimp.desktop", c.gimp);
    recorded("dirs2", "org.kde.krita.desktop");
    EXPECT_EQ(offered(Target::Photoshop), c.offered ? "gimp" : "org.kde.krita") << c.gimp << " in " << c.desktop;
  }
  // Only an application entry is one.
  clear();
  testing_support::write(t_ / "dirs1/applications/gimp.desktop",
                         "[Desktop Entry]\nType=Link\nName=X\nURL=file:///\nExec=" + exe + " %U\n");
  EXPECT_EQ(offered(Target::Photoshop), "");
  // A hidden entry of the user's hides the system's one of the same ID.
  clear();
  recorded("dirs1", "gimp.desktop");
  recorded("home-data", "gimp.desktop", "Hidden=true");
  EXPECT_EQ(offered(Target::Photoshop), "");
}

// The arguments the started program receives for each field code, with
// names a shell or an option parser would take apart.
TEST_F(Apps, FieldCodesExpanded) {
  const std::vector<std::string> files = {"/p/a b.jpg", "/p/-dash.jpg", "/p/100%.jpg", "/p/é ü.JPG",
                                          "/p/it's \"q\" $HOME `x`;|&.jpg", "/p/#1.jpg"};
  std::string json = "[";
  for (const auto& f : files) json += std::string(json.size() > 1 ? "," : "") + base::dump(base::Json(f));
  json += "]";
  // Percent-decoding of the URIs received.
  auto decoded = [](const std::string& uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
      if (uri[i] == '%' && i + 2 < uri.size()) {
        out.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(uri[i]);
      }
    }
    return out;
  };
  const std::string exe = script_.string();
  auto app = entry("dirs1", "org.gimp.GIMP.desktop",
                   "Name=GNU Image Manipulation Program\nName[ro]=Program\nIcon=gimp\nExec=" + exe +
                       " -caption %c --entry %k %i \"--\" %F");
  ASSERT_EQ(open(app.string(), json), 0);
  std::vector<std::string> want = {"-caption", "GNU Image Manipulation Program", "--entry", fs::canonical(app).string(),
                                   "--icon", "gimp", "--"};
  want.insert(want.end(), files.begin(), files.end());
  EXPECT_EQ(runs(1), std::vector<std::vector<std::string>>{want});

  // %U: every file at once; %u: one start per file. Each arrives as its
  // path or as a file:// URI (GIO passes a URI holding "#" as a URI).
  for (const char* code : {"%U", "%u"}) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    app = entry("dirs1", "org.gimp.GIMP.desktop", std::string("Exec=") + exe + " " + code);
    ASSERT_EQ(open(app.string(), json), 0);
    const bool single = std::string(code) == "%u";
    std::vector<std::string> got;
    for (const auto& run : runs(single ? files.size() : 1)) {
      EXPECT_EQ(run.size(), single ? 1u : files.size()) << code;
      for (const auto& arg : run) {
        if (!arg.starts_with("file://")) {
          got.push_back(arg);
          continue;
        }
        EXPECT_EQ(arg.find_first_of(" \"`"), std::string::npos) << arg;
        got.push_back(decoded(arg.substr(7)));
      }
    }
    std::sort(got.begin(), got.end());
    auto sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << code;
  }
}

// How each entry takes files, as its Exec line and MimeType say (the
// entries of the Debian packages: RawTherapee "%f" and folders, digiKam no
// field code); and the folders are scanned once until an entry changes.
TEST_F(Apps, HowEntriesTakeFilesAndOneScan) {
  const std::string exe = script_.string();
  const struct {
    const char* id;
    std::string body;
    const char* opens;
  } cases[] = {
      {"org.gimp.GIMP", "Exec=" + exe + " %U", "files"},
      {"org.darktable.darktable", "Exec=" + exe + " %U", "files"},
      {"org.gnome.gThumb", "Exec=" + exe + " %U", "files"},
      {"org.geeqie.Geeqie", "Exec=" + exe + " -r %F", "files"},
      {"rawtherapee", "Exec=" + exe + " %f\nMimeType=image/jpeg;image/x-nikon-nef;inode/directory;", "folder"},
      {"org.kde.krita", "Exec=" + exe + " %f\nMimeType=image/jpeg;", "one-file"},
      {"org.kde.digikam", "Exec=" + exe + " -qwindowtitle %c", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    clear();
    entry("dirs1", std::string(c.id) + ".desktop", c.body);
    const auto apps = inventory();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].opens, c.opens);
  }
  clear();
  recorded("dirs1", "gimp_gimp.desktop");
  const std::size_t before = native::scans();
  EXPECT_EQ(offered(Target::Photoshop), "gimp_gimp");
  EXPECT_EQ(offered(Target::Photoshop), "gimp_gimp");
  EXPECT_EQ(native::scans(), before + 1);
  recorded("dirs2", "darktable_darktable.desktop");
  EXPECT_EQ(offered(Target::Lightroom), "darktable_darktable");
  EXPECT_EQ(native::scans(), before + 2);
}

// The file manager stands for "finder": the user's default one (as
// xdg-mime names it) before any other.
TEST_F(Apps, FileManagerIsFinder) {
  entry("dirs1", "org.gnome.Nautilus.desktop", "Exec=/bin/true");
  entry("dirs1", "xfce/thunar.desktop", "Exec=/bin/true");
  entry("dirs2", "org.example.Files.desktop", "Exec=/bin/true");  // xdg-mime names only entries that can start
  EXPECT_EQ(inventory().at(0).bundleId, "org.gnome.Nautilus");
  testing_support::write(t_ / "config/mimeapps.list",
                         "[Default Applications]\ninode/directory=org.example.Files.desktop\n");
  EXPECT_EQ(inventory().at(0).bundleId, "org.example.Files");
  testing_support::write(t_ / "config/mimeapps.list", "[Default Applications]\ninode/directory=thunar.desktop\n");
  auto apps = inventory();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].target, Target::Finder);
  EXPECT_EQ(apps[0].bundleId, "xfce-thunar");
}

TEST_F(Apps, PagoraReceiverDeclaration) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"", std::nullopt}, {"X-Corvane-Protocol=2", std::nullopt}, {"X-Corvane-Protocol=1", 1u}};
  for (auto [line, want] : cases) {
    recorded("dirs1", "com.kavro.pagora.desktop.desktop", line);
    auto apps = inventory();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].workflowProtocol, want) << line;
  }
  // The declaration counts for Pagora only.
  fs::remove_all(t_ / "dirs1");
  recorded("dirs1", "com.adobe.bridge.desktop", "X-Corvane-Protocol=1");
  EXPECT_EQ(inventory().at(0).workflowProtocol, std::nullopt);
}

TEST_F(Apps, EmptyInventory) {
  char* text = kavro_workflow_inventory();
  EXPECT_STREQ(text, "[]");
  kavro_workflow_free(text);
}

TEST_F(Apps, OpenStartsTheEntryWithItsFiles) {
  std::string exe = script_.string();
  auto many = entry("dirs1", "com.adobe.bridge.desktop", "Exec=\"" + exe + "\" --open \"a b\" %F %i %%x");
  EXPECT_EQ(open(many.string(), R"(["/p/a b.jpg","/p/é.jpg"])"), 0);
  EXPECT_EQ(runs(1), (std::vector<std::vector<std::string>>{{"--open", "a b", "/p/a b.jpg", "/p/é.jpg", "%x"}}));
  fs::remove_all(out_);
  fs::create_directories(out_);

  // A single-file code starts one instance per file (a local file is
  // passed to %u as its path, as the desktop-entry rules allow and GIO does).
  auto single = entry("dirs1", "com.adobe.Photoshop.desktop", "Exec=" + exe + " --file=%u");
  EXPECT_EQ(open(single.string(), R"(["/p/a b.jpg","/p/c.jpg"])"), 0);
  EXPECT_EQ(runs(2), (std::vector<std::vector<std::string>>{{"--file=/p/a b.jpg"}, {"--file=/p/c.jpg"}}));
  fs::remove_all(out_);
  fs::create_directories(out_);

  // No files: the application alone, the field codes dropped.
  EXPECT_EQ(open(many.string(), "[]"), 0);
  EXPECT_EQ(runs(1), (std::vector<std::vector<std::string>>{{"--open", "a b", "%x"}}));
}

// The started program is nothing of this process but its child: every
// signal at its default and none blocked, only the three standard
// descriptors, a session of its own; and it is reaped when it ends.
TEST_F(Apps, StartedProgramStartsClean) {
  const fs::path probe = t_ / "bin/probe";
  // Its arguments: the number of the stray descriptor below.
  testing_support::write(probe, "#!/bin/sh\nexec > \"" + out_.string() + "/$$.tmp\"\n"
                                "grep -E '^(SigIgn|SigBlk):' /proc/$$/status\n"
                                "[ -e /proc/$$/fd/$1 ] && echo stray-open\n"
                                "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo own-session\n"
                                "mv \"" + out_.string() + "/$$.tmp\" \"" + out_.string() + "/$$.run\"\n");
  fs::permissions(probe, fs::perms::owner_all);
  // What a window process may have: SIGPIPE ignored, a signal blocked in
  // the thread that asks, a descriptor open without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto app = entry("dirs1", "gimp.desktop", "Exec=" + probe.string() + " " + std::to_string(stray) + " %F");
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int status = open(app.string(), "[]");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ::close(stray);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(runs(1), (std::vector<std::vector<std::string>>{
                         {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "own-session"}}));
}

TEST_F(Apps, OpenStatuses) {
  std::string exe = script_.string();
  auto app = entry("dirs1", "com.adobe.bridge.desktop", "Exec=" + exe + " %F").string();
  auto editor = entry("dirs1", "org.example.editor.desktop", "Exec=" + exe + " %F").string();
  auto missing = entry("dirs1", "com.apple.finder.desktop", "Exec=" + (t_ / "no/such/program").string() + " %F").string();
  // An entry that cannot be started: its working folder is gone. (GIO
  // starts the program through its own small launcher, so a program that
  // exists but fails its own exec is not told apart from a started one.)
  auto broken =
      entry("dirs1", "com.adobe.Photoshop.desktop", "Exec=" + exe + " %F\nPath=" + (t_ / "no/such/folder").string()).string();
  // A copy of a recognised entry outside the application folders is not one.
  fs::copy_file(app, t_ / "com.adobe.bridge.desktop");

  std::string ten_thousand = "[", too_many;
  for (int i = 0; i < 10000; ++i) ten_thousand += std::string(i ? "," : "") + "\"/p\"";
  too_many = ten_thousand + ",\"/p\"]";
  ten_thousand += "]";

  struct Case {
    std::string app, paths;
    int status;
  } cases[] = {
      {app, "[]", 0},
      {app, ten_thousand, 0},
      {editor, "[]", 5},
      {(t_ / "com.adobe.bridge.desktop").string(), "[]", 5},
      {(t_ / "none.desktop").string(), "[]", 5},
      {missing, "[]", 5},  // never offered: its program is gone
      {app, too_many, 6},
      {app, "{}", 6},
      {app, "[", 6},
      {app, R"(["photos/a.jpg"])", 7},
      {app, R"(["/p/a.jpg",1])", 7},
      {app, R"(["/p/a\u0000.jpg"])", 7},
      {broken, "[]", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.app, c.paths), c.status) << c.app << " " << c.paths.substr(0, 40);
  EXPECT_EQ(runs(2).size(), 2u);
  // On the main thread nothing is done at all.
  EXPECT_EQ(kavro_workflow_open(app.c_str(), "[]"), 4);
}

TEST(WorkflowRecognition, Table) {
  using R = native::Recognised;
  const std::tuple<const char*, const char*, const char*, std::optional<R>> entries[] = {
      {"com.adobe.bridge", "com.adobe.bridge", "", R{"bridge", 0}},
      {"adobe-com.adobe.Photoshop", "com.adobe.Photoshop", "", R{"photoshop", 0}},
      {"vendor-com.phaseone.captureone23", "com.phaseone.captureone23", "", R{"captureOne", 0}},
      {"com.captureone.captureone16", "com.captureone.captureone16", "", R{"captureOne", 0}},
      {"org.darktable.darktable", "org.darktable.darktable", "", R{"lightroom", 1}},
      {"org.kde.digikam", "org.kde.digikam", "", R{"lightroom", 2}},
      {"flatpak-org.gimp.GIMP", "org.gimp.GIMP", "", R{"photoshop", 1}},
      {"krita", "krita", "", R{"photoshop", 2}},
      {"rawtherapee", "rawtherapee", "", R{"captureOne", 1}},
      {"geeqie", "geeqie", "", R{"bridge", 2}},
      {"org.kde.dolphin", "org.kde.dolphin", "", R{"finder", 1}},
      {"caja", "caja", "org.kde.dolphin", R{"finder", 1}},
      {"org.kde.dolphin", "org.kde.dolphin", "org.kde.dolphin", R{"finder", 0}},
      {"com.apple.finder", "com.apple.finder", "", R{"finder", 1}},
      {"vendor-files", "files", "files", R{"finder", 0}},
      {"org.example.Files", "org.example.Files", "", std::nullopt},
      {"GIMP", "GIMP", "", std::nullopt},
      {"krita_jpeg", "krita_jpeg", "", std::nullopt},
      // snapd's "<snap>_<entry>" names.
      {"gimp_gimp", "gimp_gimp", "", R{"photoshop", 1}},
      {"darktable_darktable", "darktable_darktable", "", R{"lightroom", 1}},
      {"rawtherapee_rawtherapee", "rawtherapee_rawtherapee", "", R{"captureOne", 1}},
      {"gimp_", "gimp_", "", std::nullopt},
      {"com.adobe.photoshop", "com.adobe.photoshop", "", std::nullopt},
  };
  for (const auto& [id, file, fm, want] : entries) EXPECT_EQ(native::recognise(id, file, fm), want) << id;
}

TEST(WorkflowRecognition, PackageVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.10.34-1+deb12u10", "2.10.34"}, {"3:3.12.2-3+b1", "3.12.2"}, {"1:5.1.5+dfsg-2+deb12u1", "5.1.5"},
      {"4.2.1-4", "4.2.1"},              {"4:7.9.0-1+b2", "7.9.0"},   {"5.9", "5.9"},
  };
  for (auto [debian, upstream] : cases) EXPECT_EQ(native::upstream_version(debian), upstream) << debian;
}
