// JSON writers and readers of the transfer records.
//
// The readers decode the strict reader's tree so that every fault is
// reported with its line and column, and so that a key given twice is an
// error instead of silently taking the last value.
#include <algorithm>

#include "base/fields.hpp"
#include "transfer/transfer.hpp"

namespace transfer {

// ---- writers ----

namespace {

// Each text goes through lossy_utf8, so an odd byte in a name or message can't make this writer
// report an error. Order, duplicates and length are kept, and an empty list becomes [] rather than
// a missing key.
base::OJson text_array(const std::vector<std::string>& texts) {
  base::OJson a = base::OJson::array();
  for (const auto& t : texts) a.push_back(base::lossy_utf8(t));
  return a;
}

}  // namespace

base::OJson to_json(const Item& item) {
  base::OJson j = base::OJson::object();
  j["source"] = base::lossy_utf8(item.source);
  j["destination"] = base::lossy_utf8(item.destination);
  j["sha256"] = base::lossy_utf8(item.sha256);
  j["moved"] = item.moved;
  // Left out when false. read_item marks this key as not required, so the two must stay in step:
  // writing it under another name would not match the field read_item looks for.
  if (item.already_present) j["alreadyPresent"] = true;
  return j;
}

base::OJson to_json(const Report& r) {
  base::OJson j = base::OJson::object();
  j["id"] = base::lossy_utf8(r.id);
  j["cancelled"] = r.cancelled;
  j["selected"] = r.selected;
  j["filesCopied"] = r.files_copied;
  j["filesMoved"] = r.files_moved;
  base::OJson items = base::OJson::array();
  for (const auto& item : r.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  j["warnings"] = text_array(r.warnings);
  j["errors"] = text_array(r.errors);
  base::OJson folders = base::OJson::array();
  // Each renamed folder becomes a two-element array, old path first. read_folder_pair relies on
  // that order, and execute_transfer_requested passes the pair on as from and to when it renames
  // catalogue paths.
  for (const auto& [from, to] : r.folders)
    folders.push_back(base::OJson::array({base::lossy_utf8(from), base::lossy_utf8(to)}));
  j["folders"] = std::move(folders);
  j["filesSkipped"] = r.files_skipped;
  j["reusedSources"] = text_array(r.reused_sources);
  j["durationMs"] = r.duration_ms;
  // std::map keeps its keys in ascending byte order whatever the insertion order.
  base::OJson phases = base::OJson::object();
  for (const auto& [name, ms] : r.phase_ms) phases[base::lossy_utf8(name)] = ms;
  j["phaseMs"] = std::move(phases);
  // An empty optional writes no diskSpace key at all, not null or zeros. When the key is there,
  // both numbers are in it, because read_disk_space requires both.
  if (r.disk_space) {
    base::OJson space = base::OJson::object();
    space["neededBytes"] = r.disk_space->needed;
    space["freeBytes"] = r.disk_space->free;
    j["diskSpace"] = std::move(space);
  }
  return j;
}

base::OJson to_json(const Progress& p) {
  base::OJson j = base::OJson::object();
  j["phase"] = base::lossy_utf8(p.phase);
  j["filesDone"] = p.files_done;
  j["filesTotal"] = p.files_total;
  j["bytesDone"] = p.bytes_done;
  j["bytesTotal"] = p.bytes_total;
  j["current"] = base::lossy_utf8(p.current);
  return j;
}

// Unlike the report writers, this one refuses a path that is not valid UTF-8 instead of altering
// it. A plan is read back as real paths by read_path, and a changed byte would name another file.
std::expected<base::OJson, std::string> to_json(const Planned& planned) {
  const std::string& source = planned.source.native();
  const std::string& destination = planned.destination.native();
  if (!base::valid_utf8(source) || !base::valid_utf8(destination))
    return std::unexpected(std::string(kInvalidUtf8Path));
  base::OJson j = base::OJson::object();
  j["source"] = source;
  j["destination"] = destination;
  // Only when true, so plans of files that were not there read as before.
  if (planned.present) j["present"] = true;
  return j;
}

std::expected<base::OJson, std::string> to_json(const RecoveryPlan& plan) {
  base::OJson j = base::OJson::object();
  j["sources"] = text_array(plan.sources);
  j["destination"] = base::lossy_utf8(plan.destination);
  j["include_jpeg"] = plan.include_jpeg;
  // Written as a bare pair, first then second. The order is the only thing that tells the two
  // numbers apart when read_counts<2> decodes them.
  j["destination_id"] = base::OJson::array({plan.destination_id.first, plan.destination_id.second});
  base::OJson snapshots = base::OJson::array();
  // The four numbers of a snapshot are written by position, without names, so their order here
  // must match what read_counts<4> puts back into slots 0 to 3.
  for (const auto& s : plan.snapshots) snapshots.push_back(base::OJson::array({s[0], s[1], s[2], s[3]}));
  j["snapshots"] = std::move(snapshots);
  base::OJson planned = base::OJson::array();
  for (const auto& p : plan.plan) {
    auto one = to_json(p);
    // One path that can't be written fails the whole plan, so a shortened list of planned files is
    // never returned. The sources and destination above can't cause this, since they go through
    // lossy_utf8.
    if (!one) return std::unexpected(one.error());
    planned.push_back(std::move(*one));
  }
  j["plan"] = std::move(planned);
  return j;
}

// save_result stores this text only for a run without errors that was not cancelled, and
// saved_result reads it back through read_report when the same request id comes again.
std::string write_report(const Report& report) { return base::dump(to_json(report)); }

std::expected<std::string, std::string> write_recovery_plan(const RecoveryPlan& plan) {
  auto j = to_json(plan);
  if (!j) return std::unexpected(j.error());
  return base::dump(*j);
}

// ---- readers ----

namespace {

namespace strict = base::strict;
using strict::Fault;
using strict::field;
using strict::Value;
// Holds either the decoded value or a Fault. The decoders pass a Fault up unchanged, and
// read_document alone turns it into text.
template <class T>
using Read = strict::Result<T>;

constexpr auto read_count = strict::whole<std::uint64_t>;

// Decodes an array of N whole numbers and stops at the first one that fails. The indexing counts
// on strict::tuple having checked the length. In (**items)[k] the first star unwraps the result
// and the second reaches the list.
template <std::size_t N>
Read<std::array<std::uint64_t, N>> read_counts(const Value& v) {
  auto items = strict::tuple(v, N);
  if (!items) return std::unexpected(items.error());
  std::array<std::uint64_t, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    auto r = read_count((**items)[k]);
    if (!r) return std::unexpected(r.error());
    out[k] = *r;
  }
  return out;
}

// Each field entry gives the key, whether it is required, the member to fill and its decoder.
// Filling starts on a local Item that is returned only on success, so a half-filled one never gets
// out.
Read<Item> read_item(const Value& v) {
  Item item;
  auto r = strict::read_fields(v, "struct Item",
                               {field("source", true, item.source, strict::text),
                                field("destination", true, item.destination, strict::text),
                                field("sha256", true, item.sha256, strict::text),
                                field("moved", true, item.moved, strict::flag),
                                field("alreadyPresent", false, item.already_present, strict::flag)});
  if (!r) return std::unexpected(r.error());
  return item;
}

Read<std::pair<std::string, std::string>> read_folder_pair(const Value& v) {
  auto items = strict::tuple(v, 2);
  if (!items) return std::unexpected(items.error());
  auto a = strict::text((**items)[0]);
  if (!a) return std::unexpected(a.error());
  auto b = strict::text((**items)[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

// Phase names are not fixed, so no field table can be used here: the kind check and the duplicate
// check that read_fields would cover are done by hand.
Read<std::map<std::string, std::uint64_t>> read_phases(const Value& v) {
  if (v.kind != Value::Kind::Object) return strict::wrong_type(v, base::fields::kMap);
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto ms = read_count(m.value);
    if (!ms) return std::unexpected(ms.error());
    // emplace leaves the map alone when the key exists and reports false. With {"copy":5,"copy":7}
    // the first member is stored, the second is refused, and the fault points at the end of the
    // second key.
    if (!out.emplace(m.key, *ms).second)
      return std::unexpected(Fault{"duplicate key " + base::quote(m.key), m.key_end});
  }
  return out;
}

// Returns an optional only to match the type of Report's disk_space member; on success it is
// always filled.
Read<std::optional<DiskSpace>> read_disk_space(const Value& v) {
  DiskSpace d;
  auto r = strict::read_fields(v, "struct DiskSpace",
                               {field("neededBytes", true, d.needed, read_count),
                                field("freeBytes", true, d.free, read_count)});
  if (!r) return std::unexpected(r.error());
  return d;
}

// Keys marked false may be missing, and the member then keeps the value a new Report has. A new
// key should be marked the same way if results saved without it must still load.
Read<Report> read_report_value(const Value& v) {
  Report r;
  auto ok = strict::read_fields(
      v, "struct Report",
      {field("id", true, r.id, strict::text), field("cancelled", true, r.cancelled, strict::flag),
       field("selected", true, r.selected, read_count), field("filesCopied", true, r.files_copied, read_count),
       field("filesMoved", true, r.files_moved, read_count),
       field("items", true, r.items, [](const Value& x) { return strict::list(x, read_item); }),
       field("warnings", false, r.warnings, strict::texts), field("errors", true, r.errors, strict::texts),
       field("folders", true, r.folders, [](const Value& x) { return strict::list(x, read_folder_pair); }),
       field("filesSkipped", false, r.files_skipped, read_count),
       field("reusedSources", false, r.reused_sources, strict::texts),
       field("durationMs", false, r.duration_ms, read_count), field("phaseMs", false, r.phase_ms, read_phases),
       field("diskSpace", false, r.disk_space, read_disk_space)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Read<fs::path> read_path(const Value& v) {
  auto t = strict::text(v);
  if (!t) return std::unexpected(t.error());
  return fs::path(std::move(*t));
}

Read<Planned> read_planned(const Value& v) {
  Planned p;
  auto r = strict::read_fields(v, "struct Planned",
                               {field("source", true, p.source, read_path),
                                field("destination", true, p.destination, read_path),
                                field("present", false, p.present, strict::flag)});
  if (!r) return std::unexpected(r.error());
  return p;
}

Read<RecoveryPlan> read_plan_value(const Value& v) {
  RecoveryPlan p;
  auto ok = strict::read_fields(
      v, "struct RecoveryPlan",
      {field("sources", true, p.sources, strict::texts), field("destination", true, p.destination, strict::text),
       field("include_jpeg", true, p.include_jpeg, strict::flag),
       field("destination_id", true, p.destination_id,
             [](const Value& x) -> Read<DirectoryId> {
               // Checks the shape first, then copies by position: [7, 42] becomes a DirectoryId
               // with first 7 and second 42.
               auto pair = read_counts<2>(x);
               if (!pair) return std::unexpected(pair.error());
               return DirectoryId{(*pair)[0], (*pair)[1]};
             }),
       field("snapshots", true, p.snapshots, [](const Value& x) { return strict::list(x, read_counts<4>); }),
       field("plan", true, p.plan, [](const Value& x) { return strict::list(x, read_planned); })});
  if (!ok) return std::unexpected(ok.error());
  return p;
}

// Parses the whole text, then decodes the tree. A fault from either step is located against the
// same text, so callers get a plain message. Nesting is capped at 128.
template <class T>
std::expected<T, std::string> read_document(std::string_view text, Read<T> (*decode)(const Value&)) {
  auto v = base::strict::parse(text, {.max_depth = 128, .literals = base::strict::Literals::Word});
  if (!v) return std::unexpected(base::strict::located(text, v.error()));
  auto r = decode(*v);
  if (!r) return std::unexpected(base::strict::located(text, r.error()));
  // The result type here has a different error type from r, so the value is moved out explicitly
  // to avoid copying a whole report or plan.
  return std::move(*r);
}

}  // namespace

std::expected<Report, std::string> read_report(std::string_view text) {
  return read_document<Report>(text, read_report_value);
}

// Only the form of the plan is checked here. Whether the paths exist or the snapshots still match
// is left to the caller.
std::expected<RecoveryPlan, std::string> read_recovery_plan(std::string_view text) {
  return read_document<RecoveryPlan>(text, read_plan_value);
}

}  // namespace transfer
