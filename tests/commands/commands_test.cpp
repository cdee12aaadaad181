// The dispatcher, the argument decoder and the two frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/harness.hpp"

using commands::Call;
using commands::Command;
using commands::Frame;
using commands::Reply;
using testing_support::Harness;
using Json = base::Json;

namespace {

// A command that echoes one decoded argument of each kind.
Command probe(const std::string& name, Frame frame) {
  // The four arguments are read in this order, one statement each, so when several are bad the
  // earliest read decides the rejection. The ordered record gives the reply the same key order.
  return {name, frame, [](Call& c) -> std::optional<Reply> {
            base::OJson out;
            out["path"] = c.args.text("path");
            out["size"] = c.args.u32("size");
            out["high"] = c.args.u8("high");
            out["flag"] = c.args.flag("flag");
            return commands::ok(out);
          }};
}

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
  Harness h;
  h.dispatcher().add(probe("preview_probe", Frame::Async));
  for (const char* name : {"Preview_probe", "preview_probe ", "preview_probeX", "", "nope"}) {
    auto r = h.call(name, Json::object());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(Harness::value(r), std::string("Command ") + name + " not found");
  }
  // This object sorts its keys, so the order in the expected reply comes from the command and not
  // from the arguments.
  Json good = {{"path", "/a"}, {"size", 400}, {"high", 250}, {"flag", true}};
  auto r = h.call("preview_probe", good);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"path":"/a","size":400,"high":250,"flag":true})");
}

TEST(Dispatcher, ArgumentDecodingTable) {
  struct Case {
    const char* args;
    // The rows for a missing key spell out the whole text. The others stop after the command name,
    // leaving the wording of the detail open.
    const char* starts;  // expected rejection prefix, or "" for success
  };
  // Nothing is converted: "400" is no number, 1 is no flag, and 400.0 and 1e2 are refused because
  // they are written as floating point. 4294967296 is 2^32, one too many for u32, while 4294967295
  // passes and lets that row fail at 300, above the 255 of a u8. An array counts as having no keys
  // at all.
  const Case cases[] = {
      {R"({"path":"/a","size":400,"high":1,"flag":false})", ""},
      {R"({"path":"/a","size":400,"high":1,"flag":false,"extra":"ignored"})", ""},
      {R"({})", "invalid args `path` for command `probe`: command probe missing required key path"},
      {R"([1,2])", "invalid args `path` for command `probe`: command probe missing required key path"},
      {R"({"path":null,"size":400,"high":1,"flag":false})", "invalid args `path` for command `probe`: "},
      {R"({"path":"/a","size":"400","high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":400.0,"high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":1e2,"high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":1800.5,"high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":-1,"high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":4294967296,"high":1,"flag":false})", "invalid args `size` for command `probe`: "},
      {R"({"path":"/a","size":4294967295,"high":300,"flag":false})", "invalid args `high` for command `probe`: "},
      {R"({"path":"/a","size":1,"high":255,"flag":"true"})", "invalid args `flag` for command `probe`: "},
      {R"({"path":"/a","size":1,"high":255,"flag":1})", "invalid args `flag` for command `probe`: "},
      // the first bad key is the one reported
      {R"({"size":"x","high":300})", "invalid args `path` for command `probe`: "},
  };
  // Both frames must decode and reject alike, so the whole table runs under each, with a fresh
  // harness to register the command in.
  for (Frame frame : {Frame::Quick, Frame::Async}) {
    Harness h;
    h.dispatcher().add(probe("probe", frame));
    for (const auto& c : cases) {
      auto r = h.call("probe", Json::parse(c.args));
      if (std::string(c.starts).empty()) {
        EXPECT_TRUE(r.ok) << c.args << " -> " << r.json;
      } else {
        ASSERT_FALSE(r.ok) << c.args;
        std::string text = Harness::value(r).get<std::string>();
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // when the text begins with the prefix and npos otherwise.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.args << " -> " << text;
      }
    }
  }
}

TEST(Dispatcher, AbnormalEndRejectsOnlyItsOwnCall) {
  Harness h;
  // The message holds a quote, a backslash and a line break, so the reply shows how each is
  // escaped.
  h.dispatcher().add({"boom", Frame::Async, [](Call&) -> std::optional<Reply> {
                        throw std::runtime_error("bad \"state\"\\\n");
                      }});
  // The extra reply in this entry is sent in place of the error when the command throws, so the
  // caller sees a successful false.
  h.dispatcher().add({"available", Frame::Async,
                      [](Call&) -> std::optional<Reply> { throw std::runtime_error("x"); },
                      commands::ok_bool(false)});
  h.dispatcher().add(probe("probe", Frame::Async));
  auto r = h.call("boom");
  ASSERT_FALSE(r.ok);
  std::string text = Harness::value(r).get<std::string>();
  EXPECT_EQ(text.rfind("task ", 0), 0u);
  EXPECT_NE(text.find(" panicked with message \"bad \\\"state\\\"\\\\\\n\""), std::string::npos) << text;
  EXPECT_EQ(h.call("available").json, "false");
  EXPECT_TRUE(h.call("probe", Json::parse(R"({"path":"/a","size":1,"high":2,"flag":true})")).ok);
}

TEST(Dispatcher, CallsOverlapAndAnswerInCompletionOrder) {
  Harness h;
  // Atomic because the worker polls it while the main thread sets it. The list of replies below
  // needs no lock, as it is touched on the main thread alone.
  std::atomic<bool> release{false};
  h.dispatcher().add({"slow", Frame::Async, [&](Call&) -> std::optional<Reply> {
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        return commands::ok_text("slow");
                      }});
  h.dispatcher().add({"fast", Frame::Async, [](Call&) -> std::optional<Reply> { return commands::ok_text("fast"); }});
  std::vector<std::string> order;
  // This must return without waiting for the command: "slow" ends only after release is set
  // further down, so running it in place would hang the test.
  h.dispatcher().dispatch("slow", Json::object(), [&](Reply r) { order.push_back(r.json); });
  auto fast = h.call("fast");
  order.push_back(fast.json);
  // Set only after the fast reply is recorded, which leaves "slow" no way to finish first. The
  // loop then runs the host until the second reply has arrived, since its callback writes into
  // this function's locals.
  release = true;
  while (order.size() < 2) h.host().run_once(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"\"fast\"", "\"slow\""}));
}

TEST(Dispatcher, RepliesComeOnTheMainThread) {
  Harness h;
  auto main_id = std::this_thread::get_id();
  std::thread::id worker, replied;
  h.dispatcher().add({"where", Frame::Async, [&](Call&) -> std::optional<Reply> {
                        // A plain variable is enough: the worker writes it before its reply is
                        // handed over, and the main thread reads it after that reply has come.
                        worker = std::this_thread::get_id();
                        return commands::ok_null();
                      }});
  std::optional<Reply> got;
  h.dispatcher().dispatch("where", Json::object(), [&](Reply r) {
    replied = std::this_thread::get_id();
    got = r;
  });
  while (!got) h.host().run_once(std::chrono::milliseconds(10));
  EXPECT_NE(worker, main_id);
  EXPECT_EQ(replied, main_id);
  EXPECT_EQ(got->json, "null");
}

// Record readers of different areas word a string where a number belongs alike.
TEST(Dispatcher, OneTextForAStringWhereANumberBelongs) {
  Harness h;
  const Json bad_area = {{"x", "a"}, {"y", 0}, {"width", 1}, {"height", 1}};
  // Each call puts the string "a" where one number belongs: the crop's x, the layout's widthCm and
  // the drag target's x. The test sets up neither the photo nor a layout "x", so the type error
  // also shows that arguments are decoded before either is looked up.
  const std::pair<const char*, Json> calls[] = {
      {"save_crop", {{"path", (h.home() / "a.jpg").string()}, {"crop", bad_area}}},
      {"layout_review",
       {{"id", "x"}, {"options", {{"destination", "/x"}, {"widthCm", "a"}, {"heightCm", 1}, {"dpi", 300}}}}},
      {"drag_begin", {{"paths", Json::array()}, {"includeJpeg", false}, {"targets", Json::array({bad_area})}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = h.call(name, args);
    ASSERT_FALSE(r.ok) << name;
    const std::string text = Harness::value(r).get<std::string>();
    // The front part names the argument and the command and so differs from call to call. Cutting
    // after "`: ", three characters long, leaves just the detail, which must be the same for all.
    const std::string detail = text.substr(text.find("`: ") + 3);
    EXPECT_EQ(detail, R"(invalid type: string "a", expected f64)") << text;
  }
}
