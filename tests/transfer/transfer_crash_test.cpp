// Fault injection: real copies and moves through the headless driver, killed
// at each stage a run passes through (on volumes with and without exclusive
// rename and hard links, into destinations with rows left by earlier photos of
// the same names), then resumed (or run again on what is left). After every
// case: each photo is at its source or byte-identical at its destination,
// nothing is duplicated, nothing partial or empty carries a final
// name, no temporary file is left, and each photo's own mark is where the
// photo now is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <map>
#include <set>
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

// What a case does besides dying at its stage.
enum class Twist {
  None,
  Folder,       // the shoot's folder is chosen, not its files
  Rewrite,      // no death: a source is rewritten in place during its copy, size and time put back
  NearlyFull,   // the destination is a small volume the copies nearly fill
  EmptyRequest,  // no death: the request record was left empty (the data folder was full)
  NoTimes,       // no death: the volume takes modification times and keeps its own
  RewriteNoChangeTime,  // Rewrite, from a volume without a real change time (a card's FAT)
  PlainCopies    // no death: the destination holds plain copies (no attributes, other time and mode)
};

TEST(TransferCrash, KilledAtEveryStageThenResumed) {
  struct Case {
    const char* stage;  // a fault point; "claim": the volume's rename over a claimed name; nullptr: no death
    int after;          // the pass of the stage at which the run dies
    bool moving;
    int volume;  // 0 local, 1 no exclusive rename, 2 neither exclusive rename nor hard links
    int files = 3;  // enough for several batches of files copied at once: some are checked while others copy
    Twist twist = Twist::None;
  };
  const Case cases[] = {
      {"before-plan", 1, false, 0},   {"temp-written", 2, false, 0},  {"before-time-and-mode", 2, false, 0},
      {"published", 2, false, 0},     {"temp-written", 1, true, 0},   {"published", 3, true, 0},
      {"removing-sources", 2, true, 0}, {"temp-written", 2, false, 1}, {"published", 2, false, 1},
      {"published", 1, true, 1},      {"published", 2, false, 2},     {"removing-sources", 1, true, 2},
      {"published", 20, false, 0, 40}, {"temp-written", 25, true, 0, 40},
      {"claim", 2, false, 2},         {"claim", 2, true, 2},          {"claim", 2, false, 2, 3, Twist::Folder},
      {"temp-written", 2, false, 0, 20, Twist::Folder}, {"published", 5, true, 0, 20, Twist::Folder},
      {"temp-written", 2, false, 1, 3, Twist::NearlyFull},
      {nullptr, 0, false, 0, 3, Twist::Rewrite},      {nullptr, 0, false, 0, 3, Twist::EmptyRequest},
      {nullptr, 0, false, 1, 3, Twist::NoTimes},
      {"removing-sources", 2, true, 0, 5, Twist::Folder},
      {nullptr, 0, false, 0, 3, Twist::RewriteNoChangeTime},
      {nullptr, 0, true, 0, 3, Twist::PlainCopies},
  };
  for (const auto& c : cases) {
    const bool folder = c.twist == Twist::Folder;
    const std::string label = std::string(c.stage ? c.stage : "no death") + (c.moving ? " move" : " copy") +
                              " volume " + std::to_string(c.volume) + " twist " +
                              std::to_string(static_cast<int>(c.twist));
    SCOPED_TRACE(label);
    ts::TempDir t;
    const fs::path home = t / "home", src = t / "src", dst = t / "dst";
    fs::create_directories(dst);
    std::vector<std::string> sources;
    std::map<std::string, std::string> content;  // name -> bytes
    std::uint64_t total = 0, largest = 0;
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
      total += bytes.size();
      largest = std::max<std::uint64_t>(largest, bytes.size());
    }
    const std::vector<std::string> chosen = folder ? std::vector<std::string>{src.string()} : sources;
    // Where the copies land: the folder's namesake for a chosen folder (run
    // again, the copy goes on in the folder the first run began).
    const fs::path landing = folder ? dst / "src" : dst;
    std::vector<std::string> env;
    if (c.volume >= 1) env.push_back(std::string("LD_PRELOAD=") + KAVRO_NO_EXCLUSIVE_RENAME);
    if (c.volume == 2) env.push_back("KAVRO_SHIM_NO_LINK=1");
    if (c.twist == Twist::NearlyFull) {
      // Room for the copies, the largest once more and the engine's 4 MiB
      // headroom: nothing to spare for leftovers.
      env.push_back("KAVRO_SHIM_VOLUME=" + fs::canonical(dst).string());
      env.push_back("KAVRO_SHIM_VOLUME_BYTES=" + std::to_string(total + largest + (4u << 20)));
    }

    // Marks on every source, and rows left under the names the copies will
    // take by photos that were there once (a card's earlier photos).
    Json marks = Json::array();
    for (std::size_t k = 0; k < sources.size(); ++k) {
      marks.push_back({{"path", sources[k]}, {"rating", k % 4 + 2}, {"label", "red"}, {"pick", 1}});
      marks.push_back({{"path", (landing / fs::path(sources[k]).filename()).string()},
                       {"rating", 1},
                       {"label", "blue"},
                       {"pick", -1}});
    }
    auto saved = session(home, {Json{{"id", 1}, {"cmd", "save_marks"}, {"args", {{"marks", marks}}}}}, env);
    ASSERT_EQ(saved[1]["ok"], true) << saved[1];
    if (c.twist == Twist::EmptyRequest)
      ts::write(home / "data/com.kavro.sorvin/transfers" / (std::string(kId) + ".request.json"), "");

    // The run, killed at the stage (or twisted).
    std::vector<std::string> first = env;
    if (c.stage && std::string(c.stage) == "claim") {
      first.push_back("KAVRO_SHIM_KILL_ON_CLAIM=" + std::to_string(c.after));
    } else if (c.stage) {
      first.push_back(std::string("KAVRO_TEST_KILL_AT=") + c.stage);
      first.push_back("KAVRO_TEST_KILL_AFTER=" + std::to_string(c.after));
    }
    const bool rewrite = c.twist == Twist::Rewrite || c.twist == Twist::RewriteNoChangeTime;
    if (rewrite) first.push_back("KAVRO_TEST_REWRITE_AT=temp-written");
    if (c.twist == Twist::RewriteNoChangeTime) first.push_back("KAVRO_TEST_NO_CHANGE_TIME=1");
    if (c.twist == Twist::PlainCopies) {
      // Copied before by a plain `cp`: the same bytes, no attributes, the
      // copy's own time and mode; the originals carry a tag.
      for (const auto& [name, bytes] : content) {
        ts::write(landing / name, bytes);
        ::chmod((landing / name).c_str(), 0600);
        ::setxattr((src / name).c_str(), "user.tag", name.data(), name.size(), 0);
      }
    }
    if (c.twist == Twist::NoTimes) {
      env.push_back("KAVRO_SHIM_NO_TIMES=1");
      first.push_back("KAVRO_SHIM_NO_TIMES=1");
    }
    int status = 0;
    auto ran = session(home, {transfer(chosen, dst, c.moving, kId)}, first, &status);
    if (c.stage) {
      EXPECT_EQ(status, -1) << "the run was not killed";
    } else if (rewrite) {
      // The copy read while its source was rewritten is not taken for one.
      ASSERT_EQ(ran[2]["ok"], true) << ran[2];
      EXPECT_NE(base::dump(ran[2]["value"]["errors"]).find("SOURCE_CHANGED_OR_HASH_MISMATCH"), std::string::npos)
          << ran[2];
      for (const auto& s : sources) content[fs::path(s).filename().string()] = slurp(s);
    } else {
      ASSERT_EQ(ran[2]["ok"], true) << ran[2];
      if (c.twist == Twist::NoTimes) {
        EXPECT_NE(base::dump(ran[2]["value"]["warnings"]).find("TIMESTAMP_PRESERVATION_UNSUPPORTED"),
                  std::string::npos)
            << ran[2];
      }
    }

    // Resume: the same request again; a run that needs review runs again on
    // what is left.
    auto resumed = session(home, {transfer(chosen, dst, c.moving, kId)}, env);
    if (resumed[2]["ok"] == false) {
      const std::string code = resumed[2]["error"];
      EXPECT_TRUE(code == "MOVE_RESUME_REQUIRES_REVIEW" || (folder && code == "COPY_RESUME_REQUIRES_REVIEW")) << code;
      std::vector<std::string> left;
      for (const auto& s : chosen)
        if (fs::exists(s)) left.push_back(s);
      if (!left.empty()) resumed = session(home, {transfer(left, dst, c.moving, nullptr)}, env);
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
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      if (e.is_directory()) continue;
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".kavro-transfer-")) << "temporary file left: " << e.path();
      if (name.starts_with(".")) continue;
      const std::string bytes = slurp(e.path());
      bool known = false;
      for (const auto& [n, b] : content)
        if (b == bytes) {
          holders[n].push_back(e.path());
          known = true;
        }
      EXPECT_TRUE(known) << "partial, empty or foreign file under a final name: " << e.path();
      struct ::stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << name;  // time and mode were carried over
      if (!rewrite && c.twist != Twist::NoTimes) {
        EXPECT_EQ(st.st_mtim.tv_sec, kSourceTime) << name;
      }
      if (c.twist == Twist::PlainCopies) {
        char tag[64] = {};
        const auto n = ::getxattr(e.path().c_str(), "user.tag", tag, sizeof tag);
        EXPECT_EQ(std::string(tag, n > 0 ? static_cast<std::size_t>(n) : 0), name) << "the original's attributes";
      }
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
        ASSERT_FALSE(holders[name].empty()) << name;
      } else {
        ASSERT_TRUE(c.moving) << name << " lost";
        ASSERT_FALSE(holders[name].empty()) << name << " lost";
      }
      if (!c.moving) {
        ASSERT_EQ(holders[name].size(), 1u) << name;  // the copy, once
        EXPECT_EQ(rating[holders[name][0].string()], want) << name;
      } else {
        // Moved once, with its own mark, and the row it left is gone (also
        // when the run died while it removed the sources). Copies that were
        // there already keep the marks they had there.
        ASSERT_EQ(holders[name].size(), 1u) << name << " duplicated";
        EXPECT_EQ(rating[holders[name][0].string()], c.twist == Twist::PlainCopies ? 1 : want) << name;
        EXPECT_FALSE(rating.contains(sources[k])) << name;
      }
    }
  }
}

// Three photos with 300 kB each in `src`, their paths in order.
std::vector<std::string> shoot(const fs::path& src, int from, int count) {
  std::vector<std::string> out;
  for (int k = from; k < from + count; ++k) {
    const fs::path p = src / ("IMG_" + std::to_string(k) + ".jpg");
    ts::write(p, std::string(300'000, static_cast<char>('a' + k)));
    out.push_back(p.string());
  }
  return out;
}

Json mark_line(int id, const std::vector<std::string>& paths, int rating, const char* label) {
  Json marks = Json::array();
  for (const auto& p : paths) marks.push_back({{"path", p}, {"rating", rating}, {"label", label}, {"pick", 1}});
  return Json{{"id", id}, {"cmd", "save_marks"}, {"args", {{"marks", marks}}}};
}

// path -> (rating, label) of every given path that has a mark.
std::map<std::string, std::pair<int, std::string>> marks_of(const fs::path& home, const std::vector<std::string>& paths) {
  auto loaded = session(home, {Json{{"id", 3}, {"cmd", "load_marks"}, {"args", {{"paths", paths}}}}}, {});
  std::map<std::string, std::pair<int, std::string>> out;
  EXPECT_EQ(loaded[3]["ok"], true) << loaded[3];
  for (const auto& m : loaded[3]["value"])
    out[m["path"].get<std::string>()] = {m["rating"].get<int>(), m["label"].get<std::string>()};
  return out;
}

std::string in(const fs::path& folder, const std::string& path) { return (folder / fs::path(path).filename()).string(); }

TEST(TransferCrash, RatingsGivenWhileAMoveRunsFollowThePhotos) {
  // Each photo is rated 2 before the move and 5 (green) at the stage, by
  // this process or by a second instance of the program.
  struct Case {
    const char* stage;
    int kill_after;  // 0: the run is not killed
    const char* by;
    const char* kill_at = nullptr;  // where the run dies, when not at `stage`
    bool link = false;         // the photos are chosen (and marked) through a link to their folder
    bool reformatted = false;  // a new photo takes each removed name before the next start
    bool copies = false;       // the copies are rated at the stage, not the photos
  };
  const Case cases[] = {
      {"temp-written", 0, "self"},         {"temp-written", 0, "other"},
      {"before-time-and-mode", 0, "self"}, {"before-time-and-mode", 0, "other"},
      {"published", 0, "self"},            {"published", 0, "other"},
      {"sources-carried", 0, "self"},      {"sources-carried", 0, "other"},
      {"removing-sources", 0, "self"},     {"removing-sources", 0, "other"},
      // Killed right after the ratings: the copies it made, and the source
      // it removed, get them when the rest is moved.
      {"published", 2, "self"},            {"sources-carried", 1, "other"},
      {"removing-sources", 1, "other"},
      // Killed between a source's removal and the forgetting of its rows:
      // the next start forgets them under every key the page used, and a
      // new photo that took a removed name keeps only marks of its own.
      {"sources-carried", 1, "self", "source-unlinked", true},
      {"sources-carried", 1, "self", "source-unlinked", false, true},
      // The copies rated after their photos' rows were carried, the run
      // killed after a removal before it was committed: the copies keep
      // the newer rating.
      {"sources-carried", 1, "self", "source-unlinked", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " by " + c.by + (c.kill_after ? " killed" : "") + (c.link ? " link" : "") +
                 (c.reformatted ? " reformatted" : "") + (c.copies ? " copies" : ""));
    ts::TempDir t;
    const fs::path home = t / "home", src = t / "src", dst = t / "dst", card = t / "card";
    fs::create_directories(dst);
    const auto files = shoot(src, 0, 3);
    // The paths as the page names them; the files themselves.
    std::vector<std::string> sources = files;
    if (c.link) {
      fs::create_directory_symlink(src, card);
      for (auto& s : sources) s = in(card, s);
    }
    ASSERT_EQ(session(home, {mark_line(1, sources, 2, "red")}, {})[1]["ok"], true);
    std::vector<std::string> env = {std::string("KAVRO_TEST_MARK_AT=") + c.stage, "KAVRO_TEST_MARK_RATING=5",
                                    std::string("KAVRO_TEST_MARK_BY=") + c.by};
    if (c.copies) env.push_back("KAVRO_TEST_MARK_COPIES=1");
    if (c.kill_after) {
      env.push_back(std::string("KAVRO_TEST_KILL_AT=") + (c.kill_at ? c.kill_at : c.stage));
      env.push_back("KAVRO_TEST_KILL_AFTER=" + std::to_string(c.kill_after));
    }
    auto ran = session(home, {transfer(sources, dst, true, nullptr)}, env);
    std::set<std::string> recull;  // copies given a mark of their own after the kill
    std::set<std::string> fresh;   // new photos under removed names, marked after the next start
    if (!c.kill_after) {
      ASSERT_EQ(ran[2]["ok"], true) << ran[2];
      EXPECT_EQ(ran[2]["value"]["errors"], Json::array()) << ran[2];
    } else {
      if (c.reformatted)
        for (const auto& s : sources)
          if (!fs::exists(s)) {
            ts::write(s, std::string(200'000, 'z'));
            fresh.insert(s);
          }
      if (c.kill_at) {
        std::size_t removed = 0;
        for (const auto& s : sources) removed += !fs::exists(s) || fresh.contains(s);
        EXPECT_EQ(removed, 1u) << "the run died at its first removal";
      }
      // The next start lets the rows of what the dead run removed follow
      // the photos, and gives the copies it made their sources' marks at
      // once; then what it left is moved by the next run.
      for (std::size_t k = 0; k < sources.size(); ++k) {
        const std::string& s = sources[k];
        if (!fs::exists(in(dst, s))) continue;
        if (c.copies && fs::exists(s)) continue;  // only the removed photo's copy is settled here
        const auto settled = marks_of(home, {s, files[k], in(dst, s)});
        if (!fs::exists(s) || fresh.contains(s)) {
          EXPECT_FALSE(settled.contains(s)) << "a row stays under the removed " << s;
          EXPECT_FALSE(settled.contains(files[k])) << "a row stays under the removed " << files[k];
        }
        ASSERT_TRUE(settled.contains(in(dst, s))) << s;
        EXPECT_EQ(settled.at(in(dst, s)), std::make_pair(5, std::string("green"))) << s;
      }
      // A copy the dead run made, culled again before the move is resumed,
      // keeps that mark: it is the newer one. So does a new photo under a
      // removed name, through later starts and runs.
      std::vector<std::string> left, culled;
      for (const auto& s : sources)
        if (fs::exists(s) && !fresh.contains(s)) {
          left.push_back(s);
          if (fs::exists(in(dst, s))) culled.push_back(in(dst, s));
        }
      if (!culled.empty()) {
        ASSERT_EQ(session(home, {mark_line(1, culled, 1, "purple")}, {})[1]["ok"], true);
      }
      if (!fresh.empty()) {
        ASSERT_EQ(session(home, {mark_line(1, {fresh.begin(), fresh.end()}, 3, "blue")}, {})[1]["ok"], true);
      }
      auto again = session(home, {transfer(left, dst, true, nullptr)}, {});
      ASSERT_EQ(again[2]["ok"], true) << again[2];
      for (const auto& d : culled) recull.insert(d);
    }
    std::vector<std::string> all = sources;
    all.insert(all.end(), files.begin(), files.end());
    for (const auto& s : sources) all.push_back(in(dst, s));
    const auto marks = marks_of(home, all);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::string& s = sources[k];
      if (fresh.contains(s)) {
        EXPECT_EQ(marks.at(s), std::make_pair(3, std::string("blue"))) << "the new photo's own mark";
      } else {
        EXPECT_FALSE(fs::exists(s)) << s;
        EXPECT_FALSE(marks.contains(s)) << "a row stays under the removed " << s;
        EXPECT_FALSE(marks.contains(files[k])) << "a row stays under the removed " << files[k];
      }
      ASSERT_TRUE(marks.contains(in(dst, s))) << s;
      EXPECT_EQ(marks.at(in(dst, s)),
                recull.contains(in(dst, s)) ? std::make_pair(1, std::string("purple")) : std::make_pair(5, std::string("green")))
          << s;
    }
  }
}

TEST(TransferCrash, RepeatedCopyKeepsTheMarksGivenToTheCopies) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed and resumed" : "plain");
    ts::TempDir t;
    const fs::path home = t / "home", src = t / "src", dst = t / "dst";
    fs::create_directories(dst);
    const auto first = shoot(src, 0, 3);
    ASSERT_EQ(session(home, {mark_line(1, first, 2, "none")}, {})[1]["ok"], true);
    ASSERT_EQ(session(home, {transfer(first, dst, false, nullptr)}, {})[2]["ok"], true);
    // Culled again in the archive; then the card gets two more photos and
    // is copied again, whole.
    std::vector<std::string> copies;
    for (const auto& s : first) copies.push_back(in(dst, s));
    ASSERT_EQ(session(home, {mark_line(1, copies, 5, "red")}, {})[1]["ok"], true);
    auto all = first;
    const auto added = shoot(src, 3, 2);
    all.insert(all.end(), added.begin(), added.end());
    ASSERT_EQ(session(home, {mark_line(1, added, 3, "blue")}, {})[1]["ok"], true);
    if (killed) {
      int status = 0;
      session(home, {transfer(all, dst, false, kId)}, {"KAVRO_TEST_KILL_AT=published", "KAVRO_TEST_KILL_AFTER=1"},
              &status);
      EXPECT_EQ(status, -1) << "the run was not killed";
    }
    auto ran = session(home, {transfer(all, dst, false, killed ? Json(kId) : Json(nullptr))}, {});
    ASSERT_EQ(ran[2]["ok"], true) << ran[2];
    EXPECT_EQ(ran[2]["value"]["errors"], Json::array()) << ran[2];
    std::vector<std::string> paths;
    for (const auto& s : all) paths.push_back(in(dst, s));
    const auto marks = marks_of(home, paths);
    for (const auto& s : first) EXPECT_EQ(marks.at(in(dst, s)), std::make_pair(5, std::string("red"))) << s;
    for (const auto& s : added) EXPECT_EQ(marks.at(in(dst, s)), std::make_pair(3, std::string("blue"))) << s;
  }
}

// Every file under a folder with a digest of its bytes, by path relative to it.
std::map<std::string, std::size_t> tree_of(const fs::path& folder) {
  std::map<std::string, std::size_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) out[fs::relative(e.path(), folder).string()] = std::hash<std::string>{}(slurp(e.path()));
  return out;
}

// A second mount of a folder (bindfs, a FUSE mirror): the same files under
// another device number, as a network share mounted twice shows them.
struct Mirror {
  fs::path at;
  bool mounted = false;
  Mirror(const fs::path& of, const fs::path& where) : at(where) {
    fs::create_directories(at);
    const std::string cmd = "bindfs --no-allow-other '" + of.string() + "' '" + at.string() + "' 2>/dev/null";
    mounted = std::system(cmd.c_str()) == 0;
  }
  ~Mirror() {
    if (mounted && std::system(("fusermount -u '" + at.string() + "' 2>/dev/null").c_str()) != 0) mounted = false;
  }
};

// A transfer into the photos' own folder, directly or through a second
// mount of it, is refused before anything is written, and a move removes no
// photo: even with the check before planning left out, move completion
// proves each copy is another file before its source goes.
TEST(TransferCrash, NeverIntoThePhotosOwnFolder) {
  struct Case {
    const char* name;
    bool moving;
    bool folder;          // the folder Shoot is chosen, not its files
    const char* into;     // "shoot", "photos", "mirror of shoot", "mirror of photos"
    bool skip_first_check = false;
    const char* code = "DESTINATION_IS_SOURCE_FOLDER";
  };
  const Case cases[] = {
      {"copy into the photos' folder", false, false, "shoot"},
      {"move into the photos' folder", true, false, "shoot"},
      {"move of the folder into its own parent", true, true, "photos"},
      {"move into a second mount of the photos' folder", true, false, "mirror of shoot"},
      {"move of the folder into a second mount of its parent", true, true, "mirror of photos"},
      {"the same, proved again before any source goes", true, false, "mirror of shoot", true},
      {"the folder the same way", true, true, "mirror of photos", true},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir t;
    const fs::path home = t / "home", photos = t / "photos", shoot = photos / "Shoot";
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {
      const fs::path f = shoot / ("IMG_000" + std::to_string(k) + ".jpg");
      ts::write(f, std::string(20'000 + k, static_cast<char>('a' + k)));
      files.push_back(f.string());
    }
    const auto before = tree_of(photos);
    std::optional<Mirror> mirror;
    fs::path into = std::string(c.into).ends_with("shoot") ? shoot : photos;
    if (std::string(c.into).starts_with("mirror")) {
      mirror.emplace(into, t / "mirror");
      if (!mirror->mounted) {
        ++skipped;
        continue;
      }
      into = mirror->at;
    }
    std::vector<std::string> env;
    if (c.skip_first_check) env.push_back("KAVRO_TEST_SKIP_OWN_FOLDER_CHECK=1");
    const auto chosen = c.folder ? std::vector<std::string>{shoot.string()} : files;
    auto ran = session(home, {transfer(chosen, into, c.moving, nullptr)}, env);
    ASSERT_EQ(ran[2]["ok"], true) << ran[2];
    EXPECT_NE(base::dump(ran[2]["value"]["errors"]).find(c.code), std::string::npos) << ran[2];
    EXPECT_EQ(ran[2]["value"]["filesMoved"], 0);
    mirror.reset();
    EXPECT_EQ(tree_of(photos), before) << "a photo was removed, renamed or added";
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a FUSE mirror (bindfs) this machine cannot mount";
}

// A cancel sent right after a request, before its run has begun, stops it:
// nothing is copied, no source is removed.
TEST(TransferCrash, CancelSentBeforeTheRunBegins) {
  for (const bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "move" : "copy");
    ts::TempDir t;
    const fs::path home = t / "home", src = t / "src", dst = t / "dst";
    fs::create_directories(dst);
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {
      ts::write(src / ("IMG_000" + std::to_string(k) + ".jpg"), std::string(10'000, static_cast<char>('a' + k)));
      files.push_back((src / ("IMG_000" + std::to_string(k) + ".jpg")).string());
    }
    const Json cancel{{"id", 3}, {"cmd", "transfer_cancel"}, {"args", {{"requestId", kId}}}};
    // The run waits where the old cancel was lost (before the engine takes
    // its state) until the cancel has arrived.
    auto ran = session(home, {transfer(files, dst, moving, kId), cancel}, {"KAVRO_TEST_HOLD_AT=before-run"});
    EXPECT_EQ(ran[3]["value"], true) << ran[3];
    ASSERT_EQ(ran[2]["ok"], true) << ran[2];
    EXPECT_EQ(ran[2]["value"]["cancelled"], true) << ran[2];
    EXPECT_EQ(ran[2]["value"]["filesCopied"], 0);
    EXPECT_EQ(ran[2]["value"]["filesMoved"], 0);
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_empty(dst));
  }
}

}  // namespace
