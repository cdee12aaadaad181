// Inspection: fingerprints, the embedded read and its kept answers, rows,
// states and targets, through real ExifTool and stand-ins for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hash.hpp"
#include "base/process.hpp"
#include "library/store.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_suite.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;
using base::Json;

namespace {

using namespace xmp_suite;

// The embedded read's handling of the tool's JSON, with a perl script in
// place of ExifTool that prints a fixed answer.
TEST(XmpReadDisk, ToolAnswers) {
  ts::TempDir t;
  ts::write(t / "p.jpg", "jpeg");
  struct Case {
    std::string answer;
    std::string file = "p.jpg";
    bool ok = true;
    std::int32_t rating = 0;
    std::string label_or_error;
  };
  const std::vector<Case> cases = {
      {R"([{"FileType":"JPEG","Rating":3,"Label":"Red"}])", "p.jpg", true, 3, "Red"},
      {R"([{"FileType":"JPEG","Rating":-1}])", "p.jpg", true, -1, ""},
      {R"([{"FileType":"JPEG","Rating":3.0,"Label":5}])", "p.jpg", true, 3, ""},
      {R"([{"FileType":"JPEG","Rating":-1.0}])", "p.jpg", true, -1, ""},
      {R"([{"FileType":"JPEG","Rating":2.5}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"JPEG","Rating":1e300}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      // The packet shows repeats the tool's reading hides.
      {R"([{"FileType":"JPEG","Rating":2,"XMP":"<x xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Rating>2</xmp:Rating><xmp:Rating>2</xmp:Rating></x>"}])",
       "p.jpg", true, 2, ""},
      {R"([{"FileType":"JPEG","Rating":2,"XMP":"<x xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Rating>1</xmp:Rating><xmp:Rating>2</xmp:Rating></x>"}])",
       "p.jpg", false, 0, "XMP_DUPLICATE_CONFLICT"},
      {R"([{"FileType":"JPEG","Rating":2,"XMP":"<unreadable"}])", "p.jpg", true, 2, ""},
      {R"([{"FileType":"JPEG","Rating":"4"}])", "p.jpg", true, 0, ""},
      {R"([{"FileType":"JPEG","Rating":7}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"JPEG","Rating":4294967300}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"JPEG","Rating":18446744073709551615}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"TIFF"}])", "p.jpg", false, 0, "FORMAT_SIGNATURE_MISMATCH"},
      {R"([{"Rating":1}])", "p.jpg", false, 0, "FORMAT_SIGNATURE_MISMATCH"},
      {R"([])", "p.jpg", false, 0, "METADATA_READ_FAILED"},
      {R"([{"FileType":"JPEG"}])", "none.jpg", true, 0, ""},  // no file: nothing read, tool not run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const fs::path fake = t / ("fake" + std::to_string(&c - cases.data()));
    ts::write(fake, protocol_tool("print '" + c.answer + "', \"\\n\";"));
    auto r = xmp::read_disk(fake, t / c.file, "embedded");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::to_string(r->rating) : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, (xmp::Values{c.rating, c.label_or_error}));
    } else {
      EXPECT_EQ(r.error(), c.label_or_error);
    }
  }
  ts::write(t / "fake", protocol_tool("print \"not json\\n\";"));
  EXPECT_FALSE(xmp::read_disk(t / "fake", t / "p.jpg", "embedded").has_value());
}

TEST(XmpDigest, Cases) {
  ts::TempDir t;
  ts::write(t / "a.xmp", "abc");
  fs::create_symlink(t / "a.xmp", t / "link.xmp");
  fs::create_symlink(t / "gone", t / "dangling.xmp");
  EXPECT_EQ(*xmp::digest(t / "a.xmp"), base::sha256_hex("abc"));
  EXPECT_EQ(*xmp::digest(t / "none.xmp"), "missing");
  EXPECT_EQ(*xmp::digest(t / "dangling.xmp"), "missing");
  EXPECT_EQ(xmp::digest(t / "link.xmp").error(), "SYMLINK_NOT_SUPPORTED");
  ASSERT_EQ(::mkfifo((t / "pipe.xmp").c_str(), 0600), 0);
  EXPECT_EQ(xmp::digest(t / "pipe.xmp").error(), base::os_error(EINVAL));  // never blocks
}

TEST(XmpRow, JsonForms) {
  xmp::Row r{"/p/a.cr2", "/p/a.xmp", "sidecar", "missing", -1, "none", "Custom", "conflict",
             store::Mark{"/p/a.cr2", 3, "red", 1}, true};
  const std::string text = base::dump(xmp::to_json(r));
  EXPECT_EQ(text,
            "{\"path\":\"/p/a.cr2\",\"target\":\"/p/a.xmp\",\"kind\":\"sidecar\",\"fingerprint\":\"missing\","
            "\"rating\":-1,\"label\":\"none\",\"rawLabel\":\"Custom\",\"state\":\"conflict\",\"local\":{\"path\":"
            "\"/p/a.cr2\",\"rating\":3,\"label\":\"red\",\"pick\":1},\"backup\":true}");
  Json j = Json::parse(text);
  EXPECT_EQ(*xmp::row_from_json(j), r);
  j["extra"] = 1;
  EXPECT_EQ(*xmp::row_from_json(j), r);
  Json arr = Json::array();
  for (const char* k : {"path", "target", "kind", "fingerprint", "rating", "label", "rawLabel", "state", "local", "backup"})
    arr.push_back(j[k]);
  EXPECT_EQ(*xmp::row_from_json(arr), r);
  j.erase("backup");
  EXPECT_EQ(xmp::row_from_json(j).error(), "missing field `backup`");
  j["backup"] = "yes";
  EXPECT_EQ(xmp::row_from_json(j).error(), "invalid type: string \"yes\", expected a boolean");
}

TEST(XmpState, Table) {
  struct Case {
    const char* fingerprint;
    std::int32_t rating;
    const char* label;
    std::uint8_t mark_rating;
    const char* mark_label;
    std::optional<xmp::Baseline> base;
    const char* state;
  };
  const xmp::Baseline b{"f1", 4, "red"};
  const std::vector<Case> cases = {
      {"missing", 0, "none", 0, "none", std::nullopt, "new"},
      {"f1", 2, "red", 2, "red", std::nullopt, "synced"},
      {"f1", -1, "none", 0, "none", std::nullopt, "conflict"},
      {"f1", 4, "red", 4, "red", b, "synced"},
      {"f1", 4, "red", 2, "red", b, "local"},
      {"f2", 3, "red", 4, "red", b, "external"},
      {"f2", 2, "red", 2, "red", b, "external"},
      {"f2", 3, "red", 2, "red", b, "conflict"},
  };
  for (const auto& c : cases) {
    xmp::Row r;
    r.fingerprint = c.fingerprint;
    r.rating = c.rating;
    r.label = c.label;
    r.local = store::Mark{"p", c.mark_rating, c.mark_label, 0};
    EXPECT_EQ(xmp::decide_state(r, c.base), c.state) << c.fingerprint << " " << c.rating;
  }
}

TEST(XmpInspect, Targets) {
  Shoot s;
  fs::create_directories(s.at(""));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("" = raw bytes)
    std::string photo;
    std::string target;  // expected target name, or the error
    bool error = false;
  };
  const std::string x = sidecar(" xmp:Rating=\"2\" xmp:Label=\"Blue\"");
  const std::vector<Case> cases = {
      {"no sidecar", {{"A.CR2", ""}}, "A.CR2", "A.xmp"},
      {"case of the stem ignored", {{"A.CR2", ""}, {"a.XMP", x}}, "A.CR2", "a.XMP"},
      {"two raws", {{"A.CR2", ""}, {"A.NEF", ""}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"two raws with sidecar", {{"A.CR2", ""}, {"a.nef", ""}, {"A.xmp", x}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"two sidecars", {{"A.CR2", ""}, {"A.xmp", x}, {"a.xmp", x}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"dng and jpeg beside", {{"A.CR2", ""}, {"A.DNG", ""}, {"A.JPG", ""}}, "A.CR2", "A.xmp"},
      {"full name sidecar ignored", {{"A.CR2", ""}, {"A.CR2.xmp", x}}, "A.CR2", "A.xmp"},
      {"png", {{"p.png", "png"}}, "p.png", "METADATA_FORMAT_UNSUPPORTED", true},
      {"heic", {{"p.heic", ""}}, "p.heic", "METADATA_FORMAT_UNSUPPORTED", true},
      {"jpg holding a png", {{"p.jpg", "png"}}, "p.jpg", "FORMAT_SIGNATURE_MISMATCH", true},
      {"missing photo", {}, "gone.CR2", base::os_error(ENOENT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s.at(""));
    fs::create_directories(s.at(""));
    for (const auto& [name, content] : c.files) {
      if (content == "png") ts::write_png(s.at(name), ts::solid(4, 4, {9, 9, 9}));
      else ts::write(s.at(name), content.empty() ? "raw " + name : content);
    }
    auto r = s.inspect(s.at(c.photo));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.target);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->target, (fs::canonical(s.at("")) / c.target).native());
    EXPECT_EQ(r->kind, "sidecar");
  }
}

TEST(XmpInspect, NewSyncedAndLinks) {
  Shoot s;
  auto photo = s.raw("B.NEF");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(base::dump(xmp::to_json(*r)),
            base::dump(xmp::to_json(xmp::Row{photo.native(), (fs::canonical(s.at("")) / "B.xmp").native(), "sidecar", "missing", 0, "none", "",
                                             "new", store::Mark{photo.native(), 0, "none", 0}, false})));
  ts::write(s.at("B.xmp"), sidecar(" xmp:Rating=\"3\" xmp:Label=\"Green\""));
  s.mark(photo, 3, "green", 1);
  r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, "synced");
  EXPECT_EQ(r->label, "green");
  EXPECT_EQ(r->raw_label, "Green");
}

TEST(XmpInspect, LinksAndSizes) {
  Shoot s;
  auto photo = s.raw("C.ARW");
  fs::create_symlink(photo, s.at("L.ARW"));
  EXPECT_EQ(s.inspect(s.at("L.ARW")).error(), "SYMLINK_NOT_SUPPORTED");
  // A folder reached through a link: the target names the resolved folder.
  fs::create_directory_symlink(s.at(""), s.dir / "via");
  auto r = s.inspect(s.dir / "via" / "C.ARW");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->target, (fs::canonical(s.at("")) / "C.xmp").native());
  EXPECT_EQ(r->path, (s.dir / "via" / "C.ARW").native());

  ts::write(s.dir / "elsewhere.xmp", sidecar(""));
  fs::create_symlink(s.dir / "elsewhere.xmp", s.at("C.xmp"));
  EXPECT_EQ(s.inspect(photo).error(), "SYMLINK_NOT_SUPPORTED");
  fs::remove(s.at("C.xmp"));

  std::string big = sidecar(" xmp:Rating=\"4\"");
  big.resize(xmp::kMaxPacket, ' ');
  ts::write(s.at("C.xmp"), big);
  r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rating, 4);
  ts::write(s.at("C.xmp"), big + " ");
  EXPECT_EQ(s.inspect(photo).error(), "XMP_TOO_LARGE");
}

// ExifTool's answer for a photo is kept by the photo's fingerprint: an
// unchanged photo is not read again, a changed one is, and a photo that
// changes during the read still fails the inspection.
TEST(XmpInspect, UnchangedPhotoIsNotReadAgain) {
  Shoot s;
  const fs::path photo = s.at("K.jpg"), grows = s.at("G.jpg");
  make_embedded(photo);
  make_embedded(grows);
  std::ofstream(grows, std::ios::app) << "g";  // content of its own
  const fs::path tool = s.dir / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    open(my $r, '>>', "$0.reads"); print $r "x\n"; close $r;
    if ($rest[-1] =~ /G\.jpg$/) { open(my $g, '>>', $rest[-1]); print $g "z"; close $g; }
    print '[{"FileType":"JPEG","Rating":3}]', "\n";
)PERL"));
  auto reads = [&] {
    std::ifstream f(tool.native() + ".reads");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
  };
  const fs::path other_extension = s.at("K.jpeg"), other_name = s.at("C.jpg");
  enum class Before { nothing, change, copy, new_tool };
  struct Step {
    const char* name;
    fs::path photo;
    Before before;
    std::string outcome;  // the state, or the error
    int reads;
  };
  const std::vector<Step> steps = {
      {"first look", photo, Before::nothing, "conflict", 1},
      {"unchanged", photo, Before::nothing, "conflict", 1},
      {"changed", photo, Before::change, "conflict", 2},
      {"unchanged again", photo, Before::nothing, "conflict", 2},
      {"same bytes, another extension", other_extension, Before::copy, "conflict", 3},
      {"same bytes, another name", other_name, Before::copy, "conflict", 3},
      {"the tool replaced on disk", photo, Before::new_tool, "conflict", 4},
      {"changes while read", grows, Before::nothing, "EXTERNAL_CHANGE_RETRY", 5},
      {"changes while read, again", grows, Before::nothing, "EXTERNAL_CHANGE_RETRY", 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before == Before::change) std::ofstream(step.photo, std::ios::app) << "more";
    if (step.before == Before::copy) fs::copy_file(photo, step.photo);
    if (step.before == Before::new_tool) std::ofstream(tool, std::ios::app) << "\n# another version\n";
    auto r = xmp::inspect(s.catalog, tool, step.photo.native());
    EXPECT_EQ(r ? r->state : r.error(), step.outcome);
    if (r) {
      EXPECT_EQ(r->rating, 3);
    }
    EXPECT_EQ(reads(), step.reads);
  }
  EXPECT_EQ(starts(tool), 2);  // the replaced tool's successor answers for it
}

// An answer longer than a few kilobytes (a label of any length) is not kept:
// the photo is read each time, and the kept answers stay small together.
TEST(XmpInspect, LongAnswerIsNotKept) {
  Shoot s;
  const fs::path photo = s.at("L.jpg");
  make_embedded(photo);
  const fs::path tool = s.dir / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    open(my $r, '>>', "$0.reads"); print $r "x\n"; close $r;
    print '[{"FileType":"JPEG","Rating":2,"Label":"', 'x' x 70000, '"}]', "\n";
)PERL"));
  for (int k = 0; k < 2; ++k) {
    auto r = xmp::inspect(s.catalog, tool, photo.native());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->raw_label.size(), 70000u);
  }
  std::ifstream f(tool.native() + ".reads");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(f), {}, '\n'), 2);
}

TEST(XmpHeadless, InspectThroughTheDriver) {
  ts::TempDir t;
  fs::create_directories(t / "home");
  ts::write(t / "K.CR3", "raw");
  ts::write(t / "K.xmp", sidecar(" xmp:Rating=\"2\" xmp:Label=\"Yellow\""));
  Json request = {{"id", 1}, {"cmd", "metadata_inspect"}, {"args", {{"path", (t / "K.CR3").native()}}}};
  auto ran = ts::run_in_home({ts::driver_program(), "--headless"}, t / "home", base::dump(request) + "\n");
  ASSERT_EQ(ran.status, 0) << ran.out;
  Json reply;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);)
    if (auto j = Json::parse(line, nullptr, false); j.is_object() && j.value("id", 0) == 1) reply = j;
  ASSERT_EQ(reply["ok"], true) << ran.out;
  EXPECT_EQ(reply["value"]["rating"], 2);
  EXPECT_EQ(reply["value"]["label"], "yellow");
  EXPECT_EQ(reply["value"]["state"], "conflict");
  EXPECT_EQ(reply["value"]["target"], (fs::canonical(t.path()) / "K.xmp").native());
}

}  // namespace
