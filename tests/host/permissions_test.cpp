#include "host/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

TEST(Permissions, CommandsByComponent) {
  std::map<std::string, int> per;
  std::set<std::string_view> unique;
  for (auto id : permissions::allowed_commands()) {
    ASSERT_TRUE(id.starts_with("plugin:")) << id;
    auto bar = id.find('|');
    ASSERT_NE(bar, std::string_view::npos) << id;
    per[std::string(id.substr(7, bar - 7))]++;
    unique.insert(id);
  }
  EXPECT_EQ(unique.size(), 98u);
  std::map<std::string, int> want = {{"app", 8},  {"dialog", 2}, {"event", 4},   {"image", 5},   {"menu", 22},
                                     {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(per, want);
}

TEST(Permissions, Check) {
  struct Case {
    const char* id;
    permissions::Caller caller;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", {}, true},
      {"plugin:event|listen", {}, true},
      {"plugin:event|unlisten", {}, true},
      {"plugin:dialog|open", {}, true},
      {"plugin:dialog|message", {}, true},
      {"plugin:window|set_fullscreen", {}, true},
      {"plugin:window|close", {}, true},
      {"plugin:window|destroy", {}, true},
      {"plugin:menu|new", {}, true},
      {"plugin:menu|set_as_app_menu", {}, true},
      {"plugin:resources|close", {}, true},
      {"plugin:window|internal_toggle_maximize", {}, true},
      {"plugin:window|set_title", {}, false},
      {"plugin:window|set_size", {}, false},
      {"plugin:window|minimize", {}, false},
      {"plugin:dialog|save", {}, false},
      {"plugin:updater|check", {}, false},
      {"plugin:updater|download_and_install", {}, false},
      {"plugin:webview|set_webview_size", {}, false},
      {"plugin:App|version", {}, false},
      {"plugin:app|version ", {}, false},
      {"plugin:app|version", {"other", true}, false},
      {"plugin:app|version", {"main", false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(permissions::allowed(c.id, c.caller), c.allowed) << c.id;
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(permissions::refusal_text("plugin:window|set_title"),
            "plugin:window|set_title not allowed. Permissions associated with this command: window:allow-set-title");
  EXPECT_EQ(permissions::refusal_text("something"), "something not allowed");
}
