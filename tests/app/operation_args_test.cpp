// The window host's operations as the page calls them, without a display:
// how their arguments are read and what the native dialogs answer.
#include <gtest/gtest.h>

#include <string>

#include "operation_args.hpp"

namespace {

using base::Json;
using window::MessageOptions;
using window::OperationArgs;

TEST(AppOperationArgs, ReadsWhatThePageSendsAndNothingElse) {
  const Json args = Json::parse(R"({"event": "e", "n": 7, "rid": 3, "big": 4294967297, "neg": -2,
                                    "on": true, "half": 1.5, "word": "yes"})");
  OperationArgs a("plugin:event|listen", args);
  EXPECT_EQ(a.text("event"), "e");
  EXPECT_EQ(a.text("n"), "");
  EXPECT_EQ(a.flag("on"), true);
  EXPECT_EQ(a.flag("word"), std::nullopt);
  EXPECT_EQ(a.unsigned_number("n"), 7u);
  EXPECT_EQ(a.unsigned_number("neg"), std::nullopt);
  EXPECT_EQ(a.integer("rid"), 3);
  EXPECT_EQ(a.integer("neg"), -2);
  // A number beyond int's range names no resource (it does not wrap onto one).
  EXPECT_EQ(a.integer("big"), std::nullopt);
  EXPECT_EQ(a.integer("half"), std::nullopt);
  EXPECT_TRUE(a.value("absent").is_null());
  EXPECT_EQ(a.invalid("event"), "invalid args `event` for command `listen`");

  // Arguments that are no object hold no values.
  const Json number = 5;
  OperationArgs n("plugin:window|set_fullscreen", number);
  EXPECT_EQ(n.flag("value"), std::nullopt);
  EXPECT_EQ(n.text("event"), "");
  EXPECT_EQ(n.invalid("value"), "invalid args `value` for command `set_fullscreen`");
}

TEST(AppOperationArgs, PickerOptionsAndAnswer) {
  const Json none = Json::object();
  auto defaults = window::open_options(OperationArgs("plugin:dialog|open", none));
  EXPECT_FALSE(defaults.directory);
  EXPECT_FALSE(defaults.multiple);
  EXPECT_EQ(defaults.title, "");
  EXPECT_EQ(defaults.folder, "");
  EXPECT_EQ(defaults.accept_label, "");

  const Json set = Json::parse(
      R"({"directory": true, "multiple": true, "title": "Pick", "defaultPath": "/shoot", "acceptLabel": "Selectează", "cancelLabel": "Anulează"})");
  auto o = window::open_options(OperationArgs("plugin:dialog|open", set));
  EXPECT_TRUE(o.directory);
  EXPECT_TRUE(o.multiple);
  EXPECT_EQ(o.title, "Pick");
  EXPECT_EQ(o.folder, "/shoot");
  EXPECT_EQ(o.accept_label, "Selectează");
  EXPECT_EQ(o.cancel_label, "Anulează");

  // A flag of another type is refused (the page receives the reader's text).
  const Json wrong = Json::parse(R"({"directory": "yes"})");
  EXPECT_ANY_THROW(window::open_options(OperationArgs("plugin:dialog|open", wrong)));

  const std::vector<std::string> two = {"/a", "/b"};
  struct Case {
    std::optional<std::vector<std::string>> chosen;
    bool multiple;
    const char* answer;
  } cases[] = {
      {std::nullopt, false, "null"},  {std::nullopt, true, "null"},   {two, false, R"("/a")"},
      {two, true, R"(["/a","/b"])"},  {std::vector<std::string>{}, false, "null"},
      {std::vector<std::string>{}, true, "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::dump(window::open_answer(c.chosen, c.multiple)), c.answer) << c.answer << " " << c.multiple;
}

TEST(AppOperationArgs, MessageBoxOptions) {
  struct Case {
    const char* args;
    MessageOptions::Kind kind;
    const char* ok;
    const char* cancel;
  } cases[] = {
      {R"({})", MessageOptions::Info, "Ok", "Cancel"},
      {R"({"kind": "warning", "okLabel": "Move", "cancelLabel": "Keep"})", MessageOptions::Warning, "Move", "Keep"},
      {R"({"kind": "error", "okLabel": "", "cancelLabel": 3})", MessageOptions::Error, "Ok", "Cancel"},
      {R"({"kind": "question"})", MessageOptions::Info, "Ok", "Cancel"},
  };
  for (const auto& c : cases) {
    const Json args = Json::parse(c.args);
    auto o = window::message_options(OperationArgs("plugin:dialog|message", args));
    EXPECT_EQ(o.kind, c.kind) << c.args;
    EXPECT_EQ(o.ok_label, c.ok) << c.args;
    EXPECT_EQ(o.cancel_label, c.cancel) << c.args;
  }
  const Json text = Json::parse(R"({"message": "Delete 3 photos?", "title": "Delete"})");
  auto o = window::message_options(OperationArgs("plugin:dialog|message", text));
  EXPECT_EQ(o.message, "Delete 3 photos?");
  EXPECT_EQ(o.title, "Delete");
}

}  // namespace
