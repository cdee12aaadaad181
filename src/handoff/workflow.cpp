/*
 * Turns the hand-off records into JSON and back, and holds the tests that preparation and a later
 * start share. The to_json functions and the read functions mirror each other, so a key changed on
 * one side must change on the other. Text from outside passes through parse_strict, which refuses
 * repeated keys, before a reader sees it. A plan carries the size, modification time and expiry
 * that validate_snapshot later compares with the files and the clock. Failures come back as texts
 * in std::expected.
 */
#include "handoff/workflow.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "handoff/codes.hpp"
#include "handoff/native.hpp"
#include "library/formats.hpp"

namespace workflow {

using base::Json;
using base::OJson;

// ---- records ----

namespace {

// The order must follow the enumerators of Target: target_text uses the enumerator as a position
// here, and read_target casts a position back.
constexpr std::array<std::string_view, 6> kTargets = {"lightroom", "captureOne", "photoshop",
                                                      "pagora",    "bridge",     "finder"};

OJson texts(const std::vector<std::string>& list) {
  OJson a = OJson::array();
  for (const auto& t : list) a.push_back(t);
  return a;
}

// An absent value is written as an explicit null, so the key is there in either case.
template <class T>
OJson or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

std::string_view target_text(Target t) { return kTargets[static_cast<std::size_t>(t)]; }

bool imports_through_plugin(const Application& a) {
  if (a.target != Target::Lightroom) return false;
  // An entry one folder deep has its folder name in front ("adobe-com.adobe...").
  const auto dash = a.bundleId.rfind('-');
  // Tries the whole identifier and the part after its last "-". Without a dash the second is the
  // whole text again. An application that merely plays the Lightroom role matches neither and
  // gives false.
  for (std::string_view id : {std::string_view(a.bundleId),
                              std::string_view(a.bundleId).substr(dash == std::string::npos ? 0 : dash + 1)})
    if (native::target_for_bundle(id) == "lightroom") return true;
  return false;
}

bool is_darktable(const Application& a) {
  std::string_view id = a.bundleId;
  // A folder's prefix ("vendor-"), a snap's ("darktable_").
  if (const auto cut = id.find_last_of("-_"); cut != std::string_view::npos) id = id.substr(cut + 1);
  // "vendor-org.darktable.darktable" and "darktable_org.darktable.Darktable" both end up here
  // without their prefix. The comparison is exact in case, and the target the application is
  // listed for plays no part.
  return id == "org.darktable.darktable" || id == "org.darktable.Darktable" || id == "darktable";
}

// Used by prepare to hold the number of starts against the limit. An application that takes a list
// of files needs one start, however many photos there are.
std::size_t starts_needed(const Application& a, const std::vector<Photo>& photos) {
  if (a.opens == "one-file") return photos.size();
  if (a.opens != "folder") return 1;
  // The set counts each parent folder once: "/a/1.dng", "/a/2.dng" and "/b/3.dng" need 2 starts.
  std::set<std::string> folders;
  for (const auto& p : photos) folders.insert(fs::path(p.path).parent_path().native());
  return folders.size();
}

bool embedded_format(const fs::path& p) {
  // Without this test substr(1), which drops the dot, would throw on an empty extension.
  if (!p.has_extension()) return false;
  const std::string ext = base::ascii_lower(base::lossy_utf8(p.extension().native().substr(1)));
  return ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff" || ext == "dng";
}

OJson to_json(const Application& a) {
  OJson j = OJson::object();
  j["target"] = target_text(a.target);
  j["path"] = a.path;
  j["bundleId"] = a.bundleId;
  j["name"] = a.name;
  j["version"] = a.version;
  j["workflowProtocol"] = or_null(a.workflowProtocol);
  // Said only where it differs from the usual list of files.
  if (a.opens != "files") j["opens"] = a.opens;
  return j;
}

OJson to_json(const SourceRaw& s) {
  OJson j = OJson::object();
  j["path"] = s.path;
  j["sha256"] = s.sha256;
  j["recipe"] = s.recipe;
  return j;
}

OJson to_json(const MetadataReview& m) {
  OJson j = OJson::object();
  j["target"] = m.target;
  j["fingerprint"] = m.fingerprint;
  j["rating"] = m.rating;
  j["label"] = m.label;
  j["rawLabel"] = m.rawLabel;
  j["state"] = m.state;
  return j;
}

OJson to_json(const Photo& p) {
  OJson j = OJson::object();
  // Left out when absent, unlike metadata below, which is written as null. The reader takes both
  // through the same optional call.
  if (p.sourceRaw) j["sourceRaw"] = to_json(*p.sourceRaw);
  j["index"] = p.index;
  j["path"] = p.path;
  j["catalogPath"] = p.catalogPath;
  j["bytes"] = p.bytes;
  j["modified"] = p.modified;
  j["rating"] = p.rating;
  j["label"] = p.label;
  j["pick"] = p.pick;
  j["metadata"] = p.metadata ? to_json(*p.metadata) : OJson(nullptr);
  j["metadataError"] = or_null(p.metadataError);
  return j;
}

OJson to_json(const Plan& p) {
  OJson j = OJson::object();
  j["protocol"] = p.protocol;
  j["schemaVersion"] = p.schemaVersion;
  j["id"] = p.id;
  j["target"] = target_text(p.target);
  j["scope"] = p.scope;
  j["createdAt"] = p.createdAt;
  j["expiresAt"] = p.expiresAt;
  j["count"] = p.count;
  OJson photos = OJson::array();
  for (const auto& ph : p.photos) photos.push_back(to_json(ph));
  j["photos"] = std::move(photos);
  j["application"] = p.application ? to_json(*p.application) : OJson(nullptr);
  j["warnings"] = texts(p.warnings);
  j["blockers"] = texts(p.blockers);
  return j;
}

OJson to_json(const Receipt& r) {
  OJson j = OJson::object();
  j["id"] = r.id;
  j["count"] = r.count;
  j["status"] = r.status;
  j["manifest"] = r.manifest;
  j["pluginManifest"] = or_null(r.pluginManifest);
  j["metadataWritten"] = r.metadataWritten;
  j["warnings"] = texts(r.warnings);
  j["errors"] = texts(r.errors);
  j["application"] = r.application ? to_json(*r.application) : OJson(nullptr);
  return j;
}

std::string compact(const Plan& p) { return base::dump(to_json(p)); }
std::string compact(const Receipt& r) { return base::dump(to_json(r)); }
std::string compact(const Application& a) { return base::dump(to_json(a)); }

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, and other characters
// beyond ASCII stay as they are.
std::string indented(const Plan& p) {
  // nlohmann's indented form: members one per line, ": " separators, empty
  // containers as "[]"/"{}", only '"', '\\' and controls escaped.
  return to_json(p).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// ---- readers ----

std::expected<Target, std::string> read_target(const Json& j) {
  auto i = base::fields::variant(j, "enum Target", kTargets);
  if (!i) return std::unexpected(i.error());
  return static_cast<Target>(*i);
}

std::expected<Application, std::string> read_application(const Json& j) {
  // The pattern of all the record readers: the fields are fetched without a check after each one,
  // and f.result at the end yields either the record or the error. The record must not be used
  // before that.
  base::fields::Record f(j, "struct Application");
  Application a;
  a.target = f.get("target", read_target);
  a.path = f.text("path");
  a.bundleId = f.text("bundleId");
  // Records written before the name was kept have none.
  a.name = f.optional_text("name").value_or("");
  a.version = f.text("version");
  a.workflowProtocol = f.optional("workflowProtocol", base::fields::whole<std::uint32_t>);
  // Completes to_json, which leaves the key out for "files".
  a.opens = f.optional_text("opens").value_or("files");
  // An unknown word falls back to the usual list of files instead of making the record unreadable.
  if (a.opens != "files" && a.opens != "one-file" && a.opens != "folder" && a.opens != "nothing") a.opens = "files";
  return f.result(std::move(a));
}

std::expected<SourceRaw, std::string> read_source_raw(const Json& j) {
  base::fields::Record f(j, "struct SourceRaw");
  SourceRaw s;
  s.path = f.text("path");
  s.sha256 = f.text("sha256");
  s.recipe = f.text("recipe");
  return f.result(std::move(s));
}

std::expected<MetadataReview, std::string> read_metadata_review(const Json& j) {
  base::fields::Record f(j, "struct MetadataReview");
  MetadataReview m;
  m.target = f.text("target");
  m.fingerprint = f.text("fingerprint");
  m.rating = f.whole<std::int32_t>("rating");
  m.label = f.text("label");
  m.rawLabel = f.text("rawLabel");
  m.state = f.text("state");
  return f.result(std::move(m));
}

std::expected<Photo, std::string> read_photo(const Json& j) {
  base::fields::Record f(j, "struct Photo");
  Photo p;
  p.sourceRaw = f.optional("sourceRaw", read_source_raw);
  p.index = f.whole<std::uint64_t>("index");
  p.path = f.text("path");
  p.catalogPath = f.text("catalogPath");
  p.bytes = f.whole<std::uint64_t>("bytes");
  p.modified = f.text("modified");
  p.rating = f.whole<std::uint8_t>("rating");
  p.label = f.text("label");
  p.pick = f.whole<std::int8_t>("pick");
  p.metadata = f.optional("metadata", read_metadata_review);
  p.metadataError = f.optional_text("metadataError");
  return f.result(std::move(p));
}

// Restores what to_json writes for a plan. The photos and the application go through their own
// readers, and a null application comes back as none, as in a plan that was blocked for lack of
// one.
std::expected<Plan, std::string> read_plan(const Json& j) {
  base::fields::Record f(j, "struct Plan");
  Plan p;
  p.protocol = f.text("protocol");
  p.schemaVersion = f.whole<std::uint32_t>("schemaVersion");
  p.id = f.text("id");
  p.target = f.get("target", read_target);
  p.scope = f.text("scope");
  p.createdAt = f.whole<std::uint64_t>("createdAt");
  p.expiresAt = f.whole<std::uint64_t>("expiresAt");
  p.count = f.whole<std::uint64_t>("count");
  p.photos = f.list("photos", read_photo);
  p.application = f.optional("application", read_application);
  p.warnings = f.texts("warnings");
  p.blockers = f.texts("blockers");
  return f.result(std::move(p));
}

std::expected<Receipt, std::string> read_receipt(const Json& j) {
  base::fields::Record f(j, "struct Receipt");
  Receipt r;
  r.id = f.text("id");
  r.count = f.whole<std::uint64_t>("count");
  r.status = f.text("status");
  r.manifest = f.text("manifest");
  r.pluginManifest = f.optional_text("pluginManifest");
  r.metadataWritten = f.whole<std::uint64_t>("metadataWritten");
  r.warnings = f.texts("warnings");
  r.errors = f.texts("errors");
  r.application = f.optional("application", read_application);
  return f.result(std::move(r));
}

// Parses a text and refuses it when an object, at whatever depth, repeats a key.
std::expected<Json, std::string> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; the parse callback
  // sees every key, so each open object keeps the set of keys it has met.
  std::vector<std::set<std::string>> open;
  // Holds the first repeated key, which is the one the error names.
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        // Dropping the inner set makes the enclosing object's keys current again.
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only the innermost open object is asked: {"a":1,"b":{"a":2}} passes because each object
        // has its own set, while {"a":1,"a":2} is refused for "a".
        if (!open.empty() && !open.back().insert(key).second && duplicate.empty()) duplicate = key;
        break;
      }
      default: break;
    }
    // Returning false would make the parser discard the value; the callback only watches.
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Reported after the parse has succeeded, so a syntax error takes precedence over a repeated
  // key.
  if (!duplicate.empty()) return std::unexpected(base::fields::duplicate_field(duplicate));
  return j;
}

std::expected<std::vector<Application>, std::string> read_inventory(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::unexpected(j.error());
  return base::fields::list(*j, read_application);
}

// ---- time texts ----

std::uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before the epoch gives 0, which validate_snapshot takes as no known time and then
  // skips the expiry test.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The time keeps its nanoseconds, so two changes within one second still give different texts.
std::expected<std::string, std::string> modified(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0)
    return std::unexpected(std::string("modification time before the Unix epoch"));
  // Seconds times a thousand million can exceed 64 bits, hence the wider type. For example 1 s and
  // 5 ns become "1000000005".
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return base::u128_text(ns);
}

// ---- file tests ----

bool pagora_format(const fs::path& p) {
  // Decided by the name: an unusual spelling is refused even when the kind is one of the four
  // below.
  const auto n = formats::kind_by_name(p);
  if (n.spelling != formats::Spelling::Usual) return false;
  return n.kind == formats::Kind::Jpeg || n.kind == formats::Kind::Png || n.kind == formats::Kind::Webp ||
         n.kind == formats::Kind::Avif;
}

std::expected<struct ::stat, std::string> regular(const fs::path& p) {
  // c_str() ends at the first NUL, so without this test lstat would look at a different, shorter
  // path.
  if (base::has_nul(p.native())) return std::unexpected(std::string(base::kNulPathText));
  struct ::stat st {};
  // lstat does not follow a link in the last component, so a symbolic link is refused even when it
  // leads to a regular file.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kWorkflowRegularFileRequired));
  return st;
}

// ---- baselines ----

std::expected<Baselines, std::string> baselines(const fs::path& catalog) {
  auto db = store::connect(catalog);
  if (!db) return std::unexpected(db.error());
  // The table is looked for first, because preparing the query below fails when it does not exist.
  auto probe = db->prepare(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='workflow_metadata_sync'");
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  Baselines out;
  // Without the table there are no baselines, which is an empty map and not an error; a differing
  // sidecar then counts as a conflict.
  if (!*row || probe->column_int(0) == 0) return out;
  auto read = db->prepare("SELECT path,target,fingerprint FROM workflow_metadata_sync");
  if (!read) return std::unexpected(read.error());
  for (;;) {
    auto r = read->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    // Keyed by photo path and target, the same pair that inspect_metadata looks up.
    out[{read->column_text(0), read->column_text(1)}] = read->column_text(2);
  }
  return out;
}

// ---- snapshot ----

base::Status validate_snapshot(const Plan& plan, std::uint64_t now) {
  // A plan is still good in the second it expires: with expiresAt 1000, a now of 1000 passes and
  // 1001 fails.
  if (now > 0 && plan.expiresAt < now) return std::unexpected(std::string(kWorkflowPlanExpired));
  for (const auto& photo : plan.photos) {
    // Goes through the same test as in prepare, so a photo replaced by a link or removed since
    // then fails here. The first photo that differs ends the check.
    auto st = regular(photo.path);
    if (!st) return std::unexpected(st.error());
    auto m = modified(*st);
    if (static_cast<std::uint64_t>(st->st_size) != photo.bytes) return std::unexpected(std::string(kWorkflowSourceChanged));
    if (!m) return std::unexpected(m.error());
    // Compared as texts, which works because both sides come from modified().
    if (*m != photo.modified) return std::unexpected(std::string(kWorkflowSourceChanged));
  }
  return {};
}

base::Status validate_snapshot(const Plan& plan) { return validate_snapshot(plan, now_seconds()); }

}  // namespace workflow
