// Hand-off preparation: refusals, photo list, XMP review, target rules.
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "library/store.hpp"
#include "support/harness.hpp"
#include "handoff/workflow.hpp"
#include "sync/xmp.hpp"

using namespace workflow;
using testing_support::TempDir;
using testing_support::write;
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

namespace workflow {
// Lives in namespace workflow so that GoogleTest finds it by argument-dependent lookup. A failed
// comparison of two reviews then prints their JSON instead of raw bytes.
void PrintTo(const MetadataReview& m, std::ostream* os) { *os << base::dump(to_json(m)); }
}  // namespace workflow

namespace {

// Builds sidecar text by patching an empty packet. The function returns a value, so it can use
// only the EXPECT form: a failed patch is recorded as a failure and the caller goes on with an
// empty string. The same arguments must give the same bytes, since one test calls this a second
// time to compute the expected fingerprint.
std::string sidecar(int rating, const std::string& label) {
  auto text = xmp::patch(xmp::empty_packet(), static_cast<std::uint8_t>(rating), label);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// A throwaway folder with a catalogue path beside the photo folder. t has to be declared first,
// because db and dir are initialised from it in declaration order. The catalogue lies outside dir,
// so a folder listing of dir doesn't meet it.
struct Fixture {
  TempDir t;
  fs::path db = t / "catalog.sqlite";
  fs::path dir = t / "photos";
  std::string at(const std::string& name) const { return (dir / name).string(); }
  // Saves one mark through the store, keyed by the exact path text given. ASSERT_TRUE leaves only
  // this function on failure; the calling test continues.
  void mark(const std::string& path, int rating, const std::string& label, int pick = 0) {
    std::vector<store::Mark> marks = {{path, static_cast<std::uint8_t>(rating), label, static_cast<std::int8_t>(pick)}};
    auto r = store::save(db, marks);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
};

const Application kFinder{Target::Finder, "/apps/files.desktop", "com.apple.finder", "unknown", std::nullopt, {}};

}  // namespace

// Each case must refuse the whole plan with one exact error. The control-character names (a tab,
// U+0085 as the bytes C2 85, and 7F) and the relative path name no file that was created, yet they
// give INVALID_WORKFLOW_PHOTO and not the system's "No such file" error, so the text of a path is
// judged before the disk is asked. In the link.jpg case a valid a.jpg comes first: one bad entry
// is enough, and a link to a listed photo is refused, not dropped as a duplicate.
TEST(WorkflowPrepare, RefusalsTable) {
  Fixture f;
  write(f.dir / "a.jpg", "photo");
  write(f.dir / "empty.jpg", "");
  write(f.dir / "note.txt", "text");
  write(f.dir / "bad.jpg", "photo");
  fs::create_symlink(f.dir / "a.jpg", f.dir / "link.jpg");
  fs::create_directories(f.t / "nothing");
  {
    // The inner block ends the statement and the connection before prepare() is called on the same
    // database.
    auto c = store::connect(f.db);
    ASSERT_TRUE(c.has_value());
    // Rating 7 is written with plain SQL instead of f.mark(), which goes through store::save().
    // The file bad.jpg is itself an ordinary non-empty photo, so INVALID_CLASSIFICATION can come
    // only from this row.
    auto s = c->prepare("INSERT INTO marks(path,rating,label,pick) VALUES(?1,7,'none',0)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind_text(1, f.at("bad.jpg")).has_value());
    ASSERT_TRUE(s->run().has_value());
  }
  struct Case {
    std::string scope;
    Texts paths;
    std::string error;
  } cases[] = {
      {"folder", {f.dir.string(), f.dir.string()}, "ONE_FOLDER_REQUIRED"},
      {"album", {f.at("a.jpg")}, "INVALID_WORKFLOW_SCOPE"},
      {"folder", {(f.t / "nothing").string()}, "WORKFLOW_SELECTION_LIMIT"},
      {"selected", {}, "WORKFLOW_SELECTION_LIMIT"},
      {"selected", Texts(10001, f.at("a.jpg")), "WORKFLOW_SELECTION_LIMIT"},
      {"selected", {"photos/a.jpg"}, "INVALID_WORKFLOW_PHOTO"},
      {"selected", {f.at("a\tb.jpg")}, "INVALID_WORKFLOW_PHOTO"},
      {"selected", {f.at("a\xC2\x85.jpg")}, "INVALID_WORKFLOW_PHOTO"},
      {"selected", {f.at("a\x7F.jpg")}, "INVALID_WORKFLOW_PHOTO"},
      {"selected", {f.at("note.txt")}, "INVALID_WORKFLOW_PHOTO"},
      {"selected", {f.at("a.jpg"), f.at("link.jpg")}, "WORKFLOW_REGULAR_FILE_REQUIRED"},
      {"selected", {f.at("empty.jpg")}, "EMPTY_WORKFLOW_PHOTO"},
      {"selected", {f.at("gone.jpg")}, "No such file or directory (os error 2)"},
      {"filtered", {f.at("bad.jpg")}, "INVALID_CLASSIFICATION"},
  };
  // The 10001 entries are copies of one path and are still over the limit, so the limit counts the
  // paths as given, before duplicates are dropped. The test below passes with 10000.
  for (const auto& c : cases) {
    auto plan = prepare(f.db, c.paths, c.scope, Target::Finder, {kFinder});
    // The selection may be empty, as in the second "selected" limit case, so the first path is
    // read only after checking.
    ASSERT_FALSE(plan.has_value()) << c.scope << " " << (c.paths.empty() ? "" : c.paths[0]);
    EXPECT_EQ(plan.error(), c.error) << c.scope << " " << (c.paths.empty() ? "" : c.paths[0]);
  }
}

// Five spellings name two files: a.jpg appears three times, once as ./a.jpg, and b.jpg twice, once
// through a linked folder. A link in the folder part is accepted and resolved, unlike a link as
// the photo itself. The order of first appearance sets the index.
TEST(WorkflowPrepare, PhotosOncePerFileWithTheirMarks) {
  Fixture f;
  write(f.dir / "a.jpg", "photo-a");
  write(f.dir / "b.jpg", "photo-bb");
  fs::create_directory_symlink(f.dir, f.t / "alias");
  // Only b.jpg gets a mark. a.jpg has no row and must come out as rating 0, label "none", pick 0.
  f.mark(f.at("b.jpg"), 4, "red", -1);
  Texts paths = {f.at("a.jpg"), f.at("b.jpg"), f.at("a.jpg"), (f.t / "alias/b.jpg").string(), f.at("./a.jpg")};
  auto plan = prepare(f.db, paths, "selected", Target::Finder, {kFinder});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->count, 2u);
  ASSERT_EQ(plan->photos.size(), 2u);
  const auto& a = plan->photos[0];
  const auto& b = plan->photos[1];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(b.index, 1u);
  // Two paths are kept per photo: path is the resolved file, while catalogPath is the spelling
  // that came first in the request, which is also the one the marks were saved under.
  EXPECT_EQ(a.path, fs::canonical(f.dir / "a.jpg").string());
  EXPECT_EQ(a.catalogPath, f.at("a.jpg"));
  EXPECT_EQ(std::tie(a.rating, a.label, a.pick), std::make_tuple(std::uint8_t{0}, std::string("none"), std::int8_t{0}));
  EXPECT_EQ(std::tie(b.rating, b.label, b.pick), std::make_tuple(std::uint8_t{4}, std::string("red"), std::int8_t{-1}));
  EXPECT_EQ(a.bytes, 7u);
  EXPECT_EQ(b.bytes, 8u);
  // The file is read again with stat and passed through modified(), so the plan is compared with
  // the current state of the disk and not with a fixed time.
  struct ::stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(a.modified, modified(st).value());
  EXPECT_FALSE(a.sourceRaw.has_value());
  EXPECT_EQ(a.metadata->state, "new");
  EXPECT_EQ(a.metadataError, std::nullopt);

  EXPECT_EQ(plan->protocol, "kavro.workflow");
  EXPECT_EQ(plan->schemaVersion, 1u);
  EXPECT_TRUE(base::is_uuid(plan->id));
  EXPECT_EQ(plan->id.size(), 36u);
  // The start time comes from the clock, so only the distance between the two times can be
  // checked.
  EXPECT_EQ(plan->expiresAt - plan->createdAt, kPlanLifetime);
  EXPECT_EQ(plan->scope, "selected");
  EXPECT_EQ(plan->application, kFinder);
  EXPECT_TRUE(validate_snapshot(*plan).has_value());

  // 10000 paths pass (the same file, planned once).
  auto many = prepare(f.db, Texts(10000, f.at("a.jpg")), "filtered", Target::Finder, {kFinder});
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_EQ(many->count, 1u);
}

// Covers the three outcomes of looking for a sidecar. IMG_1.CR2 finds img_1.XMP although the case
// of both stem and extension differs. N.jpg has none, so its review names the file that would be
// used, N.xmp, with the fingerprint "missing". P.NEF and P.JPG would share one sidecar, so neither
// gets a review.
TEST(WorkflowPrepare, SidecarChoiceAndSharedStems) {
  Fixture f;
  write(f.dir / "IMG_1.CR2", "raw");
  write(f.dir / "img_1.XMP", sidecar(2, "Red"));
  write(f.dir / "P.NEF", "raw");
  write(f.dir / "P.JPG", "jpeg");
  write(f.dir / "N.jpg", "jpeg");
  // The same rating and colour as the sidecar's 2 and "Red", which is why the state below is
  // "synced" without any stored baseline.
  f.mark(f.at("IMG_1.CR2"), 2, "red");
  auto plan = prepare(f.db, {f.at("N.jpg"), f.at("P.NEF"), f.at("IMG_1.CR2"), f.at("P.JPG")}, "selected",
                      Target::Finder, {kFinder});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->photos.size(), 4u);
  const auto& n = plan->photos[0];
  EXPECT_EQ(n.metadata, (MetadataReview{fs::canonical(f.dir).string() + "/N.xmp", "missing", 0, "none", "", "new"}));
  // Photos keep the order of the request, so 1 and 3 are P.NEF and P.JPG, and IMG_1.CR2 sits
  // between them at 2.
  for (int i : {1, 3}) {
    EXPECT_EQ(plan->photos[i].metadata, std::nullopt);
    EXPECT_EQ(plan->photos[i].metadataError, "WORKFLOW_SHARED_OR_AMBIGUOUS_SIDECAR");
  }
  const auto& raw = plan->photos[2];
  ASSERT_TRUE(raw.metadata.has_value());
  EXPECT_EQ(raw.metadata->target, fs::canonical(f.dir).string() + "/img_1.XMP");
  // The fingerprint is the hex SHA-256 of the sidecar's full text, not of the rating and label
  // taken from it.
  EXPECT_EQ(raw.metadata->fingerprint, base::sha256_hex(sidecar(2, "Red")));
  EXPECT_EQ(raw.metadata->state, "synced");
  // Two photos carry the shared-sidecar error, but the plan lists the warning once. It doesn't
  // become a blocker.
  EXPECT_EQ(plan->warnings, (Texts{"WORKFLOW_SHARED_OR_AMBIGUOUS_SIDECAR", "HANDOFF_IS_NOT_AN_IMPORT_CONFIRMATION"}));
  EXPECT_EQ(plan->blockers, Texts{});
}

// The state follows from three things: the file's values, the catalogue's mark and the fingerprint
// stored at an earlier sync. With file 2/Red and mark 3/red, a baseline equal to the current
// fingerprint means the file hasn't changed since, so the difference is "local"; another baseline
// makes it a "conflict". A difference with no baseline is a conflict too, as in the last case.
// Label spelling is exact: "Orange" maps to orange, while "orange" counts as a custom label.
TEST(WorkflowPrepare, ReviewStatesTable) {
  Fixture f;
  struct Case {
    int file_rating;
    std::string file_label;
    int rating;
    std::string label;
    int baseline;  // 0 none, 1 the current fingerprint, 2 another one
    std::string state;
    std::string id;
  } cases[] = {
      {3, "Orange", 3, "orange", 0, "synced", "orange"},
      {3, "Magenta", 3, "none", 0, "custom-label", "none"},
      {3, "orange", 3, "orange", 0, "custom-label", "none"},
      {2, "Red", 3, "red", 1, "local", "red"},
      {2, "Red", 3, "red", 2, "conflict", "red"},
      {2, "", 2, "blue", 0, "conflict", "none"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "s" + std::to_string(i++);
    write(f.dir / (name + ".jpg"), "jpeg");
    std::string text = sidecar(c.file_rating, c.file_label);
    write(f.dir / (name + ".xmp"), text);
    store::Mark mark{"/catalog/" + name + ".jpg", static_cast<std::uint8_t>(c.rating), c.label, 0};
    Baselines b;
    // The key pairs the catalogue path with the sidecar path. The mark's path is under /catalog
    // and not the real folder, so a lookup by the photo's own path would miss the entry. "0" can't
    // equal a 64-digit hash, and case 0 leaves the map empty.
    if (c.baseline) b[{mark.path, f.at(name + ".xmp")}] = c.baseline == 1 ? base::sha256_hex(text) : "0";
    // Each pass adds files to the same folder, so it starts with an index that holds nothing from
    // the pass before.
    SidecarIndex index;
    auto r = inspect_metadata(f.dir / (name + ".jpg"), mark, index, b);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->state, c.state) << name;
    // The review reports what the file says and not the mark: 2 in the cases where the catalogue
    // has 3. rawLabel keeps the file's own wording, such as "Magenta", where label falls back to
    // "none".
    EXPECT_EQ(r->rating, c.file_rating) << name;
    EXPECT_EQ(r->label, c.id) << name;
    EXPECT_EQ(r->rawLabel, c.file_label) << name;
  }
}

TEST(WorkflowPrepare, SidecarSizeLimit) {
  Fixture f;
  write(f.dir / "big.jpg", "jpeg");
  std::string text = sidecar(1, "Red");
  // Pads the packet with spaces to exactly the limit, which must still be read. This relies on the
  // packet being shorter than the limit, since resize() would otherwise cut it off.
  text.resize(kMaxXmpBytes, ' ');
  write(f.dir / "big.xmp", text);
  SidecarIndex index;
  auto r = inspect_metadata(f.dir / "big.jpg", store::Mark{"/c/big.jpg", 1, "red", 0}, index, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->state, "synced");
  text.push_back(' ');
  write(f.dir / "big.xmp", text);
  // The sidecar was rewritten, so the index from the first inspection is emptied before the
  // second.
  index.clear();
  EXPECT_EQ(inspect_metadata(f.dir / "big.jpg", store::Mark{"/c/big.jpg", 1, "red", 0}, index, {}).error(),
            "XMP_TOO_LARGE");
}

// Runs prepare() for each target and compares warnings and blockers as whole lists, so their order
// counts as well. A blocker doesn't make prepare() fail: the plan is still returned and carries
// the reason.
TEST(WorkflowPrepare, TargetRulesTable) {
  Fixture f;
  Texts twenty_one;
  for (int i = 0; i < 21; ++i) {
    std::string name = "p" + std::to_string(i) + ".jpg";
    write(f.dir / name, "jpeg");
    twenty_one.push_back(f.at(name));
  }
  write(f.dir / "t.tif", "tiff");
  write(f.dir / "g.jpg", "jpeg");
  // g.jpg is the only photo with a mark. The embedded-label warning E is therefore expected
  // exactly in the cases whose selection or folder includes it.
  f.mark(f.at("g.jpg"), 1, "gray");
  // The first 20 of the 21 photos, to test both sides of the Photoshop limit: 20 pass and 21 are
  // blocked.
  Texts twenty(twenty_one.begin(), twenty_one.end() - 1);
  // kFinder stands first in the inventory, so prepare() has to choose the entry by target and
  // can't simply take the first.
  auto app = [](Target t, std::optional<std::uint32_t> protocol = std::nullopt) {
    return std::vector<Application>{kFinder, Application{t, "/apps/x.desktop", "x", "1", protocol, {}}};
  };
  // A file manager whose entry takes one file per start: the folders are
  // shown, nobody is started per photo.
  Application one_at_a_time = kFinder;
  one_at_a_time.opens = "one-file";
  const std::string H = "HANDOFF_IS_NOT_AN_IMPORT_CONFIRMATION";
  const std::string E = "WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT";  // g.jpg's gray label lives inside it
  // For Pagora only protocol 1 is accepted: an absent value and 2 give the same blocker, and an
  // inventory without Pagora gives two. The TIFF is listed twice but yields its blocker once.
  struct Case {
    Target target;
    std::string scope;
    Texts paths;
    std::vector<Application> apps;
    Texts warnings, blockers;
  } cases[] = {
      {Target::Photoshop, "selected", twenty, app(Target::Photoshop), {H}, {}},
      {Target::Photoshop, "selected", twenty_one, app(Target::Photoshop), {H}, {"PHOTOSHOP_BATCH_LIMIT_USE_BRIDGE_OR_FOLDER"}},
      {Target::Pagora, "selected", {f.at("t.tif"), f.at("p1.jpg"), f.at("t.tif")}, app(Target::Pagora, 1u), {H},
       {"PAGORA_REQUIRES_EXPLICIT_JPEG_WORKING_COPIES"}},
      {Target::Pagora, "selected", {f.at("p1.jpg")}, app(Target::Pagora), {H}, {"PAGORA_WORKFLOW_RECEIVER_REQUIRED"}},
      {Target::Pagora, "selected", {f.at("p1.jpg")}, app(Target::Pagora, 2u), {H}, {"PAGORA_WORKFLOW_RECEIVER_REQUIRED"}},
      {Target::Pagora, "selected", {f.at("p1.jpg")}, {kFinder}, {H},
       {"APPLICATION_NOT_INSTALLED", "PAGORA_WORKFLOW_RECEIVER_REQUIRED"}},
      {Target::Lightroom, "selected", {f.at("g.jpg")},
       {kFinder, Application{Target::Lightroom, "/apps/lr.desktop", "com.adobe.LightroomClassicCC7", "1", std::nullopt, {}}},
       {"LIGHTROOM_PLUGIN_REQUIRED_FOR_CONTROLLED_IMPORT", "LIGHTROOM_ORANGE_GRAY_REQUIRE_CUSTOM_LABEL_MAPPING", E, H}, {}},
      // Another program in the catalogue role needs no plugin, and nothing
      // is said of Lightroom's labels; darktable says what it shows.
      {Target::Lightroom, "selected", {f.at("g.jpg")}, app(Target::Lightroom), {E, H}, {}},
      {Target::Lightroom, "selected", {f.at("g.jpg")},
       {kFinder, Application{Target::Lightroom, "/apps/d.desktop", "darktable_darktable", "4.2.1", std::nullopt, {}}},
       {"DARKTABLE_HAS_NO_ORANGE_OR_GRAY", "DARKTABLE_KEEPS_ITS_OWN_SIDECAR", E, H}, {}},
      {Target::Finder, "selected", {f.at("g.jpg")}, {kFinder}, {E, H}, {}},
      {Target::Finder, "selected", twenty_one, {one_at_a_time}, {H}, {}},
      {Target::Bridge, "folder", {f.dir.string()}, {}, {"FOLDER_SCOPE_EXCLUDES_SUBFOLDERS", E, H},
       {"APPLICATION_NOT_INSTALLED"}},
  };
  for (const auto& c : cases) {
    auto plan = prepare(f.db, c.paths, c.scope, c.target, c.apps);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::string what = std::string(target_text(c.target)) + " " + std::to_string(c.paths.size());
    EXPECT_EQ(plan->warnings, c.warnings) << what;
    EXPECT_EQ(plan->blockers, c.blockers) << what;
    // The application is optional because some cases have no entry for their target. Where one is
    // present, it must be the entry for that target.
    if (plan->application) {
      EXPECT_EQ(plan->application->target, c.target) << what;
    }
  }
  // The folder scope lists the photos directly inside, sorted by name.
  auto folder = prepare(f.db, {f.dir.string()}, "folder", Target::Finder, {kFinder});
  ASSERT_TRUE(folder.has_value());
  // 21 numbered JPEGs plus t.tif and g.jpg make 23. g.jpg was written last but sorts before
  // p0.jpg.
  EXPECT_EQ(folder->count, 23u);
  EXPECT_EQ(folder->photos.front().catalogPath, f.at("g.jpg"));
}
