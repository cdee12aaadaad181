// Application inventory and open over made-up desktop entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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
  void SetUp() override {
    for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      if (const char* old = std::getenv(v)) saved_[v] = old;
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
    for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      if (saved_.count(v)) ::setenv(v, saved_[v].c_str(), 1);
      else ::unsetenv(v);
    }
  }
  fs::path entry(const std::string& folder, const std::string& name, const std::string& body) {
    fs::path p = t_ / folder / "applications" / name;
    testing_support::write(p, "# made up\n[Desktop Entry]\nType=Application\nName=X\n" + body + "\n[Desktop Action new]\nExec=/bin/false\n");
    return p;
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
  entry("home-data", "com.adobe.Photoshop.desktop", "Exec=ps\nX-KAVRO-Version=25.1");
  entry("dirs1", "com.adobe.Photoshop.desktop", "Exec=ps-old\nX-KAVRO-Version=24.0");
  entry("dirs1", ".com.adobe.bridge.desktop", "Exec=bridge");                          // hidden file
  entry("dirs1", "com.adobe.LightroomClassicCC7.desktop", "Exec=lr\nHidden=true");     // hidden entry ...
  entry("dirs2", "com.adobe.LightroomClassicCC7.desktop", "Exec=lr");                  // ... shadows this one
  entry("dirs1", "com.phaseone.captureone/app.desktop", "Exec=c1\nNoDisplay=true");    // one folder deep
  entry("dirs1", "a/com.phaseone.captureone/deep.desktop", "Exec=c1");                 // too deep
  entry("dirs1", "adobe/com.adobe.bridge.desktop", "Exec=br");                         // by its file name
  entry("dirs1", "org.example.editor.desktop", "Exec=ed");                             // no target
  fs::path pagora = entry("dirs2", "real/pagora.entry", "Exec=pg\nX-Corvane-Protocol = 1");
  fs::create_directories(t_ / "dirs2/applications");
  fs::create_symlink(pagora, t_ / "dirs2/applications/com.kavro.pagora.desktop.desktop");
  entry("dirs2", "com.apple.finder.desktop", "Exec=files");

  auto apps = inventory();
  ASSERT_EQ(apps.size(), 5u);
  EXPECT_EQ(apps[0], (Application{Target::Photoshop, (t_ / "home-data/applications/com.adobe.Photoshop.desktop").string(),
                                  "com.adobe.Photoshop", "25.1", std::nullopt}));
  EXPECT_EQ(apps[1].target, Target::Bridge);
  EXPECT_EQ(apps[1].bundleId, "adobe-com.adobe.bridge");
  EXPECT_EQ(apps[2].target, Target::CaptureOne);
  EXPECT_EQ(apps[2].bundleId, "com.phaseone.captureone-app");
  EXPECT_EQ(apps[2].version, "unknown");
  EXPECT_EQ(apps[3].target, Target::Finder);
  EXPECT_EQ(apps[4], (Application{Target::Pagora, fs::canonical(pagora).string(), "com.kavro.pagora.desktop", "unknown", 1u}));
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
    entry("dirs1", "com.kavro.pagora.desktop.desktop", std::string("Exec=pg\n") + line);
    auto apps = inventory();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].workflowProtocol, want) << line;
  }
  // The declaration counts for Pagora only.
  fs::remove_all(t_ / "dirs1");
  entry("dirs1", "com.adobe.bridge.desktop", "Exec=b\nX-Corvane-Protocol=1");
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

  // A single-file code starts one instance per file, URIs for %u.
  auto single = entry("dirs1", "com.adobe.Photoshop.desktop", "Exec=" + exe + " --file=%u");
  EXPECT_EQ(open(single.string(), R"(["/p/a b.jpg","/p/c.jpg"])"), 0);
  EXPECT_EQ(runs(2), (std::vector<std::vector<std::string>>{{"--file=file:///p/a%20b.jpg"}, {"--file=file:///p/c.jpg"}}));
  fs::remove_all(out_);
  fs::create_directories(out_);

  // No files: the application alone, the field codes dropped.
  EXPECT_EQ(open(many.string(), "[]"), 0);
  EXPECT_EQ(runs(1), (std::vector<std::vector<std::string>>{{"--open", "a b", "%x"}}));
}

TEST_F(Apps, OpenStatuses) {
  std::string exe = script_.string();
  auto app = entry("dirs1", "com.adobe.bridge.desktop", "Exec=" + exe + " %F").string();
  auto editor = entry("dirs1", "org.example.editor.desktop", "Exec=" + exe + " %F").string();
  auto missing = entry("dirs1", "com.apple.finder.desktop", "Exec=" + (t_ / "no/such/program").string() + " %F").string();
  auto broken = entry("dirs1", "com.adobe.Photoshop.desktop", "Exec=\"" + exe + " %F").string();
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
      {app, too_many, 6},
      {app, "{}", 6},
      {app, "[", 6},
      {app, R"(["photos/a.jpg"])", 7},
      {app, R"(["/p/a.jpg",1])", 7},
      {app, R"(["/p/a\u0000.jpg"])", 7},
      {missing, "[]", 9},
      {broken, "[]", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.app, c.paths), c.status) << c.app << " " << c.paths.substr(0, 40);
  EXPECT_EQ(runs(2).size(), 2u);
  // On the main thread nothing is done at all.
  EXPECT_EQ(kavro_workflow_open(app.c_str(), "[]"), 4);
}

TEST(WorkflowExec, SplitTable) {
  struct Case {
    const char* exec;
    std::vector<std::string> argv;  // empty: refused
  } cases[] = {
      {"prog %F", {"prog", "%F"}},
      {"  prog   a\tb ", {"prog", "a", "b"}},
      {R"("/opt/my app/run" "x \"y\" \\ \$ \`" "")", {"/opt/my app/run", R"(x "y" \ $ `)", ""}},
      {R"(prog a"b c"d)", {"prog", "ab cd"}},
      {R"(prog "unterminated)", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto r = native::split_exec(c.exec);
    if (c.argv.empty()) {
      EXPECT_FALSE(r.has_value()) << c.exec;
    } else {
      EXPECT_EQ(r.value_or(std::vector<std::string>{}), c.argv) << c.exec;
    }
  }
}

TEST(WorkflowExec, ExpandTable) {
  using V = std::vector<std::string>;
  using VV = std::vector<V>;
  const V two = {"/a/x y.jpg", "/b/ü.jpg"};
  struct Case {
    V exec, files;
    VV want;
  } cases[] = {
      {{"p", "%F"}, two, {{"p", "/a/x y.jpg", "/b/ü.jpg"}}},
      {{"p", "%U"}, two, {{"p", "file:///a/x%20y.jpg", "file:///b/%C3%BC.jpg"}}},
      {{"p", "%F"}, {}, {{"p"}}},
      {{"p", "%f"}, two, {{"p", "/a/x y.jpg"}, {"p", "/b/ü.jpg"}}},
      {{"p", "%f"}, {}, {{"p"}}},
      {{"p", "%i", "%c", "%k", "--x=%F", "100%%", "%"}, {}, {{"p", "--x=", "100%", "%"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(native::expand_exec(c.exec, c.files), c.want);
  EXPECT_EQ(native::target_for_bundle("com.captureone.captureone16"), "captureOne");
  // Desktop entries: by ID, by file name, as the default or a common file manager.
  const std::tuple<const char*, const char*, const char*, std::optional<std::string>> entries[] = {
      {"com.adobe.bridge", "com.adobe.bridge", "", "bridge"},
      {"adobe-com.adobe.Photoshop", "com.adobe.Photoshop", "", "photoshop"},
      {"vendor-com.phaseone.captureone23", "com.phaseone.captureone23", "", "captureOne"},
      {"org.kde.dolphin", "org.kde.dolphin", "", "finder"},
      {"caja", "caja", "org.kde.dolphin", "finder"},
      {"org.example.Files", "org.example.Files", "org.example.Files", "finder"},
      {"vendor-files", "files", "files", "finder"},
      {"org.example.Files", "org.example.Files", "", std::nullopt},
      {"gimp", "gimp", "org.kde.dolphin", std::nullopt},
  };
  for (const auto& [id, file, fm, want] : entries) EXPECT_EQ(native::target_for_entry(id, file, fm), want) << id;
  EXPECT_EQ(native::target_for_bundle("com.adobe.photoshop"), std::nullopt);
}
