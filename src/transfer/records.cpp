// JSON writers and readers of the transfer records.
//
// The readers decode the strict reader's tree so that every fault is
// reported with its line and column, and so that a key given twice is an
// error instead of silently taking the last value.
#include <algorithm>
#include <charconv>

#include "base/json_strict.hpp"
#include "transfer/transfer.hpp"

namespace transfer {

// ---- writers ----

namespace {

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

std::expected<base::OJson, std::string> to_json(const Planned& planned) {
  const std::string& source = planned.source.native();
  const std::string& destination = planned.destination.native();
  if (!base::valid_utf8(source) || !base::valid_utf8(destination))
    return std::unexpected(std::string(kInvalidUtf8Path));
  base::OJson j = base::OJson::object();
  j["source"] = source;
  j["destination"] = destination;
  return j;
}

std::expected<base::OJson, std::string> to_json(const RecoveryPlan& plan) {
  base::OJson j = base::OJson::object();
  j["sources"] = text_array(plan.sources);
  j["destination"] = base::lossy_utf8(plan.destination);
  j["include_jpeg"] = plan.include_jpeg;
  j["destination_id"] = base::OJson::array({plan.destination_id.first, plan.destination_id.second});
  base::OJson snapshots = base::OJson::array();
  for (const auto& s : plan.snapshots) snapshots.push_back(base::OJson::array({s[0], s[1], s[2], s[3]}));
  j["snapshots"] = std::move(snapshots);
  base::OJson planned = base::OJson::array();
  for (const auto& p : plan.plan) {
    auto one = to_json(p);
    if (!one) return std::unexpected(one.error());
    planned.push_back(std::move(*one));
  }
  j["plan"] = std::move(planned);
  return j;
}

std::string write_report(const Report& report) { return base::dump(to_json(report)); }

std::expected<std::string, std::string> write_recovery_plan(const RecoveryPlan& plan) {
  auto j = to_json(plan);
  if (!j) return std::unexpected(j.error());
  return base::dump(*j);
}

// ---- readers ----

namespace {

using base::strict::Fault;
using base::strict::Value;
template <class T>
using Read = base::strict::Result<T>;

std::unexpected<Fault> wrong_type(const Value& v, std::string_view expected) {
  return std::unexpected(
      Fault{"invalid type: " + base::strict::describe(v) + ", expected " + std::string(expected), v.end});
}

Read<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return wrong_type(v, "a boolean");
  return v.boolean;
}

Read<std::string> read_text(const Value& v) {
  if (v.kind != Value::Kind::String) return wrong_type(v, "a string");
  return v.text;
}

Read<std::uint64_t> read_count(const Value& v) {
  if (v.kind != Value::Kind::Number || !v.integral || v.text.front() == '-') return wrong_type(v, "u64");
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || end != v.text.data() + v.text.size())
    return std::unexpected(Fault{"number out of range for u64", v.end});
  return out;
}

template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, F&& one) {
  if (v.kind != Value::Kind::Array) return wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = one(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Read<std::vector<std::string>> read_texts(const Value& v) { return read_list<std::string>(v, read_text); }

// An array of exactly N elements.
template <std::size_t N>
Read<const std::vector<Value>*> fixed(const Value& v) {
  const std::string what = "a tuple of size " + std::to_string(N);
  if (v.kind != Value::Kind::Array) return wrong_type(v, what);
  if (v.items.size() != N)
    return std::unexpected(Fault{"invalid length " + std::to_string(v.items.size()) + ", expected " + what, v.end});
  return &v.items;
}

template <std::size_t N>
Read<std::array<std::uint64_t, N>> read_counts(const Value& v) {
  auto items = fixed<N>(v);
  if (!items) return std::unexpected(items.error());
  std::array<std::uint64_t, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    auto r = read_count((**items)[k]);
    if (!r) return std::unexpected(r.error());
    out[k] = *r;
  }
  return out;
}

// One field of a record: its key, whether it must be present, and how its
// value is stored.
struct Field {
  std::string_view key;
  bool required;
  std::function<Read<void>(const Value&)> take;
};

// Reads an object's known fields: any order, unknown keys ignored, a known
// key twice is an error, a required key missing is an error.
Read<void> read_fields(const Value& v, std::string_view what, std::vector<Field> fields) {
  if (v.kind != Value::Kind::Object) return wrong_type(v, what);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key != m.key) continue;
      if (seen[k]) return std::unexpected(Fault{"duplicate field `" + m.key + "`", m.key_end});
      seen[k] = true;
      if (auto r = fields[k].take(m.value); !r) return r;
      break;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k])
      return std::unexpected(Fault{"missing field `" + std::string(fields[k].key) + "`", v.end});
  return {};
}

// A field stored into `slot` by `reader`.
template <class T, class R>
Field field(std::string_view key, bool required, T& slot, R reader) {
  return Field{key, required, [&slot, reader](const Value& v) -> Read<void> {
                 auto r = reader(v);
                 if (!r) return std::unexpected(r.error());
                 slot = std::move(*r);
                 return {};
               }};
}

Read<Item> read_item(const Value& v) {
  Item item;
  auto r = read_fields(v, "struct Item",
                       {field("source", true, item.source, read_text),
                        field("destination", true, item.destination, read_text),
                        field("sha256", true, item.sha256, read_text), field("moved", true, item.moved, read_bool)});
  if (!r) return std::unexpected(r.error());
  return item;
}

Read<std::pair<std::string, std::string>> read_folder_pair(const Value& v) {
  auto items = fixed<2>(v);
  if (!items) return std::unexpected(items.error());
  auto a = read_text((**items)[0]);
  if (!a) return std::unexpected(a.error());
  auto b = read_text((**items)[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

Read<std::map<std::string, std::uint64_t>> read_phases(const Value& v) {
  if (v.kind != Value::Kind::Object) return wrong_type(v, "a map");
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto ms = read_count(m.value);
    if (!ms) return std::unexpected(ms.error());
    if (!out.emplace(m.key, *ms).second)
      return std::unexpected(Fault{"duplicate key " + base::quote(m.key), m.key_end});
  }
  return out;
}

Read<Report> read_report_value(const Value& v) {
  Report r;
  auto ok = read_fields(
      v, "struct Report",
      {field("id", true, r.id, read_text), field("cancelled", true, r.cancelled, read_bool),
       field("selected", true, r.selected, read_count), field("filesCopied", true, r.files_copied, read_count),
       field("filesMoved", true, r.files_moved, read_count),
       field("items", true, r.items, [](const Value& x) { return read_list<Item>(x, read_item); }),
       field("warnings", false, r.warnings, read_texts), field("errors", true, r.errors, read_texts),
       field("folders", true, r.folders,
             [](const Value& x) { return read_list<std::pair<std::string, std::string>>(x, read_folder_pair); }),
       field("filesSkipped", false, r.files_skipped, read_count),
       field("reusedSources", false, r.reused_sources, read_texts),
       field("durationMs", false, r.duration_ms, read_count), field("phaseMs", false, r.phase_ms, read_phases)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Read<fs::path> read_path(const Value& v) {
  auto t = read_text(v);
  if (!t) return std::unexpected(t.error());
  return fs::path(std::move(*t));
}

Read<Planned> read_planned(const Value& v) {
  Planned p;
  auto r = read_fields(v, "struct Planned",
                       {field("source", true, p.source, read_path),
                        field("destination", true, p.destination, read_path)});
  if (!r) return std::unexpected(r.error());
  return p;
}

Read<RecoveryPlan> read_plan_value(const Value& v) {
  RecoveryPlan p;
  auto ok = read_fields(
      v, "struct RecoveryPlan",
      {field("sources", true, p.sources, read_texts), field("destination", true, p.destination, read_text),
       field("include_jpeg", true, p.include_jpeg, read_bool),
       field("destination_id", true, p.destination_id,
             [](const Value& x) -> Read<DirectoryId> {
               auto pair = read_counts<2>(x);
               if (!pair) return std::unexpected(pair.error());
               return DirectoryId{(*pair)[0], (*pair)[1]};
             }),
       field("snapshots", true, p.snapshots, [](const Value& x) { return read_list<Snapshot>(x, read_counts<4>); }),
       field("plan", true, p.plan, [](const Value& x) { return read_list<Planned>(x, read_planned); })});
  if (!ok) return std::unexpected(ok.error());
  return p;
}

template <class T>
std::expected<T, std::string> read_document(std::string_view text, Read<T> (*decode)(const Value&)) {
  auto v = base::strict::parse(text, {.max_depth = 128, .literals = base::strict::Literals::Word});
  if (!v) return std::unexpected(base::strict::located(text, v.error()));
  auto r = decode(*v);
  if (!r) return std::unexpected(base::strict::located(text, r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<Report, std::string> read_report(std::string_view text) {
  return read_document<Report>(text, read_report_value);
}

std::expected<RecoveryPlan, std::string> read_recovery_plan(std::string_view text) {
  return read_document<RecoveryPlan>(text, read_plan_value);
}

}  // namespace transfer
