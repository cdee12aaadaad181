// Fault injection: real copies and moves through the headless driver, killed
// at each stage a run passes through, then resumed (or, for a move, run again
// on what is left). After every case: each photo is at its source or
// byte-identical at its destination, nothing partial carries a final name, no
// temporary file is left, and each photo's mark is where the photo now is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using base::Json;

constexpr const char* kId = "4b3c2a10-0f1e-4d2c-9b8a-7a6b5c4d3e2f";
constexpr ::time_t kSourceTime = 1'500'000'000;  // the sources' modification time

using testing_support::slurp;

// One driver session: the lines in, the replies by id out.
std::map<int, Json> session(const fs::path& home, const std::vector<Json>& lines,
                            const std::vector<std::string>& env, int* status = nullptr) {
  std::string input;
  for (const auto& l : lines) input += base::dump(l) + "\n";
  auto ran = ts::run_in_home({ts::driver_program(), "--headless"}, home, input, env);
  if (status) *status = ran.status;
  std::map<int, Json> replies;
  std::istringstream out(ran.out);
  for (std::string l; std::getline(out, l);) {
    auto j = Json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) replies[j["id"].get<int>()] = j;
  }
  return replies;
}

Json transfer(const std::vector<std::string>& paths, const fs::path& dst, bool moving, const Json& id) {
  return Json{{"id", 2},
              {"cmd", "transfer_run"},
              {"args",
               {{"paths", paths},
                {"destination", dst.string()},
                {"includeJpeg", false},
                {"moving", moving},
                {"confirmed", true},
                {"requestId", id}}}};
}

TEST(TransferCrash, KilledAtEveryStageThenResumed) {
  struct Case {
    const char* stage;
    int after;  // the pass of the stage at which the run dies
    bool moving;
    int volume;  // 0 local, 1 no exclusive rename, 2 neither exclusive rename nor hard links
    int files = 3;  // enough for several batches of files copied at once: some are checked while others copy
  };
  const Case cases[] = {
      {"before-plan", 1, false, 0},   {"temp-written", 2, false, 0},  {"before-time-and-mode", 2, false, 0},
      {"published", 2, false, 0},     {"temp-written", 1, true, 0},   {"published", 3, true, 0},
      {"removing-sources", 2, true, 0}, {"temp-written", 2, false, 1}, {"published", 2, false, 1},
      {"published", 1, true, 1},      {"published", 2, false, 2},     {"removing-sources", 1, true, 2},
      {"published", 20, false, 0, 40}, {"temp-written", 25, true, 0, 40},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.stage) + (c.moving ? " move" : " copy") + " volume " +
                              std::to_string(c.volume);
    SCOPED_TRACE(label);
    ts::TempDir t;
    const fs::path home = t / "home", src = t / "src", dst = t / "dst";
    fs::create_directories(dst);
    std::vector<std::string> sources;
    std::map<std::string, std::string> content;  // name -> bytes
    for (int k = 0; k < c.files; ++k) {
      char name_text[16];
      std::snprintf(name_text, sizeof name_text, "IMG_%04d.jpg", k);
      const std::string name = name_text;
      std::string bytes(300'000 + k * 1000, '\0');
      for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 31 + k * 7) % 251);
      ts::write(src / name, bytes);
      ::chmod((src / name).c_str(), 0644);
      const struct ::timespec times[2] = {{0, UTIME_OMIT}, {kSourceTime, 0}};
      ::utimensat(AT_FDCWD, (src / name).c_str(), times, 0);
      content[name] = bytes;
      sources.push_back((src / name).string());
    }
    std::vector<std::string> env;
    if (c.volume >= 1) env.push_back(std::string("LD_PRELOAD=") + KAVRO_NO_EXCLUSIVE_RENAME);
    if (c.volume == 2) env.push_back("KAVRO_SHIM_NO_LINK=1");

    // Marks on every source.
    Json marks = Json::array();
    for (std::size_t k = 0; k < sources.size(); ++k)
      marks.push_back({{"path", sources[k]}, {"rating", k % 4 + 2}, {"label", "red"}, {"pick", 1}});
    auto saved = session(home, {Json{{"id", 1}, {"cmd", "save_marks"}, {"args", {{"marks", marks}}}}}, env);
    ASSERT_EQ(saved[1]["ok"], true) << saved[1];

    // The run, killed at the stage.
    std::vector<std::string> kill = env;
    kill.push_back(std::string("KAVRO_TEST_KILL_AT=") + c.stage);
    kill.push_back("KAVRO_TEST_KILL_AFTER=" + std::to_string(c.after));
    int status = 0;
    session(home, {transfer(sources, dst, c.moving, kId)}, kill, &status);
    EXPECT_EQ(status, -1) << "the run was not killed";

    // Resume: the same request again; a move that needs review runs again on
    // the sources that are left.
    auto resumed = session(home, {transfer(sources, dst, c.moving, kId)}, env);
    if (c.moving && resumed[2]["ok"] == false) {
      EXPECT_EQ(resumed[2]["error"], "MOVE_RESUME_REQUIRES_REVIEW");
      std::vector<std::string> left;
      for (const auto& s : sources)
        if (fs::exists(s)) left.push_back(s);
      if (!left.empty()) resumed = session(home, {transfer(left, dst, true, nullptr)}, env);
    }
    if (resumed.contains(2) && resumed[2]["ok"] == true) {
      EXPECT_EQ(resumed[2]["value"]["errors"], Json::array());
    } else if (c.moving) {
      ADD_FAILURE() << resumed[2];
    } else {
      ADD_FAILURE() << "copy did not resume: " << resumed[2];
    }

    // Invariants.
    std::map<std::string, std::vector<fs::path>> holders;  // name -> destinations holding its bytes
    for (const auto& e : fs::directory_iterator(dst)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".kavro-transfer-")) << "temporary file left: " << name;
      if (name.starts_with(".")) continue;
      const std::string bytes = slurp(e.path());
      bool known = false;
      for (const auto& [n, b] : content)
        if (b == bytes) {
          holders[n].push_back(e.path());
          known = true;
        }
      EXPECT_TRUE(known) << "partial or foreign file under a final name: " << name;
      struct ::stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << name;  // time and mode were carried over
      EXPECT_EQ(st.st_mtim.tv_sec, kSourceTime) << name;
    }
    Json paths = Json::array();
    for (const auto& s : sources) paths.push_back(s);
    for (const auto& [n, list] : holders)
      for (const auto& p : list) paths.push_back(p.string());
    auto loaded = session(home, {Json{{"id", 3}, {"cmd", "load_marks"}, {"args", {{"paths", paths}}}}}, env);
    ASSERT_EQ(loaded[3]["ok"], true) << loaded[3];
    std::map<std::string, int> rating;  // path -> rating
    for (const auto& m : loaded[3]["value"]) rating[m["path"].get<std::string>()] = m["rating"].get<int>();
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::string name = fs::path(sources[k]).filename().string();
      const int want = static_cast<int>(k % 4) + 2;
      if (fs::exists(sources[k])) {
        EXPECT_FALSE(c.moving) << name << " was not moved";
        EXPECT_EQ(slurp(sources[k]), content[name]);
        EXPECT_EQ(rating[sources[k]], want) << name;
        ASSERT_EQ(holders[name].size(), 1u) << name;  // the copy, once
        EXPECT_EQ(rating[holders[name][0].string()], want) << name;
      } else {
        ASSERT_TRUE(c.moving) << name << " lost";
        ASSERT_FALSE(holders[name].empty()) << name << " lost";
        int marked = 0;
        for (const auto& p : holders[name]) marked += rating[p.string()] == want;
        EXPECT_GE(marked, 1) << name << ": its mark was stranded";
      }
    }
  }
}

}  // namespace
