/*
 * Checks the table of compressed files from which pages are served: finding an entry, choosing one
 * for a request path, and adding script hashes to the content security policy. The Fixture
 * compresses a map of files into such a table, and serve() answers from it with a key, a body, a
 * content type and, for HTML, a policy. The table refers to data held by the Fixture, so the
 * Fixture must outlive its use.
 */
#include "host/assets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const char* kPolicy = "default-src 'self'; img-src 'self' data:";

// A table built in the test from generated files, as the packer builds it.
struct Fixture {
  // These strings own the bytes that the entries point to, so they must not change once entries is
  // filled.
  std::vector<std::string> keys, packed;
  std::vector<assets::Asset> entries;
  std::vector<std::string> hashes;
  std::vector<std::string_view> hash_views;
  std::vector<std::string_view> page_views;
  std::vector<assets::PageHashes> pages;
  assets::AssetTable table;

  using Files = std::map<std::string, std::string>;
  explicit Fixture(const Files& files) {
    for (const auto& [k, v] : files) {
      keys.push_back(k);
      packed.push_back(assets::compress(v));
      if (k.ends_with(".js")) hashes.push_back(assets::csp_hash(v));
    }
    // A second loop, because the first still grows the vectors: that moves the strings, and the
    // bytes of a short string move with it, which would leave earlier pointers dangling.
    for (size_t i = 0; i < keys.size(); ++i)
      entries.push_back({keys[i], reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size()});
    for (const auto& h : hashes) hash_views.push_back(h);
    table = {entries, hash_views, pages};
  }
};

const std::string kScript(100000, 'x');

Fixture page() {
  // Returned directly, so the fixture is constructed in the caller's variable. In a copy, the
  // entries would still point into the strings of the original.
  return Fixture(Fixture::Files{
      {"/index.html", "<!doctype html><title>t</title>"},
      {"/assets/index-AbCdEf12.js", kScript},
      {"/assets/index-AbCdEf12.css", "body{}"},
      {"/about.html", "about"},
      {"/docs/index.html", "docs"},
      {"/assets/a b.png", "PNG"},
  });
}

}  // namespace

TEST(Assets, LookupDecompressesEachFile) {
  auto f = page();
  EXPECT_EQ(assets::lookup(f.table, "/assets/index-AbCdEf12.js"), kScript);
  EXPECT_LT(f.entries[1].size, kScript.size());  // stored compressed
  EXPECT_EQ(assets::lookup(f.table, "/missing"), std::nullopt);
  EXPECT_EQ(assets::lookup(f.table, "index.html"), std::nullopt);  // keys begin with "/"
}

// An exact key wins, then the path with .html or /index.html added, and finally /index.html for
// whatever is left. Paths are only compared with keys in the table, so "/a/../../etc/passwd" is
// just another unknown name.
TEST(Assets, ServeFollowsTheLookupOrder) {
  auto f = page();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/index-AbCdEf12.js", "/assets/index-AbCdEf12.js"},
      {"/assets/index-AbCdEf12.js/", "/assets/index-AbCdEf12.js"},  // trailing "/" dropped
      {"/assets/a%20b.png", "/assets/a b.png"},                      // decoded before the lookup
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/nothing.js", "/index.html"},  // unknown paths get the document
      {"/a/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) {
    auto s = assets::serve(f.table, c.path, kPolicy);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
  }
}

TEST(Assets, PolicyOnlyOnHtmlWithScriptHashes) {
  auto f = page();
  auto doc = assets::serve(f.table, "/", kPolicy);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->content_type, "text/html");
  std::string hash = assets::csp_hash(kScript);
  // kPolicy has no script-src, so the hash goes into default-src, which governs scripts in that
  // case. The img-src part stays unchanged.
  EXPECT_EQ(doc->csp, "default-src 'self' " + hash + "; img-src 'self' data:");
  auto js = assets::serve(f.table, "/assets/index-AbCdEf12.js", kPolicy);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(js->body.size(), kScript.size());
  EXPECT_FALSE(js->csp);
}

// Without /index.html there is nothing to fall back on, so unknown paths get no answer, while
// files in the table are still served.
TEST(Assets, NoDocumentMeansNoAnswer) {
  Fixture f(Fixture::Files{{"/assets/x.js", "1"}});
  EXPECT_FALSE(assets::serve(f.table, "/nothing", kPolicy));
  EXPECT_TRUE(assets::serve(f.table, "/assets/x.js", kPolicy));
  Fixture empty(Fixture::Files{});
  EXPECT_FALSE(assets::serve(empty.table, "/", kPolicy));
}

// The case of the extension is ignored, and a dot in a folder name doesn't count as one.
TEST(Assets, ContentTypes) {
  std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"}, {"/a.JS", "text/javascript"}, {"/a.css", "text/css"},
      {"/a.png", "image/png"},      {"/a.svg", "image/svg+xml"},  {"/a.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(assets::content_type(key), type) << key;
}

TEST(Assets, CspHashIsBase64Sha256) {
  // SHA-256 of the empty string.
  EXPECT_EQ(assets::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The length is fixed: two quotes, 7 characters for "sha256-" and 44 for the Base64 form of 32
  // bytes make 53.
  EXPECT_EQ(assets::csp_hash("x").size(), 53u);
}

// Only the text between the tags is hashed, in document order. A script with a src and no text
// adds nothing, tag names match in either case, and <scripts> is not mistaken for <script>.
TEST(Assets, InlineHashesOfScriptsAndStyles) {
  std::string html =
      "<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>"
      "<SCRIPT>a()</SCRIPT><style>b{}</style><scripts>no</scripts>";
  auto h = assets::inline_hashes(html);
  std::vector<std::string> want = {assets::csp_hash("a()"), assets::csp_hash("b{}")};
  EXPECT_EQ(h, want);
  EXPECT_TRUE(assets::inline_hashes("<div id=\"root\"></div>").empty());
}

TEST(Assets, PageHashesJoinThePolicy) {
  auto f = page();
  std::vector<std::string_view> inline_hashes = {"'sha256-AAA'"};
  f.pages.push_back({"/about.html", inline_hashes});
  // The table was filled while pages was still empty, so it has to be pointed at the vector again
  // after the push.
  f.table.page_hashes = f.pages;
  auto about = assets::serve(f.table, "/about", kPolicy);
  ASSERT_TRUE(about);
  EXPECT_NE(about->csp->find("'sha256-AAA'"), std::string::npos);
  // The extra hash belongs to /about.html alone and must not appear in the policy of another page.
  EXPECT_EQ(assets::serve(f.table, "/", kPolicy)->csp->find("'sha256-AAA'"), std::string::npos);
}

