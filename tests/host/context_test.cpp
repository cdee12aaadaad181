#include "host/context.hpp"

#include <gtest/gtest.h>

#include "commands/lifecycle.hpp"
#include "host/host.hpp"

TEST(Context, GeneratedConfiguration) {
  assets::AssetTable empty{};
  auto c = context::build_context(empty);
  EXPECT_EQ(c.product_name, "KAVRO Sorvin");
  EXPECT_EQ(c.version, "1.1.0-beta.3");
  EXPECT_EQ(c.identifier, "com.kavro.sorvin");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "KAVRO Sorvin");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 920);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.file_drop);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.zoom_hotkeys);
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' asset: data:; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self'");
  // No host name, loop-back or other, and no scheme this window does not serve.
  for (const char* absent : {"http:", "https:", "localhost", "127.0.0.1", "ipc:", "ws:"})
    EXPECT_EQ(c.csp.find(absent), std::string::npos) << absent;
  EXPECT_EQ(c.asset_scope, "$APPCACHE/**");
  auto release = app::parse_release_config(app::release_config_text());
  ASSERT_TRUE(release);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0], release->updaterEndpoint);
  EXPECT_EQ(c.updater.pubkey, release->updaterPublicKey);
  EXPECT_TRUE(c.updater.require_signed_version);
  EXPECT_EQ(c.assets, &empty);
}

// An opener that ends with a failure (xdg-open without a file manager) is
// reported; one that succeeds or is still running after the wait is not. An
// opener that ends by itself gets a wait a busy machine never reaches.
TEST(Opener, FailureWithinTheWaitIsReported) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    milliseconds settle;
  } cases[] = {
      {{"true"}, true, milliseconds(60'000)},
      {{"sh", "-c", "exit 3"}, false, milliseconds(60'000)},
      {{"sleep", "1"}, true, milliseconds(300)},  // a second: it keeps the test's output open that long
      {{"/nonexistent/opener"}, false, milliseconds(60'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    auto r = host::spawn_opener(c.argv, c.settle);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error());
  }
}
