/*
 * Checks that asset_scope::read() turns a percent-encoded path into the bytes of a file inside one
 * folder, and answers with status 403 or 404 otherwise. The tests work on a small tree on disk
 * with plain files, an empty folder and links that stay inside or lead out. The path is decoded
 * once, and where links lead decides whether a file belongs to the folder. url_for() goes the
 * opposite way, and the last test feeds its result back to read() to show that the two agree.
 */
#include "host/asset_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.hpp"

using testing_support::TempDir;

namespace {

// tmp comes before root because root is built from it, and both exist before the constructor body
// fills the tree.
struct Scope {
  TempDir tmp;
  std::filesystem::path root = tmp / "cache";
  Scope() {
    testing_support::write(root / "a.png", "inside");
    testing_support::write(root / "sub dir/b#1.jpg", "deep");
    testing_support::write(tmp / "outside.png", "outside");
    std::filesystem::create_directories(root / "empty");
    std::filesystem::create_symlink(tmp / "outside.png", root / "out-link.png");
    // A relative target is resolved from the folder that holds the link, so this one ends at
    // root/a.png.
    std::filesystem::create_symlink("a.png", root / "in-link.png");
    // Leads to the parent of root, so a path can begin inside the folder and still end at
    // outside.png.
    std::filesystem::create_symlink(tmp.path(), root / "out-dir");
    std::filesystem::create_symlink("/proc/self/root/etc/hostname", root / "magic.png");
  }
  std::string url_path(const std::string& rel) const { return (root / rel).string(); }
};

}  // namespace

TEST(AssetScope, ReadsOnlyFilesOfTheFolder) {
  Scope s;
  const std::string r = s.root.string();
  // 404 is expected only for a well-formed path that stays inside the folder but names nothing.
  // Paths that lead out, name a folder, are relative or empty, or contain a bad escape or an
  // encoded zero byte give 403.
  struct Case {
    std::string path;
    int status;  // 0: served
    std::string body;
  } cases[] = {
      {r + "/a.png", 0, "inside"},
      {r + "/sub%20dir/b%231.jpg", 0, "deep"},
      {r + "//sub%20dir//b%231.jpg", 0, "deep"},
      {r + "/in-link.png", 0, "inside"},                   // a link that stays inside
      {r + "/missing.png", 404, ""},
      {r + "/out-link.png", 403, ""},                      // a link that leads out
      {r + "/out-dir/outside.png", 403, ""},
      {r + "/magic.png", 403, ""},                         // /proc magic links
      {r + "/empty", 403, ""},                             // folders are no files
      {r, 403, ""},
      {r + "/../outside.png", 403, ""},
      {r + "/sub%20dir/../../outside.png", 403, ""},
      {r + "/%2e%2e/outside.png", 403, ""},
      {r + "/%2e%2e%2foutside.png", 403, ""},
      {r + "/..%2Foutside.png", 403, ""},
      {r + "/a.png%00.jpg", 403, ""},
      {r + "/a%2Epng", 0, "inside"},                      // an encoded dot is just a dot
      {r + "/%252e%252e/outside.png", 404, ""},           // decoded once: a folder named "%2e%2e"
      {r + "/%zz", 403, ""},
      {s.tmp.path().string() + "/outside.png", 403, ""},
      {r + "-sibling/a.png", 403, ""},                    // a prefix is not a parent
      {"relative/a.png", 403, ""},
      {"", 403, ""},
  };
  for (const auto& c : cases) {
    auto got = asset_scope::read(s.root, c.path);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().reason;
      EXPECT_EQ(got->bytes, c.body) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().status, c.status) << c.path << ": " << got.error().reason;
    }
  }
}

TEST(AssetScope, CanonicalAndGivenFolderBothMatch) {
  Scope s;
  std::filesystem::create_symlink(s.root, s.tmp / "cache-link");
  // The folder as configured (through a link) and its canonical path.
  auto via_link = asset_scope::read(s.tmp / "cache-link", (s.tmp / "cache-link/a.png").string());
  ASSERT_TRUE(via_link);
  // The folder is still given as the link while the request uses the direct path, so comparing
  // against the configured spelling alone would not match.
  auto canonical = asset_scope::read(s.tmp / "cache-link", (s.root / "a.png").string());
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->content_type, "image/png");
}

TEST(AssetScope, UrlEncodesEachSegment) {
  EXPECT_EQ(asset_scope::url_for("/home/u/a b/c#1.jpg"), "asset://localhost/home/u/a%20b/c%231.jpg");
  // The percent sign is itself encoded, so a file really named "%2F" is still one name after a
  // single decoding and doesn't turn into a slash.
  EXPECT_EQ(asset_scope::url_for("/x/%2F"), "asset://localhost/x/%252F");
  Scope s;
  auto path = (s.root / "sub dir/b#1.jpg").string();
  auto url = asset_scope::url_for(path);
  // Cuts off the scheme and host, leaving the encoded path that read() expects.
  auto got = asset_scope::read(s.root, url.substr(std::string("asset://localhost").size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "deep");
}
