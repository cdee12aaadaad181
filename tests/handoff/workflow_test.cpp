// Hand-off records: JSON forms, readers, time texts, file tests, snapshot check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "library/store.hpp"
#include "support/harness.hpp"
#include "handoff/workflow.hpp"

using namespace workflow;
using base::Json;
using testing_support::TempDir;

namespace workflow {
// These overloads make failed comparisons print compact JSON. They must be in the namespace of the
// types for GoogleTest to find them.
void PrintTo(const Application& a, std::ostream* os) { *os << compact(a); }
void PrintTo(const Plan& p, std::ostream* os) { *os << compact(p); }
void PrintTo(const Receipt& r, std::ostream* os) { *os << compact(r); }
}  // namespace workflow

namespace {

// A plan whose two photos cover opposite halves of the record: the first has a metadata review and
// no source RAW, the second has a source RAW and a metadata error in place of the review. The
// times are 86400 seconds apart. The values are fixed because the expected JSON below spells them
// out.
Plan sample_plan() {
  Plan p;
  p.id = "0b6f7d2e-7a43-4f55-9a0e-3c1d2b4a5f60";
  p.target = Target::Pagora;
  p.scope = "selected";
  p.createdAt = 1700000000;
  p.expiresAt = 1700086400;
  Photo a;
  a.index = 0;
  a.path = "/p/é a.jpg";
  a.catalogPath = "/p/é a.jpg";
  a.bytes = 12;
  a.modified = "1700000000123456789";
  a.rating = 3;
  a.label = "red";
  a.pick = -1;
  a.metadata = MetadataReview{"/p/é a.xmp", "missing", 0, "none", "", "new"};
  // Copies size, time, rating, label and pick from the first photo, so a change to those fields
  // above shows up in both photos of the expected text.
  Photo b = a;
  b.index = 1;
  b.path = "/p/b.jpg";
  b.catalogPath = "/q/b.jpg";
  b.sourceRaw = SourceRaw{"/p/b.nef", std::string(64, 'a'), "layout-srgb-1"};
  b.metadata.reset();
  b.metadataError = "WORKFLOW_SHARED_OR_AMBIGUOUS_SIDECAR";
  p.photos = {a, b};
  // Set by hand: the writers print this field as it is, so it has to be kept equal to the number
  // of photos here.
  p.count = 2;
  p.application = Application{Target::Pagora, "/apps/pagora.desktop", "com.kavro.pagora.desktop", "2.1", std::nullopt, "Pagora"};
  p.warnings = {"HANDOFF_IS_NOT_AN_IMPORT_CONFIRMATION"};
  return p;
}

}  // namespace

// Fixes the exact key order and the treatment of absent values. An absent sourceRaw is left out,
// and when present it comes first in the photo, while metadata, metadataError, workflowProtocol
// and application are written as null. Non-ASCII letters such as é stay as they are and are not
// escaped.
TEST(WorkflowRecords, CompactPlanText) {
  Plan p = sample_plan();
  EXPECT_EQ(compact(p),
            R"({"protocol":"kavro.workflow","schemaVersion":1,"id":"0b6f7d2e-7a43-4f55-9a0e-3c1d2b4a5f60",)"
            R"("target":"pagora","scope":"selected","createdAt":1700000000,"expiresAt":1700086400,"count":2,)"
            R"("photos":[{"index":0,"path":"/p/é a.jpg","catalogPath":"/p/é a.jpg","bytes":12,)"
            R"("modified":"1700000000123456789","rating":3,"label":"red","pick":-1,)"
            R"("metadata":{"target":"/p/é a.xmp","fingerprint":"missing","rating":0,"label":"none","rawLabel":"","state":"new"},)"
            R"("metadataError":null},)"
            R"({"sourceRaw":{"path":"/p/b.nef","sha256":")" + std::string(64, 'a') + R"(","recipe":"layout-srgb-1"},)"
            R"("index":1,"path":"/p/b.jpg","catalogPath":"/q/b.jpg","bytes":12,"modified":"1700000000123456789",)"
            R"("rating":3,"label":"red","pick":-1,"metadata":null,"metadataError":"WORKFLOW_SHARED_OR_AMBIGUOUS_SIDECAR"}],)"
            R"("application":{"target":"pagora","path":"/apps/pagora.desktop","bundleId":"com.kavro.pagora.desktop",)"
            R"("name":"Pagora","version":"2.1","workflowProtocol":null},"warnings":["HANDOFF_IS_NOT_AN_IMPORT_CONFIRMATION"],"blockers":[]})");
  // Without an application the key stays in the text with a null value.
  p.application.reset();
  EXPECT_NE(compact(p).find(R"("application":null,)"), std::string::npos);
}

// Fixes the two-space layout of the indented form, in which empty lists stay on one line as [].
TEST(WorkflowRecords, IndentedPlanText) {
  Plan p;
  p.id = "i";
  p.target = Target::Finder;
  p.scope = "folder";
  p.createdAt = 5;
  p.expiresAt = 86405;
  p.application = Application{Target::Finder, "/a\"b\\c\x01/d", "com.apple.finder", "unknown", 1, {}};
  p.blockers = {"APPLICATION_NOT_INSTALLED"};
  // How the entry takes files shapes the start and is told to the page, but
  // the manifest carries only what its receivers read.
  p.application->opens = "one-file";
  EXPECT_NE(compact(p).find(R"("opens":"one-file")"), std::string::npos);
  EXPECT_EQ(indented(p),
            "{\n"
            "  \"protocol\": \"kavro.workflow\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"id\": \"i\",\n"
            "  \"target\": \"finder\",\n"
            "  \"scope\": \"folder\",\n"
            "  \"createdAt\": 5,\n"
            "  \"expiresAt\": 86405,\n"
            "  \"count\": 0,\n"
            "  \"photos\": [],\n"
            "  \"application\": {\n"
            "    \"target\": \"finder\",\n"
            "    \"path\": \"/a\\\"b\\\\c\\u0001/d\",\n"
            "    \"bundleId\": \"com.apple.finder\",\n"
            "    \"name\": \"\",\n"
            "    \"version\": \"unknown\",\n"
            "    \"workflowProtocol\": 1\n"
            "  },\n"
            "  \"warnings\": [],\n"
            "  \"blockers\": [\n"
            "    \"APPLICATION_NOT_INSTALLED\"\n"
            "  ]\n"
            "}");
}

// Status, manifest and both counters are never set here, so the text shows their defaults. A new
// receipt reads "failed" until something sets another status.
TEST(WorkflowRecords, ReceiptText) {
  Receipt r;
  r.id = "x";
  r.count = 2;
  r.warnings = {"SELECTION_RETAINED_PREPARE_AGAIN"};
  r.errors = {"WORKFLOW_PLAN_EXPIRED"};
  EXPECT_EQ(compact(r), R"({"id":"x","count":2,"status":"failed","manifest":"","pluginManifest":null,)"
                        R"("metadataWritten":0,"embeddedWritten":0,"warnings":["SELECTION_RETAINED_PREPARE_AGAIN"],"errors":["WORKFLOW_PLAN_EXPIRED"],)"
                        R"("application":null})");
  // Fills the two optional fields that were null above, so that reading back covers them with real
  // values too.
  r.pluginManifest = "/h/selection.kavrosor";
  r.application = Application{Target::Photoshop, "/usr/share/applications/gimp.desktop", "gimp", "2.10.34", std::nullopt,
                              "GNU Image Manipulation Program"};
  EXPECT_EQ(read_receipt(Json::parse(compact(r))), r);
}

// Reading either form must give back an equal plan. For the indented form this holds only because
// the sample leaves opens at its default, as that form doesn't write the field.
TEST(WorkflowRecords, RoundTripBothForms) {
  Plan p = sample_plan();
  EXPECT_EQ(read_plan(Json::parse(compact(p))), p);
  EXPECT_EQ(read_plan(Json::parse(indented(p))), p);
  // A modification time beyond what a JSON number keeps exactly stays whole.
  EXPECT_EQ(Json::parse(compact(p))["photos"][0]["modified"], "1700000000123456789");
}

// Checks the names in both directions, so a text and its target can't drift apart. Matching is
// case-sensitive: "Lightroom" is refused, with a message that lists the accepted names in order. A
// value that isn't a string gets a type error instead.
TEST(WorkflowRecords, TargetReader) {
  const std::pair<const char*, Target> ok[] = {{"lightroom", Target::Lightroom}, {"captureOne", Target::CaptureOne},
                                               {"photoshop", Target::Photoshop}, {"pagora", Target::Pagora},
                                               {"bridge", Target::Bridge},       {"finder", Target::Finder}};
  for (auto [text, t] : ok) {
    EXPECT_EQ(read_target(Json(text)), t) << text;
    EXPECT_EQ(target_text(t), text);
  }
  EXPECT_EQ(read_target(Json("Lightroom")).error(),
            "unknown variant `Lightroom`, expected one of `lightroom`, `captureOne`, `photoshop`, `pagora`, "
            "`bridge`, `finder`");
  EXPECT_EQ(read_target(Json(3)).error(), "invalid type: integer `3`, expected enum Target");
}

TEST(WorkflowRecords, InventoryReader) {
  // The inside of an object without its braces, so that each case can append further fields before
  // closing it. The escaped slash in "\/a" is valid JSON and must read as "/a", which the check
  // after the loop confirms.
  const std::string app = R"("target":"pagora","path":"\/a","bundleId":"com.kavro.pagora.desktop","version":"1")";
  // Shows where the reader is lenient and where it is strict. Unknown fields and a null or absent
  // workflowProtocol are accepted, as is an absent name. A repeated field is refused even when the
  // field is unknown. The protocol must be an integer that fits 32 bits: 4294967295 reads, while
  // 4294967296, -1 and 1.0 are refused.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"[]", ""},
      {"  [{" + app + "}] \n\t", ""},
      {"[{" + app + R"(,"workflowProtocol":null,"extra":[1,{"a":1}]}])", ""},
      {"[{" + app + R"(,"workflowProtocol":4294967295}])", ""},
      {"[{" + app + R"(,"path":"/b"}])", "duplicate field `path`"},
      {"[{" + app + R"(,"extra":1,"extra":2}])", "duplicate field `extra`"},
      {"[{" + app + "}] x", "*"},
      {"[{" + app + "}", "*"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected struct Application"},
      {R"([{"target":"pagora","path":"/a","bundleId":"b"}])", "missing field `version`"},
      {R"([{"target":"Finder","path":"/a","bundleId":"b","version":"1"}])", "*"},
      {R"([{"target":"finder","path":1,"bundleId":"b","version":"1"}])", "invalid type: integer `1`, expected a string"},
      {"[{" + app + R"(,"workflowProtocol":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {"[{" + app + R"(,"workflowProtocol":-1}])", "invalid value: integer `-1`, expected u32"},
      {"[{" + app + R"(,"workflowProtocol":1.0}])", "invalid type: floating point `1.0`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = read_inventory(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // "*" means that the text must be refused but the wording of the error is not fixed.
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
  auto r = read_inventory("[{" + app + R"(,"workflowProtocol":1}])");
  ASSERT_TRUE(r.has_value());
  // Neither the name nor opens was in the text, so both must equal their defaults. The compact
  // form then writes the name as an empty string and leaves opens out.
  EXPECT_EQ(r->at(0), (Application{Target::Pagora, "/a", "com.kavro.pagora.desktop", "1", 1u, {}}));
  EXPECT_EQ(compact(r->at(0)),
            R"({"target":"pagora","path":"/a","bundleId":"com.kavro.pagora.desktop","name":"","version":"1","workflowProtocol":1})");
}

// The text is the count of nanoseconds since the epoch: 1 second and 5 nanoseconds give
// 1000000005, with the zeros between kept. The largest 64-bit number of seconds must also come out
// in full, although its nanosecond count doesn't fit 64 bits. A time before the epoch is refused.
TEST(WorkflowRecords, ModifiedText) {
  struct Case {
    time_t sec;
    long nsec;
    const char* text;  // null: refused
  } cases[] = {{0, 0, "0"}, {1, 5, "1000000005"}, {1700000000, 123456789, "1700000000123456789"},
               {0x7fffffffffffffffLL, 999999999, "9223372036854775807999999999"}, {-1, 0, nullptr}};
  for (const auto& c : cases) {
    // Cleared first, since only the two modification time fields are filled in.
    struct ::stat st {};
    st.st_mtim.tv_sec = c.sec;
    st.st_mtim.tv_nsec = c.nsec;
    auto m = modified(st);
    if (c.text) {
      EXPECT_EQ(m, c.text);
    } else {
      EXPECT_FALSE(m.has_value());
    }
  }
  EXPECT_GT(now_seconds(), 1700000000u);
}

TEST(WorkflowFiles, PagoraFormatAndRegular) {
  const std::pair<const char*, bool> formats[] = {{"/a/b.jpg", true},  {"/a/b.JPEG", true}, {"/a/b.Png", true},
                                                  {"/a/b.webp", true}, {"/a/b.avif", true}, {"/a/b.tif", false},
                                                  {"/a/b", false},     {"/a/b.jpg.nef", false}, {"/a/b.\xff", false}};
  for (auto [p, want] : formats) EXPECT_EQ(pagora_format(p), want) << p;

  TempDir t;
  testing_support::write(t / "a.jpg", "x");
  fs::create_symlink(t / "a.jpg", t / "link.jpg");
  EXPECT_TRUE(regular(t / "a.jpg").has_value());
  // The link points to a regular file and is still refused, so regular() looks at the link itself
  // and doesn't follow it. A folder gets the same error, whereas a missing file gives the system's
  // own message.
  EXPECT_EQ(regular(t / "link.jpg").error(), "WORKFLOW_REGULAR_FILE_REQUIRED");
  EXPECT_EQ(regular(t.path()).error(), "WORKFLOW_REGULAR_FILE_REQUIRED");
  EXPECT_EQ(regular(t / "none.jpg").error(), "No such file or directory (os error 2)");
}

// Takes a plan for one real file through time and change. The clock is passed as the second
// argument, which lets the plan use small fixed times and makes the exact limit testable.
TEST(WorkflowSnapshot, ExpiryAndChangedSource) {
  TempDir t;
  testing_support::write(t / "a.jpg", "abc");
  auto st = regular(t / "a.jpg");
  ASSERT_TRUE(st.has_value());
  Plan p;
  p.createdAt = 1000;
  p.expiresAt = 1000 + kPlanLifetime;
  Photo ph;
  ph.path = (t / "a.jpg").string();
  ph.bytes = 3;
  // Size and time are taken from the file just written, because validate_snapshot() compares both
  // with the disk.
  ph.modified = *modified(*st);
  p.photos = {ph};
  // The last second still counts: a plan is valid at expiresAt and expired one second later.
  EXPECT_TRUE(validate_snapshot(p, p.expiresAt).has_value());
  EXPECT_TRUE(validate_snapshot(p, 0).has_value());  // a clock before the epoch is not trusted for expiry
  EXPECT_EQ(validate_snapshot(p, p.expiresAt + 1).error(), "WORKFLOW_PLAN_EXPIRED");
  // Same size, new modification time.
  struct timeval times[2] = {{1, 0}, {1, 0}};
  // Sets the access and modification times to one second after the epoch. The content and its 3
  // bytes stay the same, so only the time can reveal the change.
  ASSERT_EQ(::utimes((t / "a.jpg").c_str(), times), 0);
  EXPECT_EQ(validate_snapshot(p, p.expiresAt).error(), "WORKFLOW_SOURCE_CHANGED");
  p.photos[0].modified = "1000000";
  p.photos[0].bytes = 4;
  EXPECT_EQ(validate_snapshot(p, p.expiresAt).error(), "WORKFLOW_SOURCE_CHANGED");
  // A deleted source is reported with the system error and not as WORKFLOW_SOURCE_CHANGED.
  fs::remove(t / "a.jpg");
  EXPECT_EQ(validate_snapshot(p, p.expiresAt).error(), "No such file or directory (os error 2)");
}

// Separates three situations: a catalogue without the sync table gives an empty map, a catalogue
// with rows gives one entry per row, and a path whose folder doesn't exist is an error.
TEST(WorkflowBaselines, MissingTableAndRows) {
  TempDir t;
  auto db = t / "catalog.sqlite";
  auto empty = baselines(db);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  {
    auto c = store::connect(db);
    ASSERT_TRUE(c.has_value());
    // The table is created here without IF NOT EXISTS, which would fail if opening the store had
    // already made it. Its primary key of path and target matches the key of the Baselines map, so
    // no two rows can fall on the same entry.
    ASSERT_TRUE(c->exec("CREATE TABLE workflow_metadata_sync(path TEXT NOT NULL,target TEXT NOT NULL,"
                        "fingerprint TEXT NOT NULL,PRIMARY KEY(path,target));"
                        "INSERT INTO workflow_metadata_sync VALUES('/c/a.nef','/c/a.xmp','f1'),('/c/b.nef','/c/b.xmp','missing');")
                    .has_value());
  }
  auto rows = baselines(db);
  ASSERT_TRUE(rows.has_value());
  // The fingerprint is passed through as stored, including the word "missing", which stands for a
  // sidecar that wasn't there and not for an absent row.
  EXPECT_EQ(*rows, (Baselines{{{"/c/a.nef", "/c/a.xmp"}, "f1"}, {{"/c/b.nef", "/c/b.xmp"}, "missing"}}));
  EXPECT_FALSE(baselines(t / "no/such/folder/catalog.sqlite").has_value());
}
