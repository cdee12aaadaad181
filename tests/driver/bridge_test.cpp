/*
 * Checks the layer between the page's requests and the commands: how replies are wrapped, where a
 * command name is sent, how menus and shortcuts are translated, and how oversized or deeply nested
 * requests are refused. The tests call the functions directly and compare exact texts, since
 * callers see those texts. One test pipes requests into the real driver program to show that a
 * refusal does not stop the ones after it.
 */
#include "driver/bridge.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <optional>
#include <sstream>

#include "support/harness.hpp"

using base::Json;

// The reply's payload is already JSON and goes in as it is, under "value" or "error" depending on
// ok. Comparing text also fixes the key order and the lack of spaces.
TEST(Bridge, Envelope) {
  struct Case {
    commands::Reply reply;
    const char* want;
  } cases[] = {
      {commands::ok_null(), R"({"ok":true,"value":null})"},
      {commands::ok(Json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})"},
      {commands::ok_text("x\"y"), R"({"ok":true,"value":"x\"y"})"},
      {commands::fail("Command x not found"), R"({"ok":false,"error":"Command x not found"})"},
      {commands::fail_object(Json{{"code", "E"}}), R"({"ok":false,"error":{"code":"E"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::envelope(c.reply), c.want);
    EXPECT_NO_THROW(Json::parse(bridge::envelope(c.reply)));
  }
}

// Only the "plugin:" prefix takes a name away from the application: "plugin" alone and the unknown
// "x" still go there. Prefixed names either go to the host or are answered at once, as not found
// or as not allowed.
TEST(Bridge, Route) {
  using bridge::Route;
  struct Case {
    const char* name;
    Route route;
    const char* answer;  // the rejection text when answered
  } cases[] = {
      {"load_marks", Route::Application, ""},
      {"x", Route::Application, ""},
      {"plugin", Route::Application, ""},
      {"plugin:app|version", Route::Host, ""},
      {"plugin:window|destroy", Route::Host, ""},
      {"plugin:resources|close", Route::Host, ""},
      {"plugin:app|name", Route::Answered, "Command plugin:app|name not found"},
      {"plugin:window|is_fullscreen", Route::Answered, "Command plugin:window|is_fullscreen not found"},
      {"plugin:window|set_title", Route::Answered,
       "plugin:window|set_title not allowed. Permissions associated with this command: window:allow-set-title"},
      {"plugin:updater|install", Route::Answered,
       "plugin:updater|install not allowed. Permissions associated with this command: updater:allow-install"},
  };
  for (const auto& c : cases) {
    auto r = bridge::route(c.name, {});
    EXPECT_EQ(r.route, c.route) << c.name;
    if (c.route == Route::Answered) {
      ASSERT_TRUE(r.answer) << c.name;
      EXPECT_FALSE(r.answer->ok);
      // The answer is stored as JSON, so it is parsed back to plain text before comparing.
      EXPECT_EQ(Json::parse(r.answer->json), c.answer);
    }
  }
  // Fixes the size of the list, so adding or removing a host operation must be matched here. Each
  // entry must also pass the permission check, or the host would offer something that is refused.
  EXPECT_EQ(bridge::host_operations().size(), 12u);
  for (auto op : bridge::host_operations()) EXPECT_TRUE(permissions::allowed(op, {})) << op;
}

TEST(Bridge, Accelerators) {
  // Modifiers are read in any case and single letters become lower case, while names such as F4
  // and Delete stay as they are. In "CmdOrCtrl++" the first plus separates and the second is the
  // key, giving "plus".
  std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+O", "<Control>o"},       {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Q", "<Control>q"},       {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
      {"Alt+F4", "<Alt>F4"},               {"CmdOrCtrl++", "<Control>plus"},
      {"Escape", "Escape"},                {"Ctrl+Delete", "<Control>Delete"},
      {"CMDORCTRL+SHIFT+I", "<Control><Shift>i"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(bridge::gtk_accelerator(in), out) << in;
  // The names are ASCII: in a Turkish locale, whose tolower keeps "I", they read the same.
  if (const std::string was = std::setlocale(LC_ALL, nullptr); std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    for (auto [in, out] : cases) EXPECT_EQ(bridge::gtk_accelerator(in), out) << in << " (tr_TR.UTF-8)";
    // The old name was copied into a string because a later setlocale call may overwrite the text
    // it returned. Where the Turkish locale is not installed, this whole part is skipped.
    std::setlocale(LC_ALL, was.c_str());
  }
  // In turn: nothing at all, a modifier without a key, an unknown modifier and an unknown key
  // name.
  for (const char* bad : {"", "CmdOrCtrl+", "Hyper+O", "CmdOrCtrl+PageUpDown"})
    EXPECT_EQ(bridge::gtk_accelerator(bad), std::nullopt) << bad;
}

TEST(Bridge, MenuDescription) {
  auto items = Json::parse(R"([
    {"text": "File", "items": [
      {"id": "open", "text": "Open Folder", "accelerator": "CmdOrCtrl+O"},
      {"item": "Separator"},
      {"item": "CloseWindow", "text": "Close"}]},
    {"text": "Edit", "items": [{"item": "Copy"}, {"item": "Paste"}]}])");
  auto menu = bridge::parse_menu(items);
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_EQ(menu->size(), 2u);
  const auto& file = (*menu)[0];
  EXPECT_EQ(file.kind, bridge::MenuItem::Submenu);
  ASSERT_EQ(file.items.size(), 3u);
  EXPECT_EQ(file.items[0].kind, bridge::MenuItem::Custom);
  EXPECT_EQ(file.items[0].id, "open");
  // The shortcut is stored already translated, so a bad one is found while parsing and refuses the
  // menu.
  EXPECT_EQ(file.items[0].accelerator, "<Control>o");
  EXPECT_EQ(file.items[1].predefined, "Separator");
  EXPECT_EQ(file.items[2].text, "Close");
  EXPECT_EQ((*menu)[1].items[1].predefined, "Paste");

  // One fault per entry. An entry with neither "items", "item" nor "id" is reported as lacking an
  // id, so {"text": "x"} inside a list differs from the same object in place of the list.
  std::pair<const char*, const char*> bad[] = {
      {R"({"text": "x"})", "menu items are not a list"},
      {R"([{"item": "Quit"}])", "unknown predefined menu item \"Quit\""},
      {R"([{"text": "x"}])", "menu item without id"},
      {R"([{"id": "a", "text": 1}])", "menu item `text` is not a string"},
      {R"([{"id": "a", "text": "A", "accelerator": "Hyper+A"}])", "invalid accelerator \"Hyper+A\""},
      {R"([3])", "menu item is not an object"},
  };
  for (auto [json, error] : bad) {
    auto r = bridge::parse_menu(Json::parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error);
  }

  // Submenus nest a few levels, not without end.
  auto nested = [](int levels) {
    // Starts from a list with one leaf and wraps it once per level, so nested(0) would be the bare
    // leaf.
    Json tree = Json::array({Json{{"id", "leaf"}, {"text", "Leaf"}}});
    for (int i = 0; i < levels; ++i) tree = Json::array({Json{{"text", "Sub"}, {"items", tree}}});
    return tree;
  };
  EXPECT_TRUE(bridge::parse_menu(nested(4)));
  auto deep = bridge::parse_menu(nested(100));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "menu nested too deeply");
}

// ---- requests nested too deep ----

TEST(Bridge, RequestsNestedTooDeepAreReadWithoutTheDeepPart) {
  auto nest = [](int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> fault;
    std::vector<std::string> keys;
  };
  // Objects and arrays count alike, and the column is that of the bracket that reaches depth 514.
  // Under a key, 26 characters and two objects come first, so it is the 512th bracket: 26 + 512 =
  // 538. On the later line, 6 characters and one object come first: 6 + 513 = 519.
  const std::vector<Case> cases = {
      {"at the limit", nest(513), std::nullopt, {}},
      {"one deeper", nest(514), "recursion limit exceeded at line 1 column 514", {}},
      {"under a key", R"({"cmd":"x","args":{"path":)" + nest(100000) + "}}",
       "recursion limit exceeded at line 1 column 538", {"args", "path", ""}},
      {"on a later line", "{\n \"a\": " + nest(600, "{}") + "}", "recursion limit exceeded at line 2 column 519", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::parse_bounded(c.text);
    EXPECT_EQ(r.too_deep, c.fault);
    if (c.fault) {
      // Guards the range below, which would otherwise run past the end of a shorter list.
      ASSERT_GE(r.keys.size(), c.keys.size());
      // Only the start of the key path is compared, as it goes on through the nested arrays. An
      // array level shows as an empty key.
      EXPECT_EQ(std::vector<std::string>(r.keys.begin(), r.keys.begin() + c.keys.size()), c.keys);
      EXPECT_FALSE(base::dump(r.value).empty());  // what was kept can be written
    } else {
      EXPECT_EQ(base::dump(r.value), c.text);
    }
  }
  // Broken JSON still throws; only depth is reported through the result.
  EXPECT_THROW(base::parse_bounded("[[1]"), Json::parse_error);
  EXPECT_EQ(bridge::too_deep_text("roots", "args", "recursion limit exceeded at line 1 column 9"),
            "invalid args `args` for command `roots`: recursion limit exceeded at line 1 column 9");
}

// Through the real program: each deep request is refused with its id where
// it has one, and the next request is still answered.
TEST(Bridge, TheHeadlessDriverRefusesDeepRequestsAndGoesOn) {
  testing_support::TempDir home;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The deep part sits in turn in the arguments, in the id and in one argument. For the first, 29
  // characters and one object precede it, so the refusal falls at 29 + 513 = 542; for the third,
  // 46 characters and two objects give 46 + 512 = 558.
  const std::string input = R"({"id":1,"cmd":"roots","args":)" + deep + "}\n" +
                            R"({"id":)" + deep + R"(,"cmd":"roots","args":{}})" + "\n" +
                            R"({"id":3,"cmd":"photo_metadata","args":{"path":)" + deep + "}}\n" +
                            R"({"id":4,"cmd":"update_configured","args":{}})" + "\n";
  auto ran = testing_support::run_in_home({testing_support::driver_program(), "--headless"}, home.path(), input);
  EXPECT_EQ(ran.status, 0);
  std::map<std::string, Json> replies;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line);
    // Keyed by the id as JSON text. The second request lost its id with the deep part, so its
    // refusal is found under "null".
    if (j.contains("id")) replies[j["id"].dump()] = j;
  }
  EXPECT_EQ(replies["1"]["error"],
            "invalid args `args` for command `roots`: recursion limit exceeded at line 1 column 542");
  EXPECT_EQ(replies["null"]["error"], "invalid request: recursion limit exceeded at line 1 column 519");
  EXPECT_EQ(replies["3"]["error"],
            "invalid args `path` for command `photo_metadata`: recursion limit exceeded at line 1 column 558");
  EXPECT_EQ(replies["4"]["ok"], true);
}

// Request lines over the cap are refused whole, without being kept; the
// lines around them are read as they are.
TEST(Bridge, RequestLinesOverTheCapAreRefused) {
  const std::size_t cap = 1000;
  // One line is a single character over the cap and the next exactly at it, so 1001 is refused and
  // 1000 is read. The last line has no newline and must still count as a line before the end is
  // reported.
  std::istringstream in("{\"id\":1}\n" + std::string(cap + 1, 'x') + "\n" + std::string(cap, 'y') + "\nlast");
  std::string line;
  using host::LineRead;
  const std::vector<std::pair<LineRead, std::string>> want = {
      {LineRead::Line, "{\"id\":1}"}, {LineRead::TooLong, ""}, {LineRead::Line, std::string(cap, 'y')},
      {LineRead::Line, "last"},       {LineRead::End, ""}};
  for (const auto& [kind, text] : want) {
    EXPECT_EQ(host::read_request_line(in, line, cap), kind) << text.substr(0, 10);
    // The same string is reused for each read, so it must come back empty after a refused line and
    // at the end, not holding older text.
    EXPECT_EQ(line, text);
  }
  EXPECT_EQ(host::kMaxRequestLine, 16u << 20);
}
