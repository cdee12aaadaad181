// JSON writers and readers of the transfer records.
//
// The readers use a small strict JSON parser of their own so that every
// fault can be reported with its line and column, and so that a key given
// twice is an error instead of silently taking the last value.
#include <algorithm>
#include <charconv>
#include <limits>

#include "transfer/transfer.hpp"

namespace transfer {

// ---- writers ----

namespace {

bool is_utf8(std::string_view s) { return base::lossy_utf8(s) == s; }

base::OJson text_array(const std::vector<std::string>& texts) {
  base::OJson a = base::OJson::array();
  for (const auto& t : texts) a.push_back(base::lossy_utf8(t));
  return a;
}

}  // namespace

void add_warning(Report& report, std::string_view code) {
  if (std::find(report.warnings.begin(), report.warnings.end(), code) == report.warnings.end())
    report.warnings.emplace_back(code);
}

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
  if (!is_utf8(source) || !is_utf8(destination)) return std::unexpected(std::string(kInvalidUtf8Path));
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

// ---- reader ----

namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// One parsed JSON value with the position just after it.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integral = false;  // a number without fraction or exponent
  std::string text;       // a string's content or a number's literal
  std::vector<Value> items;
  struct Member;
  std::vector<Member> members;
  Position end;
};

struct Value::Member {
  std::string key;
  Position key_end;
  Value value;
};

struct Failure {
  std::string message;
  Position at;
};

std::string located(const Failure& f) {
  return f.message + " at line " + std::to_string(f.at.line) + " column " + std::to_string(f.at.column);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, Failure> document() {
    skip_space();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    auto v = value(0);
    if (!v) return v;
    skip_space();
    if (i_ < s_.size()) {
      advance();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  static constexpr int kMaxDepth = 128;

  std::unexpected<Failure> fail(std::string message) const { return std::unexpected(Failure{std::move(message), pos_}); }

  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  std::expected<Value, Failure> value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Value v;
    char c = s_[i_];
    if (c == '{') {
      auto r = object(v, depth);
      if (!r) return std::unexpected(r.error());
    } else if (c == '[') {
      auto r = array(v, depth);
      if (!r) return std::unexpected(r.error());
    } else if (c == '"') {
      v.kind = Value::Kind::String;
      auto r = string();
      if (!r) return std::unexpected(r.error());
      v.text = std::move(*r);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto r = number(v);
      if (!r) return std::unexpected(r.error());
    } else if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
    } else if (literal("false")) {
      v.kind = Value::Kind::Bool;
    } else if (literal("null")) {
      v.kind = Value::Kind::Null;
    } else {
      advance();
      return fail("expected value");
    }
    v.end = pos_;
    return v;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    for (std::size_t k = 0; k < word.size(); ++k) advance();
    return true;
  }

  std::expected<void, Failure> need(char c, const char* what) {
    skip_space();
    if (i_ >= s_.size()) return fail(std::string("EOF while parsing ") + what);
    if (s_[i_] != c) {
      advance();
      return fail(std::string("expected `") + c + "`");
    }
    advance();
    return {};
  }

  std::expected<void, Failure> object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    advance();  // {
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') {
        advance();
        return fail("key must be a string");
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      Position key_end = pos_;
      if (auto r = need(':', "an object"); !r) return r;
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      auto item = value(depth + 1);
      if (!item) return std::unexpected(item.error());
      v.members.push_back({std::move(*key), key_end, std::move(*item)});
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      char c = s_[i_];
      advance();
      if (c == '}') return {};
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  std::expected<void, Failure> array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    advance();  // [
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return {};
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      auto item = value(depth + 1);
      if (!item) return std::unexpected(item.error());
      v.items.push_back(std::move(*item));
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      char c = s_[i_];
      advance();
      if (c == ']') return {};
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<void, Failure> number(Value& v) {
    v.kind = Value::Kind::Number;
    v.integral = true;
    std::size_t start = i_;
    if (s_[i_] == '-') advance();
    if (i_ >= s_.size() || !digit(s_[i_])) return fail("invalid number");
    if (s_[i_] == '0') {
      advance();
      if (i_ < s_.size() && digit(s_[i_])) return fail("invalid number");
    } else {
      while (i_ < s_.size() && digit(s_[i_])) advance();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      v.integral = false;
      advance();
      if (i_ >= s_.size() || !digit(s_[i_])) return fail("invalid number");
      while (i_ < s_.size() && digit(s_[i_])) advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      v.integral = false;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (i_ >= s_.size() || !digit(s_[i_])) return fail("invalid number");
      while (i_ < s_.size() && digit(s_[i_])) advance();
    }
    v.text = std::string(s_.substr(start, i_ - start));
    return {};
  }

  std::expected<unsigned, Failure> hex4() {
    unsigned out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[i_];
      advance();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return fail("invalid escape");
      out = out * 16 + d;
    }
    return out;
  }

  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string literal starting at the opening quote; its decoded UTF-8 content.
  std::expected<std::string, Failure> string() {
    advance();  // "
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        char e = s_[i_];
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            char32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
              advance();
              advance();
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      // A UTF-8 sequence: taken whole when valid.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::string_view seq = s_.substr(i_, len);
      if (seq.size() != len || base::lossy_utf8(seq) != seq) {
        advance();
        return fail("invalid unicode code point");
      }
      out.append(seq);
      for (std::size_t k = 0; k < len; ++k) advance();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Position pos_;
};

// ---- typed decoding ----

template <class T>
using Read = std::expected<T, Failure>;

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::String: return "string " + base::quote(v.text);
    case Value::Kind::Number: return (v.integral ? "integer `" : "floating point `") + v.text + "`";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<Failure> wrong_type(const Value& v, std::string_view expected) {
  return std::unexpected(Failure{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.end});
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
    return std::unexpected(Failure{"number out of range for u64", v.end});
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
    return std::unexpected(Failure{"invalid length " + std::to_string(v.items.size()) + ", expected " + what, v.end});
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
  std::function<std::expected<void, Failure>(const Value&)> take;
};

// Reads an object's known fields: any order, unknown keys ignored, a known
// key twice is an error, a required key missing is an error.
std::expected<void, Failure> read_fields(const Value& v, std::string_view what, std::vector<Field> fields) {
  if (v.kind != Value::Kind::Object) return wrong_type(v, what);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key != m.key) continue;
      if (seen[k]) return std::unexpected(Failure{"duplicate field `" + m.key + "`", m.key_end});
      seen[k] = true;
      if (auto r = fields[k].take(m.value); !r) return r;
      break;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k])
      return std::unexpected(Failure{"missing field `" + std::string(fields[k].key) + "`", v.end});
  return {};
}

// A field stored into `slot` by `reader`.
template <class T, class R>
Field field(std::string_view key, bool required, T& slot, R reader) {
  return Field{key, required, [&slot, reader](const Value& v) -> std::expected<void, Failure> {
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
      return std::unexpected(Failure{"duplicate key " + base::quote(m.key), m.key_end});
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
  Parser parser(text);
  auto v = parser.document();
  if (!v) return std::unexpected(located(v.error()));
  auto r = decode(*v);
  if (!r) return std::unexpected(located(r.error()));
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
