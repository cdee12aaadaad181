#include "sync/xmp.hpp"

#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "library/formats.hpp"

extern char** environ;

namespace xmp {

base::PoisonMutex LOCK;

void wait_idle() { auto guard = LOCK.lock_anyway(); }

// ================================================================ text layer

namespace {

constexpr char kSep = '\x01';

// "uri\1local\1prefix", "uri\1local" or "local" (no namespace).
struct Name {
  std::string ns, local, prefix;
  std::string qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
};

Name split_name(const char* expanded) {
  Name n;
  std::string_view s(expanded);
  auto a = s.find(kSep);
  if (a == std::string_view::npos) {
    n.local = std::string(s);
    return n;
  }
  n.ns = std::string(s.substr(0, a));
  auto rest = s.substr(a + 1);
  auto b = rest.find(kSep);
  if (b == std::string_view::npos) {
    n.local = std::string(rest);
  } else {
    n.local = std::string(rest.substr(0, b));
    n.prefix = std::string(rest.substr(b + 1));
  }
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Attributes of a well-formed start tag as written: qualified name and the
// byte range from the name to the closing quote (relative to the tag).
struct RawAttribute {
  std::string qname;
  std::size_t begin = 0, end = 0;
};

std::vector<RawAttribute> scan_tag(std::string_view tag) {
  std::vector<RawAttribute> out;
  std::size_t i = 1;  // after "<"
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  for (;;) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    RawAttribute a;
    a.begin = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=') ++i;
    a.qname = std::string(tag.substr(a.begin, i - a.begin));
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') break;
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size()) break;
    char quote = tag[i];
    auto close = tag.find(quote, i + 1);
    if (close == std::string_view::npos) break;
    a.end = close + 1;
    i = close + 1;
    out.push_back(std::move(a));
  }
  return out;
}

struct Parser {
  std::string_view text;
  XML_Parser p = nullptr;
  Document doc;
  std::vector<std::size_t> open;     // indices of open elements
  std::vector<bool> capturing;       // the first child of the open element is still text
  std::vector<bool> empty_tag;
  bool refused = false;

  static void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto& s = *static_cast<Parser*>(ud);
    s.child_node();
    if (!s.open.empty()) s.doc.elements[s.open.back()].has_child_element = true;
    const auto idx = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.p));
    const auto cnt = static_cast<std::size_t>(XML_GetCurrentByteCount(s.p));
    std::string_view tag = s.text.substr(idx, cnt);
    Element e;
    Name n = split_name(name);
    e.ns = std::move(n.ns);
    e.local = std::move(n.local);
    e.begin = idx;
    auto raw = scan_tag(tag);
    for (int i = 0; atts[i]; i += 2) {
      Name an = split_name(atts[i]);
      Attribute a;
      a.ns = an.ns;
      a.local = an.local;
      a.value = atts[i + 1];
      std::string q = an.qualified();
      for (const auto& r : raw)
        if (r.qname == q) {
          a.begin = idx + r.begin;
          a.end = idx + r.end;
          break;
        }
      e.attributes.push_back(std::move(a));
    }
    // Expat reports specified attributes in document order; keep them so
    // whatever the lookup above found.
    std::stable_sort(e.attributes.begin(), e.attributes.end(),
                     [](const Attribute& x, const Attribute& y) { return x.begin < y.begin; });
    const bool empty = tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
    if (empty) e.end = idx + cnt;
    s.doc.elements.push_back(std::move(e));
    s.open.push_back(s.doc.elements.size() - 1);
    s.capturing.push_back(true);
    s.empty_tag.push_back(empty);
  }
  static void on_end(void* ud, const XML_Char*) {
    auto& s = *static_cast<Parser*>(ud);
    auto& e = s.doc.elements[s.open.back()];
    if (!s.empty_tag.back())
      e.end = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.p)) +
              static_cast<std::size_t>(XML_GetCurrentByteCount(s.p));
    s.open.pop_back();
    s.capturing.pop_back();
    s.empty_tag.pop_back();
    s.child_node();
  }
  static void on_text(void* ud, const XML_Char* data, int len) {
    auto& s = *static_cast<Parser*>(ud);
    if (!s.open.empty() && s.capturing.back()) s.doc.elements[s.open.back()].text.append(data, len);
  }
  // A comment or processing instruction ends the first (text) child.
  static void on_comment(void* ud, const XML_Char*) { static_cast<Parser*>(ud)->child_node(); }
  static void on_pi(void* ud, const XML_Char*, const XML_Char*) { static_cast<Parser*>(ud)->child_node(); }
  static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& s = *static_cast<Parser*>(ud);
    s.refused = true;
    XML_StopParser(s.p, XML_FALSE);
  }
  static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                        const XML_Char*, const XML_Char*) {
    auto& s = *static_cast<Parser*>(ud);
    s.refused = true;
    XML_StopParser(s.p, XML_FALSE);
  }
  // Something other than text now follows inside the open element.
  void child_node() {
    if (!open.empty() && capturing.back()) {
      capturing.back() = false;
    }
  }
};

constexpr const char* kInvalidXml = "XMP_INVALID_XML";

bool is_prop(std::string_view ns, std::string_view local) {
  return ns == kXmpNs && (local == "Rating" || local == "Label");
}

// A decimal i32 with an optional sign and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

struct Edit {
  std::size_t begin, end;
  std::string with;
};

}  // namespace

Result<Document> doc(std::string_view text) {
  if (text.size() > kMaxPacket) return std::unexpected(std::string("XMP_TOO_LARGE"));
  Parser s;
  s.text = text;
  s.p = XML_ParserCreateNS("UTF-8", kSep);
  if (!s.p) return std::unexpected(std::string(kInvalidXml));
  XML_SetReturnNSTriplet(s.p, 1);
  XML_SetUserData(s.p, &s);
  XML_SetElementHandler(s.p, Parser::on_start, Parser::on_end);
  XML_SetCharacterDataHandler(s.p, Parser::on_text);
  XML_SetCommentHandler(s.p, Parser::on_comment);
  XML_SetProcessingInstructionHandler(s.p, Parser::on_pi);
  XML_SetStartDoctypeDeclHandler(s.p, Parser::on_doctype);
  XML_SetEntityDeclHandler(s.p, Parser::on_entity);
  XML_SetParamEntityParsing(s.p, XML_PARAM_ENTITY_PARSING_NEVER);
  auto rc = XML_Parse(s.p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  XML_ParserFree(s.p);
  if (rc != XML_STATUS_OK || s.refused) return std::unexpected(std::string(kInvalidXml));
  return std::move(s.doc);
}

namespace {

Result<Values> values_of(const Document& d) {
  std::vector<const std::string*> ratings, labels;
  for (const auto& e : d.elements) {
    for (const auto& a : e.attributes) {
      if (a.ns != kXmpNs) continue;
      if (a.local == "Rating") ratings.push_back(&a.value);
      else if (a.local == "Label") labels.push_back(&a.value);
    }
    if (e.ns == kXmpNs) {
      if (e.local == "Rating") ratings.push_back(&e.text);
      else if (e.local == "Label") labels.push_back(&e.text);
    }
  }
  for (auto* list : {&ratings, &labels})
    for (auto* v : *list)
      if (*v != *list->front()) return std::unexpected(std::string("XMP_DUPLICATE_CONFLICT"));
  Values out;
  auto r = parse_i32(ratings.empty() ? std::string_view("0") : std::string_view(*ratings.front()));
  if (!r || *r < -1 || *r > 5) return std::unexpected(std::string("XMP_INVALID_RATING"));
  out.rating = *r;
  if (!labels.empty()) out.label = *labels.front();
  return out;
}

}  // namespace

Result<Values> values(std::string_view text) {
  auto d = doc(text);
  if (!d) return std::unexpected(d.error());
  return values_of(*d);
}

Result<std::string> patch(std::string_view text, std::uint8_t rating, std::string_view label) {
  auto d = doc(text);
  if (!d) return std::unexpected(d.error());
  if (auto v = values_of(*d); !v) return std::unexpected(v.error());

  const std::string rating_text = std::to_string(rating);
  const std::string label_value = escape(label);
  bool have_rating = false, have_label = false;
  std::vector<Edit> edits;
  for (const auto& e : d->elements) {
    for (const auto& a : e.attributes) {
      if (!is_prop(a.ns, a.local)) continue;
      const bool is_rating = a.local == "Rating";
      (is_rating ? have_rating : have_label) = true;
      std::string_view range = text.substr(a.begin, a.end - a.begin);
      std::string_view name = range.substr(0, range.find('='));
      while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
      edits.push_back({a.begin, a.end, std::string(name) + "=\"" + (is_rating ? rating_text : label_value) + "\""});
    }
    if (is_prop(e.ns, e.local)) {
      if (!e.attributes.empty() || e.has_child_element) return std::unexpected(std::string("XMP_COMPLEX_PROPERTY"));
      const bool is_rating = e.local == "Rating";
      (is_rating ? have_rating : have_label) = true;
      const std::string& value = is_rating ? rating_text : label_value;
      std::string_view range = text.substr(e.begin, e.end - e.begin);
      auto gt = range.find('>');
      if (gt == std::string_view::npos) return std::unexpected(std::string(kInvalidXml));
      if (gt > 0 && range[gt - 1] == '/') {
        std::string_view name = range.substr(1, gt - 2);
        while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        edits.push_back({e.begin, e.end, "<" + std::string(name) + ">" + value + "</" + std::string(name) + ">"});
      } else {
        auto close = range.rfind("</");
        if (close == std::string_view::npos) return std::unexpected(std::string(kInvalidXml));
        edits.push_back({e.begin, e.end, std::string(range.substr(0, gt + 1)) + value + std::string(range.substr(close))});
      }
    }
  }
  if (!have_rating || !have_label) {
    const Element* rdf = nullptr;
    for (const auto& e : d->elements) {
      if (e.ns != kRdfNs || e.local != "RDF") continue;
      if (rdf) return std::unexpected(std::string("XMP_MULTIPLE_RDF"));
      rdf = &e;
    }
    if (!rdf) return std::unexpected(std::string("XMP_NO_RDF"));
    std::string_view range = text.substr(rdf->begin, rdf->end - rdf->begin);
    auto close = range.rfind("</");
    if (close == std::string_view::npos) return std::unexpected(std::string("XMP_EMPTY_RDF"));
    std::string attrs;
    if (!have_rating) attrs += " kavro_xmp:Rating=\"" + rating_text + "\"";
    if (!have_label) attrs += " kavro_xmp:Label=\"" + label_value + "\"";
    std::string insert = "<kavro_rdf:Description xmlns:kavro_rdf=\"" + std::string(kRdfNs) + "\" xmlns:kavro_xmp=\"" +
                         std::string(kXmpNs) + "\" kavro_rdf:about=\"\"" + attrs + "/>\n";
    const std::size_t at = rdf->begin + close;
    edits.push_back({at, at, std::move(insert)});
  }
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.with);

  auto check = values(out);
  if (!check) return std::unexpected(check.error());
  if (check->rating != static_cast<std::int32_t>(rating) || check->label != label)
    return std::unexpected(std::string("XMP_VERIFY_FAILED"));
  return out;
}

std::string escape(std::string_view text) {
  std::string s(text);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
      auto hit = s.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(s, pos);
    s = std::move(out);
  };
  replace_all("&", "&amp;");
  replace_all("\"", "&quot;");
  replace_all("<", "&lt;");
  replace_all(">", "&gt;");
  return s;
}

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels = {{
    {"red", "Red"},
    {"yellow", "Yellow"},
    {"green", "Green"},
    {"blue", "Blue"},
    {"purple", "Purple"},
    {"orange", "Orange"},
    {"gray", "Gray"},
}};
}  // namespace

std::string label_text(std::string_view id) {
  for (auto [i, t] : kLabels)
    if (i == id) return std::string(t);
  return {};
}

std::string label_id(std::string_view text) {
  for (auto [i, t] : kLabels)
    if (t == text) return std::string(i);
  return "none";
}

std::string empty_packet() {
  return std::string("<?xpacket begin=\"") + "\xEF\xBB\xBF" +
         "\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
         std::string(kRdfNs) + "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(kXmpNs) +
         "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

}  // namespace xmp

// ================================================================ ExifTool runner

namespace xmp {

namespace {

constexpr const char* kInvalidData = "stream did not contain valid UTF-8";

Result<std::string> read_start(int fd, std::size_t limit) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(base::last_os_error());
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// A sidecar's text: regular files only (a pipe put in its place never holds
// the reader), at most one byte beyond the packet limit (enough for the
// limit to refuse a file that grew past it), valid UTF-8.
Result<std::string> read_packet(const fs::path& p) {
  auto opened = base::open_photo(p);
  if (!opened) return std::unexpected(opened.error());
  if (S_ISDIR(opened->facts.st_mode)) return std::unexpected(base::os_error(EISDIR));
  auto text = read_start(opened->fd.get(), kMaxPacket + 1);
  if (!text) return std::unexpected(text.error());
  if (!base::valid_utf8(*text)) return std::unexpected(std::string(kInvalidData));
  return text;
}

}  // namespace

Result<fs::path> metadata_tool(host::Host& host) {
  auto res = host.resources_dir();
  if (!res) return std::unexpected(res.error());
  return *res / "exiftool" / "exiftool";
}

std::string file_argument(const fs::path& p) {
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '-') return "./" + s;
  return s;
}

Result<std::string> run(const fs::path& script, const std::vector<std::string>& args) {
  return run_with(kPerl, script, args, RunLimits{});
}

Result<std::string> run_with(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args,
                             const RunLimits& limits) {
  for (const auto* p : {&interpreter.native(), &script.native()})
    if (base::has_nul(*p)) return std::unexpected(std::string(base::kNulPathText));
  for (const auto& a : args)
    if (base::has_nul(a)) return std::unexpected(std::string(base::kNulPathText));
  std::vector<std::string> argv = {interpreter.native(), script.native(), "-config", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits run_limits;
  run_limits.environment.emplace();
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PERL5OPT=") || v.starts_with("PERL5LIB=") || v.starts_with("PERLLIB=")) continue;
    run_limits.environment->emplace_back(v);
  }
  run_limits.timeout = std::chrono::milliseconds(limits.timeout_ms);
  run_limits.check = std::chrono::milliseconds(limits.poll_ms);
  run_limits.out_keep = limits.stdout_bytes;
  run_limits.out_stop = limits.stdout_bytes;
  run_limits.err_keep = limits.message_bytes;
  run_limits.err_stop = limits.stderr_bytes;
  auto r = base::run(argv, run_limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  if (r.timed_out || r.over_limit) return std::unexpected(std::string("METADATA_TIMEOUT_OR_LIMIT"));
  if (!base::valid_utf8(r.out)) return std::unexpected(std::string(kInvalidData));
  if (r.exit_code == 0) return std::move(r.out);
  if (!base::valid_utf8(r.err)) return std::unexpected(std::string(kInvalidData));
  return std::unexpected("METADATA_TOOL: " + r.err);
}

// ================================================================ inspection

namespace {

constexpr std::array<std::string_view, 5> kEmbedded = {"jpg", "jpeg", "tif", "tiff", "dng"};

template <class C>
bool contains(const C& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The name's stem and extension as a path library splits them: the last "."
// separates them unless it is the name's first character.
std::pair<std::string, std::optional<std::string>> split_file_name(const std::string& name) {
  if (name == "..") return {name, std::nullopt};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string lower_extension_text(const fs::path& p) {
  auto e = formats::lower_extension(p);
  return e ? *e : std::string();
}

Result<struct stat> stat_follow(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  return st;
}

bool exists_follow(const fs::path& p) { return stat_follow(p).has_value(); }

std::string nul_text(const std::string& s) {
  return "nul byte found in provided data at position: " + std::to_string(s.find('\0'));
}


}  // namespace

base::OJson to_json(const Row& r) {
  base::OJson j = base::OJson::object();
  j["path"] = base::lossy_utf8(r.path);
  j["target"] = base::lossy_utf8(r.target);
  j["kind"] = r.kind;
  j["fingerprint"] = r.fingerprint;
  j["rating"] = r.rating;
  j["label"] = r.label;
  j["rawLabel"] = base::lossy_utf8(r.raw_label);
  j["state"] = r.state;
  j["local"] = store::to_json(r.local);
  j["backup"] = r.backup;
  return j;
}

Result<Row> row_from_json(const base::Json& v) {
  static constexpr std::array<const char*, 10> kKeys = {"path",  "target", "kind",  "fingerprint", "rating",
                                                        "label", "rawLabel", "state", "local",     "backup"};
  std::array<const base::Json*, 10> f{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
      f[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != kKeys.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Row with 10 elements");
    for (std::size_t i = 0; i < kKeys.size(); ++i) f[i] = &v[i];
  } else {
    return std::unexpected("invalid type: " + base::describe(v) + ", expected struct Row");
  }
  Row r;
  std::array<std::string*, 8> texts = {&r.path, &r.target, &r.kind, &r.fingerprint, nullptr, &r.label, &r.raw_label, &r.state};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    if (!f[i]->is_string()) return std::unexpected("invalid type: " + base::describe(*f[i]) + ", expected a string");
    *texts[i] = f[i]->get<std::string>();
  }
  auto rating = base::integer_in(*f[4], INT32_MIN, INT32_MAX, "i32");
  if (!rating) return std::unexpected(rating.error());
  r.rating = static_cast<std::int32_t>(*rating);
  auto mark = store::mark_from_json(*f[8]);
  if (!mark) return std::unexpected(mark.error());
  r.local = std::move(*mark);
  if (!f[9]->is_boolean()) return std::unexpected("invalid type: " + base::describe(*f[9]) + ", expected a boolean");
  r.backup = f[9]->get<bool>();
  return r;
}

Result<std::string> digest(const fs::path& path) {
  if (base::has_nul(path.native())) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(kMissing);
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::unexpected(std::string("SYMLINK_NOT_SUPPORTED"));
  // Never blocks on a pipe put at the path; only regular files are hashed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::last_os_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  base::Sha256 h;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::last_os_error());
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return h.hex();
}

Result<Values> read_disk(const fs::path& script, const fs::path& target, std::string_view kind) {
  if (!exists_follow(target)) return Values{};
  if (kind == "sidecar") {
    auto st = stat_follow(target);
    if (!st) return std::unexpected(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kMaxPacket) return std::unexpected(std::string("XMP_TOO_LARGE"));
    auto text = read_packet(target);
    if (!text) return std::unexpected(text.error());
    return values(*text);
  }
  auto out = run(script, {"-j", "-n", "-FileType", "-XMP-xmp:Rating", "-XMP-xmp:Label", file_argument(target)});
  if (!out) return std::unexpected(out.error());
  base::Json j;
  try {
    j = base::Json::parse(*out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_array()) return std::unexpected("invalid type: " + base::describe(j) + ", expected a sequence");
  if (j.empty()) return std::unexpected(std::string("METADATA_READ_FAILED"));
  const std::string ext = lower_extension_text(target);
  std::string expected;
  if (ext == "jpg" || ext == "jpeg") expected = "JPEG";
  else if (ext == "tif" || ext == "tiff") expected = "TIFF";
  else if (ext == "dng") expected = "DNG";
  else return std::unexpected(std::string("METADATA_FORMAT_UNSUPPORTED"));
  const base::Json& first = j[0];
  auto member = [&](const char* key) -> const base::Json* {
    if (!first.is_object()) return nullptr;
    auto it = first.find(key);
    return it == first.end() ? nullptr : &*it;
  };
  const base::Json* type = member("FileType");
  if (!type || !type->is_string() || type->get<std::string>() != expected)
    return std::unexpected(std::string("FORMAT_SIGNATURE_MISMATCH"));
  Values v;
  // An integer rating is taken by its whole value: a number outside -1..5 is
  // refused however large (never cut down to a small one that looks valid).
  if (const base::Json* r = member("Rating"); r && r->is_number_integer()) {
    const bool in_range = r->is_number_unsigned() ? r->get<std::uint64_t>() <= 5
                                                  : (r->get<std::int64_t>() >= -1 && r->get<std::int64_t>() <= 5);
    if (!in_range) return std::unexpected(std::string("XMP_INVALID_RATING"));
    v.rating = static_cast<std::int32_t>(r->get<std::int64_t>());
  }
  if (const base::Json* l = member("Label"); l && l->is_string()) v.label = l->get<std::string>();
  return v;
}

Result<store::Connection> connection(const fs::path& catalog) {
  auto c = store::connect(catalog);
  if (!c) return std::unexpected(c.error());
  if (auto r = c->exec("CREATE TABLE IF NOT EXISTS metadata_sync(path TEXT PRIMARY KEY,fingerprint TEXT NOT NULL,rating "
                       "INTEGER NOT NULL,label TEXT NOT NULL);CREATE TABLE IF NOT EXISTS metadata_backups(id INTEGER "
                       "PRIMARY KEY,path TEXT NOT NULL,target TEXT NOT NULL,backup TEXT NOT NULL,before_hash TEXT NOT "
                       "NULL,after_hash TEXT NOT NULL);");
      !r)
    return std::unexpected(r.error());
  return std::move(*c);
}

Result<store::Mark> local(const fs::path& catalog, const fs::path& photo) {
  const std::string key = base::lossy_utf8(photo.native());
  std::vector<std::string> keys{key};
  auto marks = store::load(catalog, keys);
  if (!marks) return std::unexpected(marks.error());
  if (!marks->empty()) return std::move(marks->front());
  store::Mark m;
  m.path = key;
  return m;
}

Result<std::optional<Baseline>> baseline(const fs::path& catalog, const std::string& path) {
  auto c = connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare("SELECT fingerprint,rating,label FROM metadata_sync WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Baseline>{};
  Baseline b;
  b.fingerprint = st->column_text(0);
  const std::int64_t rating = st->column_int(1);
  if (st->column_type(1) != SQLITE_INTEGER || rating < 0 || rating > 255)
    return std::unexpected("Integral value out of range at index 1: " + std::to_string(rating));
  b.rating = static_cast<std::uint8_t>(rating);
  b.label = st->column_text(2);
  return std::optional<Baseline>(std::move(b));
}

base::Status remember(const fs::path& catalog, const Row& row, std::uint8_t rating, const std::string& label) {
  auto c = connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare(
      "INSERT INTO metadata_sync VALUES(?1,?2,?3,?4) ON CONFLICT(path) DO UPDATE SET "
      "fingerprint=excluded.fingerprint,rating=excluded.rating,label=excluded.label");
  if (!st) return std::unexpected(st.error());
  for (auto r : {st->bind_text(1, row.path), st->bind_text(2, row.fingerprint), st->bind_int(3, rating),
                 st->bind_text(4, label)})
    if (!r) return r;
  return st->run();
}

std::string decide_state(const Row& row, const std::optional<Baseline>& base) {
  const bool file_is_mark = row.rating == static_cast<std::int32_t>(row.local.rating) && row.label == row.local.label;
  if (!base) {
    if (row.fingerprint == kMissing) return "new";
    return file_is_mark ? "synced" : "conflict";
  }
  const bool same_file = row.fingerprint == base->fingerprint;
  const bool same_mark = row.local.rating == base->rating && row.local.label == base->label;
  if (same_file) return same_mark ? "synced" : "local";
  if (same_mark || file_is_mark) return "external";
  return "conflict";
}

namespace {

Result<bool> has_backup(const fs::path& catalog, const std::string& path) {
  auto c = connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare("SELECT COUNT(*) FROM metadata_backups WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int(0) > 0;
}

// The sidecar of a raw photo: the one XMP file whose stem equals the photo's
// (ASCII letters without regard to case), or the photo's name with "xmp".
Result<fs::path> find_sidecar(const fs::path& canonical) {
  if (!canonical.has_filename()) return std::unexpected(std::string("INVALID_PATH"));
  const fs::path folder = canonical.parent_path();
  if (folder.empty()) return std::unexpected(std::string("INVALID_PATH"));
  const std::string stem = base::lossy_utf8(split_file_name(canonical.filename().native()).first);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(base::last_os_error());
  std::vector<fs::path> sidecars;
  std::size_t raws = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    auto [entry_stem, ext] = split_file_name(name);
    if (!same_ascii_nocase(base::lossy_utf8(entry_stem), stem)) continue;
    const std::string lower = ext ? ascii_lower(base::lossy_utf8(*ext)) : std::string();
    if (ext && lower == "xmp") sidecars.push_back(folder / name);
    else if (ext && lower != "dng" && contains(formats::kRawExtensions, lower)) ++raws;
  }
  ::closedir(dir);
  if (sidecars.size() >= 2 || raws >= 2) return std::unexpected(std::string("AMBIGUOUS_SIDECAR"));
  if (!sidecars.empty()) return sidecars.front();
  fs::path target = canonical;
  target.replace_extension("xmp");
  return target;
}

}  // namespace

Result<Row> inspect(const fs::path& catalog, const fs::path& script, const std::string& photo) {
  if (base::has_nul(photo)) return std::unexpected(std::string(base::kNulPathText));
  char* real = ::realpath(photo.c_str(), nullptr);
  if (!real) return std::unexpected(base::last_os_error());
  const fs::path canonical(real);
  std::free(real);
  if (auto d = digest(photo); !d) return std::unexpected(d.error());
  auto detected = formats::detect(photo);
  if (!detected) return std::unexpected(detected.error());
  const std::string ext = lower_extension_text(photo);
  Row row;
  fs::path target;
  if (contains(kEmbedded, ext)) {
    if (detected->signature != "jpeg" && detected->signature != "tiff-container")
      return std::unexpected(std::string("FORMAT_SIGNATURE_MISMATCH"));
    row.kind = "embedded";
    target = canonical;
  } else if (contains(formats::kRawExtensions, ext)) {
    row.kind = "sidecar";
    auto s = find_sidecar(canonical);
    if (!s) return std::unexpected(s.error());
    target = std::move(*s);
  } else {
    return std::unexpected(std::string("METADATA_FORMAT_UNSUPPORTED"));
  }
  auto fp = digest(target);
  if (!fp) return std::unexpected(fp.error());
  auto v = read_disk(script, target, row.kind);
  if (!v) return std::unexpected(v.error());
  auto again = digest(target);
  if (!again) return std::unexpected(again.error());
  if (*again != *fp) return std::unexpected(std::string("EXTERNAL_CHANGE_RETRY"));
  auto mark = local(catalog, photo);
  if (!mark) return std::unexpected(mark.error());
  auto base = baseline(catalog, mark->path);
  if (!base) return std::unexpected(base.error());
  row.path = mark->path;
  row.target = base::lossy_utf8(target.native());
  row.fingerprint = *fp;
  row.rating = v->rating;
  row.raw_label = v->label;
  row.label = label_id(v->label);
  row.local = std::move(*mark);
  row.state = decide_state(row, *base);
  auto backup = has_backup(catalog, row.path);
  if (!backup) return std::unexpected(backup.error());
  row.backup = *backup;
  return row;
}

}  // namespace xmp

// ================================================================ apply, publish, restore

namespace xmp {

namespace {

constexpr const char* kExternalChange = "EXTERNAL_CHANGE_RETRY";

Result<Row> fail(const char* code) { return std::unexpected(std::string(code)); }

// Inspection that also hands back the target as a path (its bytes intact:
// the row's text form replaces what is not UTF-8).
struct Inspected {
  Row row;
  fs::path target;
};

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo);

// Letters and digits drawn from the system's random source.
std::string random_chars(std::size_t n) {
  std::string out;
  while (out.size() < n)
    for (char c : base::uuid_v4().substr(0, 8))
      if (out.size() < n) out.push_back(c);
  return out;
}

// Flushes a file to stable storage. Read access is enough for fsync, so a
// file that already carries a read-only target's mode is flushed as well.
base::Status flush_path(const fs::path& p) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(base::last_os_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(base::last_os_error());
  return {};
}

base::Status write_staged(const fs::path& p, std::string_view data) {
  auto where = [&](std::string e) { return std::unexpected(e + " at path \"" + base::path_text(p) + "\""); };
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return where(base::last_os_error());
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return where(base::last_os_error());
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<bool> publish_at(const fs::path& catalog, const Row& row, const fs::path& target, Staged staged,
                        bool exclusive_create) {
  auto fresh = digest(staged.path());
  if (!fresh) return std::unexpected(fresh.error());
  auto current = digest(target);
  if (!current) return std::unexpected(current.error());
  if (*current != row.fingerprint) return std::unexpected(std::string(kExternalChange));

  if (auto facts = stat_follow(target)) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return std::unexpected(std::string("INVALID_PATH"));
    const fs::path backups = folder / kBackupFolder;
    struct stat lst {};
    if (exists_follow(backups) && ::lstat(backups.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return std::unexpected(std::string("SYMLINK_NOT_SUPPORTED"));
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return std::unexpected(base::os_error(ec));
    const fs::path backup =
        backups / (base::lossy_utf8(target.filename().native()) + "-" + base::uuid_v4() + ".bak");
    {
      base::UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!fd) return std::unexpected(base::last_os_error());
    }
    if (auto r = copy_metadata_file(target, backup); !r) return std::unexpected(r.error());
    if (auto r = flush_path(backup); !r) return std::unexpected(r.error());
    if (::chmod(backup.c_str(), facts->st_mode & 07777) != 0) return std::unexpected(base::last_os_error());
    auto saved = digest(backup);
    if (!saved) return std::unexpected(saved.error());
    if (*saved != *current) return std::unexpected(std::string(kExternalChange));
    auto c = connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = c->prepare("INSERT INTO metadata_backups(path,target,backup,before_hash,after_hash) VALUES(?1,?2,?3,?4,?5)");
    if (!st) return std::unexpected(st.error());
    for (auto r : {st->bind_text(1, row.path), st->bind_text(2, row.target), st->bind_text(3, base::path_text(backup)),
                   st->bind_text(4, row.fingerprint), st->bind_text(5, *fresh)})
      if (!r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }

  if (auto r = flush_path(staged.path()); !r) return std::unexpected(r.error());
  auto before = digest(target);
  if (!before) return std::unexpected(before.error());
  if (*before != *current) return std::unexpected(std::string(kExternalChange));

  if (exclusive_create && *current == kMissing) {
    if (base::has_nul(target.native())) return std::unexpected(nul_text(target.native()));
    if (int e = base::rename_noreplace(staged.path(), target); e != 0) {
      if (e == EINVAL || e == ENOTSUP)
        return std::unexpected("WORKFLOW_XMP_ATOMIC_CREATE_UNSUPPORTED: " + base::os_error(e));
      return std::unexpected(base::os_error(e));
    }
  } else if (::rename(staged.path().c_str(), target.c_str()) != 0) {
    return std::unexpected("failed to persist temporary file: " + base::last_os_error());
  }
  staged.release();

  auto after = digest(target);
  if (!after) return std::unexpected(after.error());
  if (*after != *fresh) return std::unexpected(std::string("XMP_FINAL_HASH_MISMATCH_REVIEW_BACKUP"));
  return base::flush_folder(target.parent_path()).has_value();
}

bool same_review(const Row& a, const Row& b) {
  return a.fingerprint == b.fingerprint && a.target == b.target && a.kind == b.kind && a.local == b.local;
}

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo);

}  // namespace

Staged& Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
    if (live_) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

Staged::~Staged() {
  if (live_) ::unlink(path_.c_str());
}

Result<Staged> Staged::create(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = folder / (std::string(prefix) + random_chars(6) + std::string(suffix));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      Staged s;
      s.path_ = std::move(p);
      s.live_ = true;
      return s;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(base::last_os_error());
  }
}

base::Status copy_metadata_file(const fs::path& source, const fs::path& destination) {
  if (auto r = base::copy_with_attributes(source, destination, true); !r) {
    // The copy's own reason goes to standard error, as a copy tool's would.
    std::fprintf(stderr, "metadata copy %s -> %s: %s\n", base::path_text(source).c_str(),
                 base::path_text(destination).c_str(), r.error().c_str());
    return std::unexpected(std::string("METADATA_COPY_FAILED"));
  }
  return {};
}

Result<bool> publish_metadata(const fs::path& catalog, const Row& row, Staged staged, bool exclusive_create) {
  return publish_at(catalog, row, fs::path(row.target), std::move(staged), exclusive_create);
}

namespace {

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo) {
  auto row = inspect(catalog, script, photo);
  if (!row) return std::unexpected(row.error());
  // The target found again, bytes intact: the canonical photo path, or the
  // sidecar found by the same search.
  char* real = ::realpath(photo.c_str(), nullptr);
  if (!real) return std::unexpected(base::last_os_error());
  fs::path canonical(real);
  std::free(real);
  fs::path target = canonical;
  if (row->kind == "sidecar") {
    auto s = find_sidecar(canonical);
    if (!s) return std::unexpected(s.error());
    target = std::move(*s);
  }
  if (base::lossy_utf8(target.native()) != row->target) return std::unexpected(std::string(kExternalChange));
  return Inspected{std::move(*row), std::move(target)};
}

}  // namespace

Result<Row> apply(const fs::path& catalog, const fs::path& script, const Row& reviewed, const std::string& direction) {
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(guard.error());
  auto now = inspect_with_target(catalog, script, reviewed.path);
  if (!now) return std::unexpected(now.error());
  const Row& current = now->row;
  const fs::path& target = now->target;
  if (!same_review(current, reviewed)) return fail(kExternalChange);

  if (direction == "read") {
    if (current.rating < 0) return fail("NEGATIVE_RATING_NOT_PICK");
    store::Mark m = current.local;
    m.rating = static_cast<std::uint8_t>(current.rating);
    m.label = current.label;
    std::vector<store::Mark> marks{m};
    if (auto r = store::save(catalog, marks); !r) return std::unexpected(r.error());
    if (auto r = remember(catalog, current, m.rating, m.label); !r) return std::unexpected(r.error());
  } else if (direction == "write") {
    auto base = baseline(catalog, current.path);
    if (!base) return std::unexpected(base.error());
    const std::string label =
        (*base && (*base)->label == current.local.label) ? current.raw_label : label_text(current.local.label);
    const std::uint8_t rating = current.local.rating;
    const fs::path folder = target.parent_path();
    if (folder.empty()) return fail("INVALID_PATH");
    auto ext = target.extension().native();
    auto staged = Staged::create(folder, ".kavro-stage-",
                                 ext.empty() ? std::string(".") : "." + base::lossy_utf8(ext.substr(1)));
    if (!staged) return std::unexpected(staged.error());
    if (current.kind == "embedded") {
      if (auto r = copy_metadata_file(target, staged->path()); !r) return std::unexpected(r.error());
      auto out = run(script, {"-overwrite_original", "-P", "-XMP-xmp:Rating=" + std::to_string(rating),
                              "-XMP-xmp:Label=" + label, file_argument(staged->path())});
      if (!out) return std::unexpected(out.error());
      auto back = read_disk(script, staged->path(), "embedded");
      if (!back) return std::unexpected(back.error());
      if (back->rating != static_cast<std::int32_t>(rating) || back->label != label) return fail("XMP_VERIFY_FAILED");
    } else {
      std::string content;
      if (!exists_follow(target)) {
        content = empty_packet();
      } else {
        auto text = read_packet(target);
        if (!text) return std::unexpected(text.error());
        content = std::move(*text);
      }
      auto patched = patch(content, rating, label);
      if (!patched) return std::unexpected(patched.error());
      if (auto r = write_staged(staged->path(), *patched); !r) return std::unexpected(r.error());
    }
    if (auto facts = stat_follow(target)) {
      if (::chmod(staged->path().c_str(), facts->st_mode & 07777) != 0) return std::unexpected(base::last_os_error());
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      if (::utimensat(AT_FDCWD, staged->path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(base::last_os_error());
    }
    if (auto r = publish_at(catalog, current, target, std::move(*staged), false); !r) return std::unexpected(r.error());
    auto fp = digest(target);
    if (!fp) return std::unexpected(fp.error());
    Row written = current;
    written.fingerprint = *fp;
    if (auto r = remember(catalog, written, rating, current.local.label); !r) return std::unexpected(r.error());
  } else {
    return fail("INVALID_DIRECTION");
  }
  return inspect(catalog, script, reviewed.path);
}

Result<Row> restore(const fs::path& catalog, const fs::path& script, const Row& reviewed) {
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(guard.error());
  auto now = inspect_with_target(catalog, script, reviewed.path);
  if (!now) return std::unexpected(now.error());
  const Row& current = now->row;
  const fs::path& target = now->target;
  if (current.fingerprint != reviewed.fingerprint) return fail(kExternalChange);

  std::string backup, before_hash, after_hash;
  {
    auto c = connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = c->prepare("SELECT backup,before_hash,after_hash FROM metadata_backups WHERE path=?1 ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, current.path); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    backup = st->column_text(0);
    before_hash = st->column_text(1);
    after_hash = st->column_text(2);
  }
  // The stored text replaced what is not UTF-8; the backup recorded for this
  // target lies in the backup folder beside it, so its bytes come from there.
  fs::path backup_path(backup);
  if (fs::path beside = target.parent_path() / kBackupFolder / fs::path(backup).filename();
      base::path_text(beside) == backup)
    backup_path = std::move(beside);
  auto saved = digest(backup_path);
  if (!saved) return std::unexpected(saved.error());
  if (*saved != before_hash || current.fingerprint != after_hash) return fail("RECOVERY_CONFLICT");
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("INVALID_PATH");
  auto staged = Staged::create(folder, ".kavro-recovery-", "");
  if (!staged) return std::unexpected(staged.error());
  if (auto r = copy_metadata_file(backup_path, staged->path()); !r) return std::unexpected(r.error());
  if (auto r = publish_at(catalog, current, target, std::move(*staged), false); !r) return std::unexpected(r.error());
  return inspect(catalog, script, reviewed.path);
}

}  // namespace xmp
