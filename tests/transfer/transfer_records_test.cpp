/*
 * Pins down the JSON text of the transfer report, the progress event and the recovery plan,
 * calling only the writers and readers and running no transfer. Two builders supply filled values;
 * tests write these out, compare them with literal text or key order, and read them back for
 * equality. Tables of faulty input then fix how the readers' error messages begin. Reports and
 * recovery plans differ on bad path bytes: a report is still written with a replacement character,
 * while a plan is refused. The tests share no mutable state and do not depend on their order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transfer/transfer.hpp"

namespace {

using namespace transfer;

// Fills the optional parts as well, so that a field dropped by the writer or the reader breaks the
// equality check after a round trip.
Report full_report() {
  Report r;
  r.id = "0b3c4f2e-8d3a-4c55-9a41-1f2e3d4c5b6a";
  r.cancelled = true;
  r.selected = 3;
  r.files_copied = 2;
  r.files_moved = 1;
  // The two items differ in digest and in the moved flag, so swapped items or a flag stuck at one
  // value would be noticed.
  r.items = {{"/a/IMG_0001.CR3", "/d/IMG_0001.CR3", std::string(64, 'a'), true},
             {"/a/IMG_0001.xmp", "/d/IMG_0001.xmp", std::string(64, 'b'), false}};
  r.warnings = {"PORTABLE_FINALIZATION_USED"};
  r.errors = {"File: x | Stage: copy | Cause: y"};
  r.folders = {{"/a/Shoot", "/d/Shoot (1)"}};
  r.files_skipped = 4;
  r.reused_sources = {"/a/r.CR3"};
  r.duration_ms = 1234;
  // Inserted out of order on purpose.
  r.phase_ms["verify_move_batch"] = 5;
  r.phase_ms["prepare"] = 1;
  r.phase_ms["classifications"] = 2;
  r.phase_ms["copy_and_verify_files"] = 3;
  r.phase_ms["remove_verified_sources"] = 4;
  // 5000000000 is above 4294967295, the largest unsigned 32-bit number, so a byte count narrowed
  // on the way would come back changed.
  r.disk_space = transfer::DiskSpace{5000000000, 1000};
  return r;
}

RecoveryPlan sample_plan() {
  RecoveryPlan p;
  p.sources = {"/a/IMG_0001.CR3", "rel/x"};
  p.destination = "/d";
  p.include_jpeg = true;
  // Numbers this close to the top of the 64-bit range fit neither a signed 64-bit integer nor a
  // double without loss. They survive only if the JSON code keeps them as unsigned integers
  // throughout.
  p.destination_id = {std::numeric_limits<std::uint64_t>::max() - 1, 42};
  p.snapshots = {{10, std::numeric_limits<std::uint64_t>::max(), 2049, 77}};
  p.plan = {{"/a/IMG_0001.CR3", "/d/IMG_0001.CR3"}};
  return p;
}

TEST(TransferRecords, ReportWritesKeysInOrderAndReadsBack) {
  const Report r = full_report();
  const std::string text = write_report(r);
  // The right side is the position of the space after "File:" in the error text. A space after a
  // colon or comma of the JSON would be found earlier. The folder name "Shoot (1)" has a space
  // too, but folders are written after errors.
  EXPECT_EQ(text.find(' '), text.find(": x | Stage") + 1);  // compact: the first space is inside a text
  const std::vector<std::string> keys = {"\"id\"",       "\"cancelled\"", "\"selected\"",     "\"filesCopied\"",
                                         "\"filesMoved\"", "\"items\"",     "\"warnings\"",     "\"errors\"",
                                         "\"folders\"",   "\"filesSkipped\"", "\"reusedSources\"", "\"durationMs\"",
                                         "\"phaseMs\"", "\"diskSpace\""};
  std::size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key that is present but written
    // too early gives npos and fails.
    auto found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // The phases were added with verify_move_batch first, yet they come out sorted by name, which
  // keeps the text independent of the order in which phases ran.
  EXPECT_NE(text.find("\"phaseMs\":{\"classifications\":2,\"copy_and_verify_files\":3,\"prepare\":1,"
                      "\"remove_verified_sources\":4,\"verify_move_batch\":5}"),
            std::string::npos);
  EXPECT_NE(text.find("{\"source\":\"/a/IMG_0001.CR3\",\"destination\":\"/d/IMG_0001.CR3\",\"sha256\":\"" +
                      std::string(64, 'a') + "\",\"moved\":true}"),
            std::string::npos);
  EXPECT_NE(text.find("\"folders\":[[\"/a/Shoot\",\"/d/Shoot (1)\"]]"), std::string::npos);
  EXPECT_NE(text.find("\"diskSpace\":{\"neededBytes\":5000000000,\"freeBytes\":1000}"), std::string::npos);
  EXPECT_EQ(write_report(Report{}).find("diskSpace"), std::string::npos) << "written only with the refusal";
  auto back = read_report(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Writing the read value again must give the same bytes, which also covers formatting that
  // equality of the values cannot see.
  EXPECT_EQ(write_report(*back), text);
}

TEST(TransferRecords, ProgressKeysInOrder) {
  // The current path is the second member of the struct but the last key of the JSON, so the two
  // orders must not be assumed equal.
  Progress p{"copy", "/a/x.CR3", 1, 2, 300, 400};
  EXPECT_EQ(base::dump(to_json(p)),
            R"({"phase":"copy","filesDone":1,"filesTotal":2,"bytesDone":300,"bytesTotal":400,"current":"/a/x.CR3"})");
}

// Leaves out warnings, filesSkipped, reusedSources, durationMs and phaseMs, which must then read
// as empty or zero. It also adds unknown keys at both levels, one with nested content, and lists
// the item's keys in reverse to show that input order is free.
TEST(TransferRecords, ReportOptionalKeysDefault) {
  auto r = read_report(
      R"({"id":"x","cancelled":false,"selected":1,"filesCopied":0,"filesMoved":0,"errors":[],"folders":[],"extra":{"deep":[1,2]},)"
      R"("items":[{"moved":false,"note":null,"sha256":"s","destination":"d","source":"a"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->items, (std::vector<Item>{{"a", "d", "s", false}}));
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->files_skipped, 0u);
  EXPECT_TRUE(r->reused_sources.empty());
  EXPECT_EQ(r->duration_ms, 0u);
  EXPECT_TRUE(r->phase_ms.empty());
}

TEST(TransferRecords, ReaderFaults) {
  // Has neither items nor folders and no braces, so that each case can append its own faulty
  // ending.
  const std::string base_keys = R"("id":"x","cancelled":false,"selected":1,"filesCopied":0,"filesMoved":0,"errors":[])";
  struct Case {
    std::string text;
    std::string expected_start;  // the error begins with this
  };
  const std::vector<Case> cases = {
      {"{" + base_keys + R"(,"items":[]})", "missing field `folders` at line 1 column "},
      {"{" + base_keys + R"(,"items":[],"folders":[],"id":"y"})", "duplicate field `id` at line 1 column "},
      {"{" + base_keys + R"(,"items":[],"folders":[["a","b","c"]]})", "invalid length 3"},
      {"{" + base_keys + R"(,"items":[],"folders":[["a"]]})", "invalid length 1"},
      {"{" + base_keys + R"(,"items":[{"source":"a","destination":"b","sha256":"c"}],"folders":[]})",
       "missing field `moved`"},
      {"{" + base_keys + R"(,"items":[],"folders":[],"durationMs":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base_keys + R"(,"items":[],"folders":[],"durationMs":1.5})", "invalid type: floating point `1.5`"},
      {"{" + base_keys + R"(,"items":[],"folders":[],"durationMs":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"{" + base_keys + R"(,"items":[],"folders":[],"cancelled":"no"})", "duplicate field `cancelled`"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {"{" + base_keys + R"(,"items":[],"folders":[]} x)", "trailing characters at line 1 column "},
      {"{" + base_keys + R"(,"items":[],"folders":[]})" + "\n\n  ,", "trailing characters at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list"},
      {"{\"id\":\"a\xff\"}", "invalid unicode code point"},
      {"{\"id\":\"\\ud800\"}", "lone leading surrogate"},
      {"nul", "expected value"},
      {"[]", "invalid type: sequence, expected struct Report"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = read_report(c.text);
    // Must stop the test on an unexpected success, because the lines below read the error, which
    // exists only on failure.
    ASSERT_FALSE(r) << c.text;
    // Comparing just the start spares the table exact columns; the next check still demands that a
    // position is given.
    EXPECT_TRUE(r.error().starts_with(c.expected_start)) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(TransferRecords, StringEscapesDecode) {
  auto r = read_report(
      R"({"id":"\u00e9\ud83d\ude00\"\\\/\n","cancelled":false,"selected":1,"filesCopied":0,"filesMoved":0,"items":[],"errors":[],"folders":[]})");
  ASSERT_TRUE(r) << r.error();
  // The first escape becomes the two bytes C3 A9, and the surrogate pair d83d, de00 joins into one
  // four-byte character, not two three-byte ones. The escaped slash loses its backslash.
  EXPECT_EQ(r->id, "\xC3\xA9\xF0\x9F\x98\x80\"\\/\n");
}

TEST(TransferRecords, RecoveryPlanRoundTrip) {
  const RecoveryPlan p = sample_plan();
  auto text = write_recovery_plan(p);
  ASSERT_TRUE(text) << text.error();
  // The exact text is compared because the plan's layout differs from the report's: keys use
  // underscores, and the identity and snapshots are plain arrays whose meaning rests on position.
  EXPECT_EQ(*text,
            R"({"sources":["/a/IMG_0001.CR3","rel/x"],"destination":"/d","include_jpeg":true,)"
            R"("destination_id":[18446744073709551614,42],"snapshots":[[10,18446744073709551615,2049,77]],)"
            R"("plan":[{"source":"/a/IMG_0001.CR3","destination":"/d/IMG_0001.CR3"}]})");
  auto back = read_recovery_plan(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

// Surrounding whitespace, shuffled keys and the extra "version" and "x" must not stop a plan from
// being read.
TEST(TransferRecords, RecoveryPlanIgnoresUnknownKeys) {
  auto p = read_recovery_plan(
      "\n {\"plan\":[{\"destination\":\"/d/a\",\"x\":1,\"source\":\"/a\"}],\"sources\":[\"/a\"],\"version\":2,"
      "\"destination\":\"/d\",\"include_jpeg\":false,\"destination_id\":[1,2],\"snapshots\":[[1,2,3,4]]}\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->plan, (std::vector<Planned>{{"/a", "/d/a"}}));
  EXPECT_EQ(p->snapshots, (std::vector<Snapshot>{{1, 2, 3, 4}}));
}

// The positional arrays have fixed lengths, two numbers for destination_id and four for a
// snapshot, so three is wrong for both: too many for one, too few for the other.
TEST(TransferRecords, RecoveryPlanReaderFaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sources":[],"destination":"/d","include_jpeg":false,"destination_id":[1,2],"snapshots":[]})",
       "missing field `plan`"},
      {R"({"sources":[],"destination":"/d","include_jpeg":false,"destination_id":[1,2,3],"snapshots":[],"plan":[]})",
       "invalid length 3"},
      {R"({"sources":[],"destination":"/d","include_jpeg":false,"destination_id":[1,2],"snapshots":[[1,2,3]],"plan":[]})",
       "invalid length 3"},
      {R"({"sources":[],"destination":"/d","include_jpeg":false,"destination_id":[1,2],"snapshots":[],"plan":[{"source":"a"}]})",
       "missing field `destination`"},
  };
  for (const auto& [text, start] : cases) {
    auto r = read_recovery_plan(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(start)) << r.error();
  }
}

TEST(TransferRecords, NonUtf8PlannedPathRefusedButItemReplaced) {
  // The byte FF cannot occur in valid UTF-8, though a file name on a POSIX system may contain it.
  const std::string bad = "/a/IMG_\xff.CR3";
  RecoveryPlan p = sample_plan();
  p.plan.push_back({bad, "/d/IMG_x.CR3"});
  // Keeps one snapshot per planned file, as in sample_plan, leaving the path as the only irregular
  // thing.
  p.snapshots.push_back({1, 2, 3, 4});
  auto written = write_recovery_plan(p);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  // Here the bad bytes are in the destination; above they were in the source. Either side must be
  // refused, since a replaced byte would name a different file.
  EXPECT_FALSE(to_json(Planned{"/a/x", bad}));

  Report r;
  r.items.push_back({bad, "/d/IMG_x.CR3", std::string(64, '0'), false});
  // EF BF BD is the replacement character U+FFFD, standing in for the single bad byte.
  EXPECT_NE(write_report(r).find("/a/IMG_\xEF\xBF\xBD.CR3"), std::string::npos);
}

}  // namespace
