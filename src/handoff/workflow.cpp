#include "handoff/workflow.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "handoff/codes.hpp"

namespace workflow {

using base::Json;
using base::OJson;

// ---- records ----

namespace {

constexpr std::array<std::string_view, 6> kTargets = {"lightroom", "captureOne", "photoshop",
                                                      "pagora",    "bridge",     "finder"};

OJson texts(const std::vector<std::string>& list) {
  OJson a = OJson::array();
  for (const auto& t : list) a.push_back(t);
  return a;
}

template <class T>
OJson or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

std::string_view target_text(Target t) { return kTargets[static_cast<std::size_t>(t)]; }

OJson to_json(const Application& a) {
  OJson j = OJson::object();
  j["target"] = target_text(a.target);
  j["path"] = a.path;
  j["bundleId"] = a.bundleId;
  j["version"] = a.version;
  j["workflowProtocol"] = or_null(a.workflowProtocol);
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
  return j;
}

std::string compact(const Plan& p) { return base::dump(to_json(p)); }
std::string compact(const Receipt& r) { return base::dump(to_json(r)); }
std::string compact(const Application& a) { return base::dump(to_json(a)); }

std::string indented(const Plan& p) {
  // nlohmann's indented form: members one per line, ": " separators, empty
  // containers as "[]"/"{}", only '"', '\\' and controls escaped.
  return to_json(p).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// ---- readers ----

namespace {

using Error = std::string;

Error invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + base::describe(v) + ", expected " + std::string(expected);
}

// Field access for one JSON object of a record.
class Fields {
 public:
  Fields(const Json& j) : j_(j) {}
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  std::expected<const Json*, Error> need(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
    return v;
  }
  std::expected<std::string, Error> text(const char* key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid_type(**v, "a string"));
    return (*v)->get<std::string>();
  }
  std::expected<std::optional<std::string>, Error> optional_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  std::expected<std::vector<std::string>, Error> texts(const char* key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(invalid_type(**v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : **v) {
      if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

 private:
  const Json& j_;
};

// A whole number of type T from a JSON value ("u8", "i32", ...).
template <class T>
std::expected<T, Error> whole(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected("invalid value: " + base::describe(v) + ", expected " + std::string(name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected("invalid value: " + base::describe(v) + ", expected " + std::string(name));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

template <class T>
std::expected<T, Error> whole_field(const Fields& f, const char* key, std::string_view name) {
  auto v = f.need(key);
  if (!v) return std::unexpected(v.error());
  return whole<T>(**v, name);
}

// Unwraps an expected into `out` or returns its error from the reader.
#define WF_TRY(out, expr)                                    \
  do {                                                       \
    auto wf_r = (expr);                                      \
    if (!wf_r) return std::unexpected(std::move(wf_r.error())); \
    out = std::move(*wf_r);                                  \
  } while (0)

}  // namespace

std::expected<Target, std::string> read_target(const Json& j) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "enum Target"));
  const auto& s = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTargets.size(); ++i)
    if (s == kTargets[i]) return static_cast<Target>(i);
  std::string list;
  for (auto t : kTargets) list += (list.empty() ? "`" : ", `") + std::string(t) + "`";
  return std::unexpected("unknown variant `" + s + "`, expected one of " + list);
}

std::expected<Application, std::string> read_application(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Application"));
  Fields f(j);
  Application a;
  {
    auto v = f.need("target");
    if (!v) return std::unexpected(v.error());
    WF_TRY(a.target, read_target(**v));
  }
  WF_TRY(a.path, f.text("path"));
  WF_TRY(a.bundleId, f.text("bundleId"));
  WF_TRY(a.version, f.text("version"));
  if (const Json* v = f.find("workflowProtocol"); v && !v->is_null()) {
    WF_TRY(a.workflowProtocol, whole<std::uint32_t>(*v, "u32"));
  }
  return a;
}

std::expected<SourceRaw, std::string> read_source_raw(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct SourceRaw"));
  Fields f(j);
  SourceRaw s;
  WF_TRY(s.path, f.text("path"));
  WF_TRY(s.sha256, f.text("sha256"));
  WF_TRY(s.recipe, f.text("recipe"));
  return s;
}

std::expected<MetadataReview, std::string> read_metadata_review(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct MetadataReview"));
  Fields f(j);
  MetadataReview m;
  WF_TRY(m.target, f.text("target"));
  WF_TRY(m.fingerprint, f.text("fingerprint"));
  WF_TRY(m.rating, whole_field<std::int32_t>(f, "rating", "i32"));
  WF_TRY(m.label, f.text("label"));
  WF_TRY(m.rawLabel, f.text("rawLabel"));
  WF_TRY(m.state, f.text("state"));
  return m;
}

std::expected<Photo, std::string> read_photo(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Photo"));
  Fields f(j);
  Photo p;
  if (const Json* v = f.find("sourceRaw"); v && !v->is_null()) {
    WF_TRY(p.sourceRaw, read_source_raw(*v));
  }
  WF_TRY(p.index, whole_field<std::uint64_t>(f, "index", "u64"));
  WF_TRY(p.path, f.text("path"));
  WF_TRY(p.catalogPath, f.text("catalogPath"));
  WF_TRY(p.bytes, whole_field<std::uint64_t>(f, "bytes", "u64"));
  WF_TRY(p.modified, f.text("modified"));
  WF_TRY(p.rating, whole_field<std::uint8_t>(f, "rating", "u8"));
  WF_TRY(p.label, f.text("label"));
  WF_TRY(p.pick, whole_field<std::int8_t>(f, "pick", "i8"));
  if (const Json* v = f.find("metadata"); v && !v->is_null()) {
    WF_TRY(p.metadata, read_metadata_review(*v));
  }
  WF_TRY(p.metadataError, f.optional_text("metadataError"));
  return p;
}

std::expected<Plan, std::string> read_plan(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Plan"));
  Fields f(j);
  Plan p;
  WF_TRY(p.protocol, f.text("protocol"));
  WF_TRY(p.schemaVersion, whole_field<std::uint32_t>(f, "schemaVersion", "u32"));
  WF_TRY(p.id, f.text("id"));
  {
    auto v = f.need("target");
    if (!v) return std::unexpected(v.error());
    WF_TRY(p.target, read_target(**v));
  }
  WF_TRY(p.scope, f.text("scope"));
  WF_TRY(p.createdAt, whole_field<std::uint64_t>(f, "createdAt", "u64"));
  WF_TRY(p.expiresAt, whole_field<std::uint64_t>(f, "expiresAt", "u64"));
  WF_TRY(p.count, whole_field<std::uint64_t>(f, "count", "u64"));
  {
    auto v = f.need("photos");
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(invalid_type(**v, "a sequence"));
    for (const auto& e : **v) {
      Photo ph;
      WF_TRY(ph, read_photo(e));
      p.photos.push_back(std::move(ph));
    }
  }
  if (const Json* v = f.find("application"); v && !v->is_null()) {
    WF_TRY(p.application, read_application(*v));
  }
  WF_TRY(p.warnings, f.texts("warnings"));
  WF_TRY(p.blockers, f.texts("blockers"));
  return p;
}

std::expected<Receipt, std::string> read_receipt(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Receipt"));
  Fields f(j);
  Receipt r;
  WF_TRY(r.id, f.text("id"));
  WF_TRY(r.count, whole_field<std::uint64_t>(f, "count", "u64"));
  WF_TRY(r.status, f.text("status"));
  WF_TRY(r.manifest, f.text("manifest"));
  WF_TRY(r.pluginManifest, f.optional_text("pluginManifest"));
  WF_TRY(r.metadataWritten, whole_field<std::uint64_t>(f, "metadataWritten", "u64"));
  WF_TRY(r.warnings, f.texts("warnings"));
  WF_TRY(r.errors, f.texts("errors"));
  return r;
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; the parse callback
  // sees every key, so each open object keeps the set of keys it has met.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second && duplicate.empty()) duplicate = key;
        break;
      }
      default: break;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  return j;
}

std::expected<std::vector<Application>, std::string> read_inventory(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(invalid_type(*j, "a sequence"));
  std::vector<Application> out;
  for (const auto& e : *j) {
    auto a = read_application(e);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// ---- time texts ----

std::uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::expected<std::string, std::string> modified(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0)
    return std::unexpected(std::string("modification time before the Unix epoch"));
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return base::u128_text(ns);
}

// ---- file tests ----

bool pagora_format(const fs::path& p) {
  if (!p.has_extension()) return false;
  const std::string ext = base::ascii_lower(base::lossy_utf8(p.extension().native().substr(1)));
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "avif";
}

std::expected<struct ::stat, std::string> regular(const fs::path& p) {
  if (base::has_nul(p.native())) return std::unexpected(std::string(base::kNulPathText));
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kWorkflowRegularFileRequired));
  return st;
}

// ---- baselines ----

std::expected<Baselines, std::string> baselines(const fs::path& catalog) {
  auto db = store::connect(catalog);
  if (!db) return std::unexpected(db.error());
  auto probe = db->prepare(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='workflow_metadata_sync'");
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  Baselines out;
  if (!*row || probe->column_int(0) == 0) return out;
  auto read = db->prepare("SELECT path,target,fingerprint FROM workflow_metadata_sync");
  if (!read) return std::unexpected(read.error());
  for (;;) {
    auto r = read->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out[{read->column_text(0), read->column_text(1)}] = read->column_text(2);
  }
  return out;
}

// ---- snapshot ----

base::Status validate_snapshot(const Plan& plan, std::uint64_t now) {
  if (now > 0 && plan.expiresAt < now) return std::unexpected(std::string(kWorkflowPlanExpired));
  for (const auto& photo : plan.photos) {
    auto st = regular(photo.path);
    if (!st) return std::unexpected(st.error());
    auto m = modified(*st);
    if (static_cast<std::uint64_t>(st->st_size) != photo.bytes) return std::unexpected(std::string(kWorkflowSourceChanged));
    if (!m) return std::unexpected(m.error());
    if (*m != photo.modified) return std::unexpected(std::string(kWorkflowSourceChanged));
  }
  return {};
}

base::Status validate_snapshot(const Plan& plan) { return validate_snapshot(plan, now_seconds()); }

}  // namespace workflow
