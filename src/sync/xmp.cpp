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
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/pool.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "library/formats.hpp"
#include "sync/codes.hpp"

extern char** environ;

namespace xmp {

base::PoisonMutex LOCK;

void wait_idle() { auto guard = LOCK.lock_anyway(); }

// ================================================================ text layer

namespace {

constexpr char kSep = '\x01';
// Input is handed to the XML reader in pieces of this size, so that it never
// holds a second copy of the whole packet.
constexpr std::size_t kFeed = 1 << 20;

// "uri\1local\1prefix", "uri\1local" or "local" (no namespace), as views.
struct NameView {
  std::string_view ns, local, prefix;
  std::size_t qualified_size() const { return prefix.empty() ? local.size() : prefix.size() + 1 + local.size(); }
  bool is_qualified(std::string_view q) const {
    if (prefix.empty()) return q == local;
    return q.size() == qualified_size() && q.starts_with(prefix) && q[prefix.size()] == ':' &&
           q.substr(prefix.size() + 1) == local;
  }
};

NameView split_name(const char* expanded) {
  NameView n;
  std::string_view s(expanded);
  auto a = s.find(kSep);
  if (a == std::string_view::npos) {
    n.local = s;
    return n;
  }
  n.ns = s.substr(0, a);
  auto rest = s.substr(a + 1);
  auto b = rest.find(kSep);
  if (b == std::string_view::npos) {
    n.local = rest;
  } else {
    n.local = rest.substr(0, b);
    n.prefix = rest.substr(b + 1);
  }
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_prop(std::string_view ns, std::string_view local) {
  return ns == kXmpNs && (local == "Rating" || local == "Label");
}

// The attributes of a well-formed start tag as written, one after another:
// the qualified name and the byte range from the name to the closing quote
// (relative to the tag).
class TagScanner {
 public:
  explicit TagScanner(std::string_view tag) : tag_(tag) {
    while (i_ < tag_.size() && !is_space(tag_[i_]) && tag_[i_] != '>' && tag_[i_] != '/') ++i_;  // the name
  }
  struct Raw {
    std::string_view qname;
    std::size_t begin = 0, end = 0;
  };
  std::optional<Raw> next() {
    while (i_ < tag_.size() && is_space(tag_[i_])) ++i_;
    if (i_ >= tag_.size() || tag_[i_] == '>' || tag_[i_] == '/') return std::nullopt;
    Raw a;
    a.begin = i_;
    while (i_ < tag_.size() && !is_space(tag_[i_]) && tag_[i_] != '=') ++i_;
    a.qname = tag_.substr(a.begin, i_ - a.begin);
    while (i_ < tag_.size() && is_space(tag_[i_])) ++i_;
    if (i_ >= tag_.size() || tag_[i_] != '=') return std::nullopt;
    ++i_;
    while (i_ < tag_.size() && is_space(tag_[i_])) ++i_;
    if (i_ >= tag_.size()) return std::nullopt;
    auto close = tag_.find(tag_[i_], i_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    a.end = close + 1;
    i_ = close + 1;
    return a;
  }

 private:
  std::string_view tag_;
  std::size_t i_ = 1;  // after "<"
};

// A property's candidates: the first value and whether another one differs.
struct Candidates {
  std::optional<std::string> first;
  bool conflict = false;
  void add(std::string_view v) {
    if (!first) first.emplace(v);
    else if (*first != v) conflict = true;
  }
};

// One pass of the XML reader that keeps only what the text layer needs: the
// property occurrences, their values and the rdf:RDF elements. Memory grows
// with the nesting depth and the number of occurrences, never with the
// number of other elements or attributes.
struct Parser {
  std::string_view text;
  XML_Parser p = nullptr;
  Document doc;
  Candidates ratings, labels;
  struct Frame {
    std::size_t begin = 0;
    std::size_t start_end = 0;  // one past the start tag
    bool prop = false, rating = false, rdf = false, empty = false;
    bool capturing = true, child_element = false, attributes = false;
  };
  std::vector<Frame> open;
  std::vector<std::string> texts;  // one per open property element
  bool refused = false;

  static void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto& s = *static_cast<Parser*>(ud);
    s.child_node();
    if (!s.open.empty()) s.open.back().child_element = true;
    const auto idx = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.p));
    const auto cnt = static_cast<std::size_t>(XML_GetCurrentByteCount(s.p));
    const std::string_view tag = s.text.substr(idx, cnt);
    Frame f;
    f.begin = idx;
    f.start_end = idx + cnt;
    f.empty = tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
    f.attributes = atts[0] != nullptr;
    const NameView n = split_name(name);
    if (is_prop(n.ns, n.local)) {
      f.prop = true;
      f.rating = n.local == "Rating";
      s.texts.emplace_back();
    }
    if (n.ns == kRdfNs && n.local == "RDF") {
      if (s.doc.rdf_count++ == 0) {
        f.rdf = true;
        s.doc.rdf_begin = idx;
      }
    }
    // The reader reports specified attributes in document order, without the
    // namespace declarations: one walk over the tag finds each one's range.
    std::optional<TagScanner> scan;
    for (int i = 0; atts[i]; i += 2) {
      const NameView an = split_name(atts[i]);
      if (!is_prop(an.ns, an.local)) continue;
      const bool rating = an.local == "Rating";
      (rating ? s.ratings : s.labels).add(atts[i + 1]);
      if (!scan) scan.emplace(tag);
      Occurrence o;
      o.rating = rating;
      while (auto raw = scan->next()) {
        if (!an.is_qualified(raw->qname)) continue;
        o.begin = idx + raw->begin;
        o.end = idx + raw->end;
        break;
      }
      s.doc.occurrences.push_back(o);
    }
    s.open.push_back(f);
  }
  static void on_end(void* ud, const XML_Char*) {
    auto& s = *static_cast<Parser*>(ud);
    // An empty-element tag ends where its start tag ends.
    s.finish(s.open.back().empty ? s.open.back().start_end
                                 : static_cast<std::size_t>(XML_GetCurrentByteIndex(s.p)) +
                                       static_cast<std::size_t>(XML_GetCurrentByteCount(s.p)));
  }
  // The open element ends at `end`.
  void finish(std::size_t end) {
    const Frame f = open.back();
    open.pop_back();
    if (f.rdf) doc.rdf_end = end;
    if (f.prop) {
      (f.rating ? ratings : labels).add(texts.back());
      texts.pop_back();
      Occurrence o;
      o.begin = f.begin;
      o.end = end;
      o.rating = f.rating;
      o.element = true;
      o.complex = f.attributes || f.child_element;
      doc.occurrences.push_back(o);
    }
    child_node();
  }
  static void on_text(void* ud, const XML_Char* data, int len) {
    auto& s = *static_cast<Parser*>(ud);
    if (!s.open.empty() && s.open.back().prop && s.open.back().capturing) s.texts.back().append(data, len);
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
    if (!open.empty()) open.back().capturing = false;
  }
};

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

// Parses without the size check: for a text whose source passed it.
Result<Document> parse(std::string_view text) {
  Parser s;
  s.text = text;
  s.p = XML_ParserCreateNS("UTF-8", kSep);
  if (!s.p) return std::unexpected(std::string(kXmpInvalidXml));
  XML_SetReturnNSTriplet(s.p, 1);
  XML_SetUserData(s.p, &s);
  XML_SetElementHandler(s.p, Parser::on_start, Parser::on_end);
  XML_SetCharacterDataHandler(s.p, Parser::on_text);
  XML_SetCommentHandler(s.p, Parser::on_comment);
  XML_SetProcessingInstructionHandler(s.p, Parser::on_pi);
  XML_SetStartDoctypeDeclHandler(s.p, Parser::on_doctype);
  XML_SetEntityDeclHandler(s.p, Parser::on_entity);
  XML_SetParamEntityParsing(s.p, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kFeed, text.size() - at);
    const bool last = at + n == text.size();
    ok = XML_Parse(s.p, text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
    at += n;
  } while (ok && !s.refused && at < text.size());
  XML_ParserFree(s.p);
  if (!ok || s.refused) return std::unexpected(std::string(kXmpInvalidXml));
  if (s.ratings.conflict) s.doc.rating_conflict = true;
  if (s.labels.conflict) s.doc.label_conflict = true;
  s.doc.rating = std::move(s.ratings.first);
  s.doc.label = std::move(s.labels.first);
  return std::move(s.doc);
}

Result<Values> values_of(const Document& d) {
  if (d.rating_conflict || d.label_conflict) return std::unexpected(std::string(kXmpDuplicateConflict));
  Values out;
  auto r = parse_i32(d.rating ? std::string_view(*d.rating) : std::string_view("0"));
  if (!r || *r < -1 || *r > 5) return std::unexpected(std::string(kXmpInvalidRating));
  out.rating = *r;
  if (d.label) out.label = *d.label;
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Document> doc(std::string_view text) {
  if (text.size() > kMaxPacket) return std::unexpected(std::string(kXmpTooLarge));
  return parse(text);
}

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
  // The occurrences in document order; each is replaced as a whole.
  std::vector<Occurrence>& edits = d->occurrences;
  std::stable_sort(edits.begin(), edits.end(), [](const Occurrence& a, const Occurrence& b) { return a.begin < b.begin; });
  std::size_t growth = 0;
  for (const auto& o : edits) {
    if (o.complex) return std::unexpected(std::string(kXmpComplexProperty));
    (o.rating ? have_rating : have_label) = true;
    const std::string_view range = text.substr(o.begin, o.end - o.begin);
    if (o.end <= o.begin) return std::unexpected(std::string(kXmpInvalidXml));
    if (o.element) {
      const auto gt = range.find('>');
      if (gt == std::string_view::npos || gt == 0) return std::unexpected(std::string(kXmpInvalidXml));
      if (range[gt - 1] != '/' && range.rfind("</") == std::string_view::npos)
        return std::unexpected(std::string(kXmpInvalidXml));
    }
    growth += 2 * (o.rating ? rating_text : label_value).size() + range.size() + 8;
  }
  std::string insert;
  std::size_t insert_at = 0;
  if (!have_rating || !have_label) {
    if (d->rdf_count == 0) return std::unexpected(std::string(kXmpNoRdf));
    if (d->rdf_count > 1) return std::unexpected(std::string(kXmpMultipleRdf));
    const std::string_view range = text.substr(d->rdf_begin, d->rdf_end - d->rdf_begin);
    auto close = range.rfind("</");
    if (close == std::string_view::npos) return std::unexpected(std::string(kXmpEmptyRdf));
    std::string attrs;
    if (!have_rating) attrs += " xmp:Rating=\"" + rating_text + "\"";
    if (!have_label) attrs += " xmp:Label=\"" + label_value + "\"";
    // The usual prefixes, bound on the element itself: independent of the
    // document's own bindings, and read by every XMP toolkit (some refuse a
    // description under any other prefix).
    insert = "<rdf:Description xmlns:rdf=\"" + std::string(kRdfNs) + "\" xmlns:xmp=\"" + std::string(kXmpNs) +
             "\" rdf:about=\"\"" + attrs + "/>\n";
    insert_at = d->rdf_begin + close;
  }

  // The new text, built front to back in one pass.
  std::string out;
  out.reserve(text.size() + insert.size() + growth);
  std::size_t at = 0;
  bool inserted = insert.empty();
  auto copy_to = [&](std::size_t pos) {
    if (!inserted && insert_at <= pos) {
      out.append(text.substr(at, insert_at - at));
      out += insert;
      at = insert_at;
      inserted = true;
    }
    out.append(text.substr(at, pos - at));
    at = pos;
  };
  for (const auto& o : edits) {
    copy_to(o.begin);
    const std::string& value = o.rating ? rating_text : label_value;
    const std::string_view range = text.substr(o.begin, o.end - o.begin);
    if (!o.element) {
      out += trimmed(range.substr(0, range.find('=')));
      out += "=\"";
      out += value;
      out += '"';
    } else {
      const auto gt = range.find('>');
      if (gt > 0 && range[gt - 1] == '/') {
        const std::string_view name = trimmed(range.substr(1, gt - 2));
        out += '<';
        out += name;
        out += '>';
        out += value;
        out += "</";
        out += name;
        out += '>';
      } else {
        out += range.substr(0, gt + 1);
        out += value;
        out += range.substr(range.rfind("</"));
      }
    }
    at = o.end;
  }
  copy_to(text.size());

  // Read back without the size limit: the input passed it, and the few bytes
  // a new description adds never make a file unreadable here.
  auto check = parse(out);
  if (!check) return std::unexpected(check.error());
  auto back = values_of(*check);
  if (!back) return std::unexpected(back.error());
  if (back->rating != static_cast<std::int32_t>(rating) || back->label != label)
    return std::unexpected(std::string(kXmpVerifyFailed));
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
  // One allocation of the file's size: a growing buffer would at times hold
  // the text twice.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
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

namespace {

std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PERL5OPT=") || v.starts_with("PERL5LIB=") || v.starts_with("PERLLIB=")) continue;
    env.emplace_back(v);
  }
  return env;
}

Result<void> refuse_nul(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args) {
  for (const auto* p : {&interpreter.native(), &script.native()})
    if (base::has_nul(*p)) return std::unexpected(std::string(base::kNulPathText));
  for (const auto& a : args)
    if (base::has_nul(a)) return std::unexpected(std::string(base::kNulPathText));
  return {};
}

// The outcome of one command, as the one-shot runner and the long-lived
// tool both report it.
Result<ToolOutput> outcome(bool stopped, int exit_code, std::string out, std::string err, const RunLimits& limits) {
  if (stopped) return std::unexpected(std::string(kMetadataTimeoutOrLimit));
  if (out.size() > limits.stdout_bytes) out.resize(limits.stdout_bytes);
  if (err.size() > limits.message_bytes) err.resize(limits.message_bytes);
  if (!base::valid_utf8(out)) return std::unexpected(std::string(kInvalidData));
  if (exit_code == 0) return ToolOutput{std::move(out), base::valid_utf8(err) ? std::move(err) : std::string()};
  if (!base::valid_utf8(err)) return std::unexpected(std::string(kInvalidData));
  return std::unexpected("METADATA_TOOL: " + err);
}

Result<ToolOutput> one_shot(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args,
                            const RunLimits& limits) {
  if (auto r = refuse_nul(interpreter, script, args); !r) return std::unexpected(r.error());
  std::vector<std::string> argv = {interpreter.native(), script.native(), "-config", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits run_limits;
  run_limits.environment = clean_environment();
  run_limits.timeout = std::chrono::milliseconds(limits.timeout_ms);
  run_limits.check = std::chrono::milliseconds(limits.poll_ms);
  run_limits.out_keep = limits.stdout_bytes;
  run_limits.out_stop = limits.stdout_bytes;
  run_limits.err_keep = limits.message_bytes;
  run_limits.err_stop = limits.stderr_bytes;
  auto r = base::run(argv, run_limits);
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  return outcome(r.timed_out || r.over_limit, r.exit_code, std::move(r.out), std::move(r.err), limits);
}

// ---- the long-lived tool

// One argument as a line of the tool's argument stream. A plain line loses
// leading white space, line breaks, a leading "#" and white space around the
// "=" of an assignment; such an argument goes as an escaped line instead,
// which in turn cannot carry "$" or "@" intact. Neither: nullopt.
std::optional<std::string> argument_line(std::string_view a) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  bool plain = !a.empty() && a[0] != '#' && !space(a[0]) && a.find_first_of("\r\n") == std::string_view::npos;
  if (plain && a[0] == '-') {
    const auto eq = a.find('=');
    if (eq != std::string_view::npos && ((eq > 0 && space(a[eq - 1])) || (eq + 1 < a.size() && space(a[eq + 1]))))
      plain = false;
  }
  if (plain) return std::string(a) + "\n";
  if (a.find_first_of("$@") != std::string_view::npos) return std::nullopt;
  std::string line = "#[CSTR]";
  for (char c : a) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '"': line += "\\\""; break;
      default: line += c;
    }
  }
  return line + "\n";
}

// A script file as it stands now (device, file, size, modification time),
// empty when it cannot be looked at: a script replaced on disk (an upgrade)
// is another tool, and its answers are its own.
std::string script_identity(const fs::path& script) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}

// How long an unused tool stays ready for the next command.
constexpr auto kToolIdle = std::chrono::seconds(20);

// How many tools of one interpreter and script may run at once: commands
// that arrive together (the inspections of a selection) share this many and
// wait for one to be free beyond it.
constexpr std::size_t kMaxTools = 4;

// The long-lived tools of the application, one per interpreter and script
// while commands come one after another, up to `kMaxTools` while commands
// run at the same time. A tool that fails a command is ended; the next
// command starts a new one. Unused tools end after a while.
class Tools {
 public:
  static Tools& shared() {
    static auto* tools = new Tools;  // lives until the process ends, with its children
    return *tools;
  }
  struct Held {
    std::string key;
    std::unique_ptr<base::Session> session;
    std::string token;
    std::uint64_t next = 0;
  };
  // A ready tool of `key`, or nothing with a place reserved for a new one
  // (given back through `give` or `drop`); waits while `kMaxTools` are busy.
  std::optional<Held> take(const std::string& key) {
    std::unique_lock lock(m_);
    for (;;) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->held.key == key) {
          Held h = std::move(it->held);
          idle_.erase(it);
          ++busy_[key];
          return h;
        }
      if (busy_[key] < kMaxTools) {
        ++busy_[key];
        return std::nullopt;
      }
      cv_.wait(lock);
    }
  }
  void give(Held h) {
    std::lock_guard lock(m_);
    --busy_[h.key];
    idle_.push_back({std::move(h), std::chrono::steady_clock::now() + kToolIdle});
    if (!sweeping_) {
      sweeping_ = true;
      std::thread([this] { sweep(); }).detach();
    }
    cv_.notify_all();
  }
  // The place taken by `take` is free again (its tool, if any, was ended).
  void drop(const std::string& key) {
    std::lock_guard lock(m_);
    --busy_[key];
    cv_.notify_all();
  }

 private:
  struct Idle {
    Held held;
    std::chrono::steady_clock::time_point until;
  };
  void sweep() {
    std::unique_lock lock(m_);
    while (!idle_.empty()) {
      auto first = std::min_element(idle_.begin(), idle_.end(),
                                    [](const Idle& a, const Idle& b) { return a.until < b.until; })->until;
      cv_.wait_until(lock, first);
      std::vector<Held> ended;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();)
        if (it->until <= now) {
          ended.push_back(std::move(it->held));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      lock.unlock();
      ended.clear();  // ends those tools outside the lock
      lock.lock();
    }
    sweeping_ = false;
  }
  std::map<std::string, std::size_t> busy_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  bool sweeping_ = false;
};

}  // namespace

Result<std::string> run(const fs::path& script, const std::vector<std::string>& args) {
  auto r = command(script, args);
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<std::string> run_with(const fs::path& interpreter, const fs::path& script, const std::vector<std::string>& args,
                             const RunLimits& limits) {
  auto r = one_shot(interpreter, script, args, limits);
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<ToolOutput> command(const fs::path& script, const std::vector<std::string>& args) {
  return command_with(kPerl, script, args, RunLimits{});
}

Result<ToolOutput> command_with(const fs::path& interpreter, const fs::path& script,
                                const std::vector<std::string>& args, const RunLimits& limits) {
  if (auto r = refuse_nul(interpreter, script, args); !r) return std::unexpected(r.error());
  std::string request;
  for (const auto& a : args) {
    auto line = argument_line(a);
    if (!line) return one_shot(interpreter, script, args, limits);  // only a command line carries it intact
    request += *line;
  }
  // A tool started from an earlier version of the script is not used again.
  const std::string key = interpreter.native() + '\0' + script.native() + '\0' + script_identity(script);
  auto& tools = Tools::shared();
  for (int attempt = 0;; ++attempt) {
    auto held = tools.take(key);
    // Whatever happens below, the place taken is given back or freed.
    struct Place {
      Tools& tools;
      const std::string& key;
      std::optional<Tools::Held>& held;
      bool given = false;
      ~Place() {
        if (given) return;
        held.reset();  // the tool ends before its place is free
        tools.drop(key);
      }
    } place{tools, key, held};
    bool reused = held.has_value();
    if (held && !held->session->alive()) {
      held.reset();
      reused = false;
    }
    if (!held) {
      base::Session::Options options;
      options.environment = clean_environment();
      auto s = base::Session::start(
          {interpreter.native(), script.native(), "-config", "", "-stay_open", "True", "-@", "-"}, options);
      if (!s) return std::unexpected(base::os_error(s.error()));
      held = Tools::Held{key, std::move(*s), base::uuid_v4().substr(0, 8), 0};
    }
    // The command, then its end marks: its exit status on standard error, and
    // the numbered "{ready}" line on standard output.
    const std::string id = std::to_string(++held->next);
    const std::string ready = "{ready" + id + "}\n";
    const std::string mark = "{kavro-" + held->token + "-" + id + " ";
    const std::string sent = request + "-echo4\n" + mark + "${status}}\n-execute" + id + "\n";
    base::Session::Limits session_limits;
    session_limits.timeout = std::chrono::milliseconds(limits.timeout_ms);
    session_limits.out_stop = limits.stdout_bytes + ready.size();
    session_limits.err_stop = limits.stderr_bytes + mark.size() + 16;
    auto line_start = [](std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; };
    auto answer = held->session->ask(sent, session_limits, [&](std::string_view out, std::string_view err) {
      if (!out.ends_with(ready) || !line_start(out, out.size() - ready.size())) return false;
      const auto at = err.rfind(mark);
      return at != std::string_view::npos && line_start(err, at) && err.ends_with("}\n");
    });
    if (!answer.complete()) {
      if (answer.error != 0) return std::unexpected(base::os_error(answer.error));
      // A waiting tool that ended before it took the command (it died while
      // idle, or in the moment it was checked) said nothing: the command
      // goes once more, to a fresh tool.
      if (answer.ended && reused && attempt == 0 && answer.out.empty() && answer.err.empty()) continue;
      if (answer.ended) return outcome(false, answer.exit_code == 0 ? 1 : answer.exit_code, std::move(answer.out),
                                       std::move(answer.err), limits);
      return std::unexpected(std::string(kMetadataTimeoutOrLimit));
    }
    answer.out.resize(answer.out.size() - ready.size());
    const auto at = answer.err.rfind(mark);
    const std::string status = answer.err.substr(at + mark.size(), answer.err.size() - 2 - at - mark.size());
    answer.err.resize(at);
    if (status == "0") {  // after a failure the next command gets a new tool
      tools.give(std::move(*held));
      place.given = true;
    }
    return outcome(false, status == "0" ? 0 : 1, std::move(answer.out), std::move(answer.err), limits);
  }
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

namespace {

// `digest`, also telling which file was hashed (its device and inode).
Result<std::string> digest_of(const fs::path& path, struct stat* hashed) {
  if (base::has_nul(path.native())) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(kMissing);
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::unexpected(std::string(base::kSymlinkNotSupported));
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
  if (hashed) *hashed = st;
  return h.hex();
}

}  // namespace

Result<std::string> digest(const fs::path& path) { return digest_of(path, nullptr); }

namespace {

// ExifTool's answers to the embedded read, kept by the fingerprint of the
// bytes it read: its answer is a function of the file's content (and of the
// extension it goes by), so a photo whose fingerprint is unchanged since it
// was last read is not read again. An answer is kept only when the file's
// fingerprint was the same before and after the read, and found only by a
// fingerprint taken afresh; the two fingerprints around a read stay, so a
// file that changes during a read is still caught (a kept answer involves no
// read, and its values are those of the content just fingerprinted). The script's identity
// (path, file, size, time) is part of the key: another tool answers anew.
class Answers {
 public:
  static Answers& shared() {
    static auto* answers = new Answers;
    return *answers;
  }
  static std::optional<std::string> key(const fs::path& script, const fs::path& target, const std::string& fingerprint) {
    if (fingerprint == kMissing) return std::nullopt;
    const std::string identity = script_identity(script);
    if (identity.empty()) return std::nullopt;
    return script.native() + '\0' + identity + '\0' + lower_extension_text(target) + '\0' + fingerprint;
  }
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard lock(m_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second.second);
    return it->second.first;
  }
  void keep(const std::string& key, std::string answer) {
    // An answer can be as long as the tool's output limit (a label of any
    // length): a long one is not kept, and all kept ones together stay
    // within a budget.
    if (answer.size() > kLongest) return;
    std::lock_guard lock(m_);
    if (map_.contains(key)) return;
    bytes_ += key.size() + answer.size();
    order_.push_back(key);
    map_.emplace(key, std::pair{std::move(answer), std::prev(order_.end())});
    while (map_.size() > kKept || bytes_ > kBudget) {
      auto oldest = map_.find(order_.front());
      bytes_ -= oldest->first.size() + oldest->second.first.size();
      map_.erase(oldest);
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kKept = 8192;  // a shoot's photos; a few hundred bytes each
  static constexpr std::size_t kLongest = 16384;
  static constexpr std::size_t kBudget = 16 << 20;
  std::size_t bytes_ = 0;
  std::mutex m_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::pair<std::string, std::list<std::string>::iterator>> map_;
};

Result<std::string> read_embedded(const fs::path& script, const fs::path& target) {
  return run(script, {"-j", "-n", "-FileType", "-XMP-xmp:Rating", "-XMP-xmp:Label", file_argument(target)});
}

Result<Values> embedded_values(const std::string& answer, const fs::path& target);

// The embedded read of a file whose fingerprint was just taken: the kept
// answer for that content, or a read whose answer is kept when a second
// fingerprint shows the content unchanged. `after` receives that second
// fingerprint (for a kept answer, with no read to bracket: the first).
Result<Values> read_embedded_known(const fs::path& script, const fs::path& target, const std::string& fingerprint,
                                   std::string& after) {
  if (!exists_follow(target)) {
    auto again = digest(target);
    if (!again) return std::unexpected(again.error());
    after = *again;
    return Values{};
  }
  const auto key = Answers::key(script, target, fingerprint);
  std::optional<std::string> answer = key ? Answers::shared().find(*key) : std::nullopt;
  const bool kept = answer.has_value();
  if (kept) {
    // Nothing was read: the values are those of the fingerprinted content.
    after = fingerprint;
  } else {
    auto out = read_embedded(script, target);
    if (!out) return std::unexpected(out.error());
    answer = std::move(*out);
    auto again = digest(target);
    if (!again) return std::unexpected(again.error());
    after = *again;
  }
  auto v = embedded_values(*answer, target);
  if (v && !kept && key && after == fingerprint) Answers::shared().keep(*key, std::move(*answer));
  return v;
}

}  // namespace

Result<Values> read_disk(const fs::path& script, const fs::path& target, std::string_view kind) {
  if (!exists_follow(target)) return Values{};
  if (kind == "sidecar") {
    auto st = stat_follow(target);
    if (!st) return std::unexpected(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kMaxPacket) return std::unexpected(std::string(kXmpTooLarge));
    auto text = read_packet(target);
    if (!text) return std::unexpected(text.error());
    return values(*text);
  }
  auto out = read_embedded(script, target);
  if (!out) return std::unexpected(out.error());
  return embedded_values(*out, target);
}

namespace {

Result<Values> embedded_values(const std::string& answer, const fs::path& target) {
  base::Json j;
  try {
    j = base::Json::parse(answer);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_array()) return std::unexpected("invalid type: " + base::describe(j) + ", expected a sequence");
  if (j.empty()) return std::unexpected(std::string(kMetadataReadFailed));
  const std::string ext = lower_extension_text(target);
  std::string expected;
  if (ext == "jpg" || ext == "jpeg") expected = "JPEG";
  else if (ext == "tif" || ext == "tiff") expected = "TIFF";
  else if (ext == "dng") expected = "DNG";
  else return std::unexpected(std::string(kMetadataFormatUnsupported));
  const base::Json& first = j[0];
  auto member = [&](const char* key) -> const base::Json* {
    if (!first.is_object()) return nullptr;
    auto it = first.find(key);
    return it == first.end() ? nullptr : &*it;
  };
  const base::Json* type = member("FileType");
  if (!type || !type->is_string() || type->get<std::string>() != expected)
    return std::unexpected(std::string(kFormatSignatureMismatch));
  Values v;
  // An integer rating is taken by its whole value: a number outside -1..5 is
  // refused however large (never cut down to a small one that looks valid).
  if (const base::Json* r = member("Rating"); r && r->is_number_integer()) {
    const bool in_range = r->is_number_unsigned() ? r->get<std::uint64_t>() <= 5
                                                  : (r->get<std::int64_t>() >= -1 && r->get<std::int64_t>() <= 5);
    if (!in_range) return std::unexpected(std::string(kXmpInvalidRating));
    v.rating = static_cast<std::int32_t>(r->get<std::int64_t>());
  }
  if (const base::Json* l = member("Label"); l && l->is_string()) v.label = l->get<std::string>();
  return v;
}

}  // namespace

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

namespace {

// The catalogue connection of the calling thread, kept open from one step and
// one photo to the next: a batch of inspections and writes then opens the
// catalogue once instead of several times per photo (and no longer pays, at
// each step, for the checkpoint and removal of the write-ahead log that the
// last connection's close does). Every statement on it ends before the step
// returns, so it is outside any transaction between steps; it is opened
// afresh when another file stands at the catalogue path. Commits keep the
// catalogue's full synchronous mode: a row is on disk when its step returns.
struct KeptConnection {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  store::Connection connection;
};

Result<store::Connection*> kept_connection(const fs::path& catalog) {
  thread_local std::optional<KeptConnection> kept;
  struct stat st {};
  if (kept && kept->path == catalog.native() && ::stat(catalog.c_str(), &st) == 0 && st.st_dev == kept->dev &&
      st.st_ino == kept->ino && !kept->connection.in_transaction())
    return &kept->connection;
  kept.reset();
  // The file is looked at before it is opened: one put in its place in
  // between then differs from what is recorded, and the next step opens
  // the catalogue again instead of keeping a connection to a file no
  // longer at the path. A catalogue created by this open is looked at after.
  const bool seen = ::stat(catalog.c_str(), &st) == 0;
  auto c = connection(catalog);
  if (!c) return std::unexpected(c.error());
  if (!seen && ::stat(catalog.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  kept.emplace(KeptConnection{catalog.native(), st.st_dev, st.st_ino, std::move(*c)});
  return &kept->connection;
}

}  // namespace

Result<store::Mark> local(const fs::path& catalog, const fs::path& photo) {
  const std::string key = base::lossy_utf8(photo.native());
  std::vector<std::string> keys{key};
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto marks = store::load(**c, keys);
  if (!marks) return std::unexpected(marks.error());
  if (!marks->empty()) return std::move(marks->front());
  store::Mark m;
  m.path = key;
  return m;
}

Result<std::optional<Baseline>> baseline(const fs::path& catalog, const std::string& path) {
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare("SELECT fingerprint,rating,label FROM metadata_sync WHERE path=?1");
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
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare(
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
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare("SELECT COUNT(*) FROM metadata_backups WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int(0) > 0;
}

// The sidecar of a raw photo: the one XMP file whose stem equals the photo's
// (ASCII letters without regard to case), or the photo's name with "xmp".
Result<fs::path> find_sidecar(const fs::path& canonical) {
  if (!canonical.has_filename()) return std::unexpected(std::string(base::kInvalidPath));
  const fs::path folder = canonical.parent_path();
  if (folder.empty()) return std::unexpected(std::string(base::kInvalidPath));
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
  if (sidecars.size() >= 2 || raws >= 2) return std::unexpected(std::string(kAmbiguousSidecar));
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
  struct stat photo_file {};
  auto photo_fp = digest_of(photo, &photo_file);
  if (!photo_fp) return std::unexpected(photo_fp.error());
  auto detected = formats::detect(photo);
  if (!detected) return std::unexpected(detected.error());
  const std::string ext = lower_extension_text(photo);
  Row row;
  fs::path target;
  if (contains(kEmbedded, ext)) {
    if (detected->signature != "jpeg" && detected->signature != "tiff-container")
      return std::unexpected(std::string(kFormatSignatureMismatch));
    row.kind = "embedded";
    target = canonical;
  } else if (contains(formats::kRawExtensions, ext)) {
    row.kind = "sidecar";
    auto s = find_sidecar(canonical);
    if (!s) return std::unexpected(s.error());
    target = std::move(*s);
  } else {
    return std::unexpected(std::string(kMetadataFormatUnsupported));
  }
  // An embedded photo is its own target: when the file hashed above is the
  // target, its fingerprint opens the read (the fingerprint after the read
  // must still equal it, so a change since then is caught all the same).
  struct stat target_file {};
  const bool hashed_already = row.kind == "embedded" && *photo_fp != kMissing &&
                              ::stat(target.c_str(), &target_file) == 0 && target_file.st_dev == photo_file.st_dev &&
                              target_file.st_ino == photo_file.st_ino;
  auto fp = hashed_already ? photo_fp : digest(target);
  if (!fp) return std::unexpected(fp.error());
  Result<Values> v;
  std::string again;
  if (row.kind == "embedded") {
    v = read_embedded_known(script, target, *fp, again);
    if (!v) return std::unexpected(v.error());
  } else {
    v = read_disk(script, target, row.kind);
    if (!v) return std::unexpected(v.error());
    auto d = digest(target);
    if (!d) return std::unexpected(d.error());
    again = std::move(*d);
  }
  if (again != *fp) return std::unexpected(std::string(kExternalChangeRetry));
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
  if (int e = base::write_all(fd.get(), data.data(), data.size()); e != 0) return where(base::os_error(e));
  return {};
}

// The backup of the file about to be replaced, up to its catalogue row: the
// target's fingerprint must be the one the caller saw; when the target
// exists, its copy goes into the backup folder beside it, flushed, with the
// target's permission bits, and must carry that same fingerprint. `made`
// receives the backup's path as soon as its name is reserved.
struct BackupCopy {
  std::string current;             // the target's fingerprint
  std::optional<fs::path> backup;  // none for a target that does not exist yet
};

Result<BackupCopy> back_up(const Row& row, const fs::path& target, fs::path* made, bool* created_folder) {
  auto current = digest(target);
  if (!current) return std::unexpected(current.error());
  if (*current != row.fingerprint) return std::unexpected(std::string(kExternalChangeRetry));
  BackupCopy copy{std::move(*current), std::nullopt};
  auto facts = stat_follow(target);
  if (!facts) return copy;
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string(base::kInvalidPath));
  const fs::path backups = folder / kBackupFolder;
  struct stat lst {};
  const bool had_folder = exists_follow(backups);
  if (had_folder && ::lstat(backups.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    return std::unexpected(std::string(base::kSymlinkNotSupported));
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  if (created_folder) *created_folder = !had_folder;
  const fs::path backup = backups / (base::lossy_utf8(target.filename().native()) + "-" + base::uuid_v4() + ".bak");
  {
    base::UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(base::last_os_error());
  }
  if (made) *made = backup;
  if (auto r = copy_metadata_file(target, backup); !r) return std::unexpected(r.error());
  if (auto r = flush_path(backup); !r) return std::unexpected(r.error());
  if (::chmod(backup.c_str(), facts->st_mode & 07777) != 0) return std::unexpected(base::last_os_error());
  auto saved = digest(backup);
  if (!saved) return std::unexpected(saved.error());
  if (*saved != copy.current) return std::unexpected(std::string(kExternalChangeRetry));
  copy.backup = backup;
  return copy;
}

// A write's backup, made on a thread of its own while the new content is
// staged: the backup depends only on the target, and its copy and flush then
// cost no time of their own. The publish takes its outcome exactly where it
// would have made the backup itself; the target is fingerprinted again
// before the move as always, so a change after the backup is still caught.
// A write that fails before it publishes leaves no backup behind, as if the
// backup had never been started.
class EarlyBackup {
 public:
  EarlyBackup(const Row& row, const fs::path& target)
      : work_([this, &row, &target] { return back_up(row, target, &made_, &created_folder_); }) {}
  EarlyBackup(const EarlyBackup&) = delete;
  EarlyBackup& operator=(const EarlyBackup&) = delete;
  ~EarlyBackup() {
    work_.wait();
    if (taken_ || made_.empty()) return;
    ::unlink(made_.c_str());
    if (created_folder_) ::rmdir(made_.parent_path().c_str());
  }
  // Its outcome, for the publish (which then owns what was made).
  Result<BackupCopy> take() {
    taken_ = true;
    return work_.get();
  }

 private:
  fs::path made_;
  bool created_folder_ = false;
  bool taken_ = false;
  base::Beside<Result<BackupCopy>> work_;  // last: it may still write the members above
};

// What a caller already knows when it publishes: the staged content's
// fingerprint (taken after the content was last checked), and a backup
// made while the content was staged.
struct Known {
  std::optional<std::string> staged;
  EarlyBackup* backup = nullptr;
};

// `published`, when given, receives the fingerprint the target was found
// with after the move (that of the staged content).
Result<bool> publish_at(const fs::path& catalog, const Row& row, const fs::path& target, Staged staged,
                        bool exclusive_create, std::string* published = nullptr, Known known = {}) {
  std::string fresh;
  if (known.staged) {
    fresh = std::move(*known.staged);
  } else {
    auto d = digest(staged.path());
    if (!d) return std::unexpected(d.error());
    fresh = std::move(*d);
  }
  // The staged file goes to stable storage beside the steps up to the
  // backup's row; its failure counts after theirs.
  std::optional<base::Beside<base::Status>> flushing;
  Result<BackupCopy> copy;
  if (known.backup) {
    flushing.emplace([&] { return flush_path(staged.path()); });
    // A backup made while the content was staged is recorded only for a
    // target that is still the one the caller saw: one changed meanwhile
    // ends the write here, and the backup goes with it.
    auto now = digest(target);
    if (!now) return std::unexpected(now.error());
    if (*now != row.fingerprint) return std::unexpected(std::string(kExternalChangeRetry));
    copy = known.backup->take();
  } else {
    copy = back_up(row, target, nullptr, nullptr);
  }
  if (!copy) return std::unexpected(copy.error());
  const std::string& current = copy->current;
  // Before the move: the backup's row, then the staged file on stable
  // storage (a failed commit still counts first), then the target looked at
  // one last time.
  if (copy->backup) {
    if (!flushing) flushing.emplace([&] { return flush_path(staged.path()); });
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->prepare("INSERT INTO metadata_backups(path,target,backup,before_hash,after_hash) VALUES(?1,?2,?3,?4,?5)");
    if (!st) return std::unexpected(st.error());
    for (auto r : {st->bind_text(1, row.path), st->bind_text(2, row.target),
                   st->bind_text(3, base::path_text(*copy->backup)), st->bind_text(4, row.fingerprint),
                   st->bind_text(5, fresh)})
      if (!r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  const base::Status flushed = flushing ? flushing->get() : flush_path(staged.path());
  if (!flushed) return std::unexpected(flushed.error());
  auto before = digest(target);
  if (!before) return std::unexpected(before.error());
  if (*before != current) return std::unexpected(std::string(kExternalChangeRetry));

  if (exclusive_create && current == kMissing) {
    if (base::has_nul(target.native())) return std::unexpected(nul_text(target.native()));
    if (int e = base::rename_noreplace(staged.path(), target); e != 0) {
      if (e == EINVAL || e == ENOTSUP)
        return std::unexpected(std::string(kWorkflowXmpAtomicCreateUnsupported) + ": " + base::os_error(e));
      return std::unexpected(base::os_error(e));
    }
  } else if (::rename(staged.path().c_str(), target.c_str()) != 0) {
    return std::unexpected("failed to persist temporary file: " + base::last_os_error());
  }
  staged.release();

  // The folder is flushed beside the last look at the target: the move is
  // on stable storage, whatever that look finds, when this returns.
  base::Beside<bool> folder([&] { return base::flush_folder(target.parent_path()).has_value(); });
  auto after = digest(target);
  if (!after) return std::unexpected(after.error());
  if (*after != fresh) return std::unexpected(std::string(kXmpFinalHashMismatchReviewBackup));
  if (published) *published = *after;
  return folder.get();
}

// An embedded write that did not take: the tool leaves a file it refuses
// (duplicated properties, say) unchanged with only a warning. Its warnings,
// naming the photo rather than the staged copy, tell the user why.
std::string verify_failure(std::string_view warnings, const fs::path& staged, const fs::path& target) {
  std::string text(warnings);
  const std::string from = base::lossy_utf8(staged.native()), to = base::lossy_utf8(target.native());
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return kXmpVerifyFailed;
  return std::string(kXmpVerifyFailed) + ": " + text;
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
    return std::unexpected(std::string(kMetadataCopyFailed));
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
  if (base::lossy_utf8(target.native()) != row->target) return std::unexpected(std::string(kExternalChangeRetry));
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
  if (!same_review(current, reviewed)) return fail(kExternalChangeRetry);

  if (direction == "read") {
    if (current.rating < 0) return fail(kNegativeRatingNotPick);
    store::Mark m = current.local;
    m.rating = static_cast<std::uint8_t>(current.rating);
    m.label = current.label;
    std::vector<store::Mark> marks{m};
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    if (auto r = store::save(**c, marks); !r) return std::unexpected(r.error());
    if (auto r = remember(catalog, current, m.rating, m.label); !r) return std::unexpected(r.error());
  } else if (direction == "write") {
    auto base = baseline(catalog, current.path);
    if (!base) return std::unexpected(base.error());
    const std::string label =
        (*base && (*base)->label == current.local.label) ? current.raw_label : label_text(current.local.label);
    const std::uint8_t rating = current.local.rating;
    const fs::path folder = target.parent_path();
    if (folder.empty()) return fail(base::kInvalidPath);
    auto ext = target.extension().native();
    auto staged = Staged::create(folder, ".kavro-stage-",
                                 ext.empty() ? std::string(".") : "." + base::lossy_utf8(ext.substr(1)));
    if (!staged) return std::unexpected(staged.error());
    EarlyBackup early(current, target);
    Known known{std::nullopt, &early};
    if (current.kind == "embedded") {
      if (auto r = copy_metadata_file(target, staged->path()); !r) return std::unexpected(r.error());
      auto out = command(script, {"-overwrite_original", "-P", "-XMP-xmp:Rating=" + std::to_string(rating),
                                  "-XMP-xmp:Label=" + label, file_argument(staged->path())});
      if (!out) return std::unexpected(out.error());
      // Read back with a fingerprint on each side, so that the answer also
      // serves the inspection after the publish (the same bytes then stand
      // at the target).
      auto written = digest(staged->path());
      if (!written) return std::unexpected(written.error());
      std::string after;
      auto back = read_embedded_known(script, staged->path(), *written, after);
      if (!back) return std::unexpected(back.error());
      if (back->rating != static_cast<std::int32_t>(rating) || back->label != label)
        return std::unexpected(verify_failure(out->err, staged->path(), target));
      // What was verified must be what is published: a staged copy that
      // changed while it was read back is not, and nothing is written. The
      // fingerprint on both sides of the read is the one published (a
      // change after it shows as a mismatch after the move).
      if (after != *written) return fail(kExternalChangeRetry);
      known.staged = std::move(after);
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
    } else if (::chmod(staged->path().c_str(), base::shared_file_mode()) != 0) {
      // A new sidecar is for the other photo applications too: the mode a
      // new file in the folder normally gets, not the staging file's own.
      return std::unexpected(base::last_os_error());
    }
    // The baseline records the content this write put in place, as the
    // publish found it at the target after the move (a file put there by
    // someone else a moment later then shows as changed, never as synced).
    std::string published;
    if (auto r = publish_at(catalog, current, target, std::move(*staged), false, &published, std::move(known)); !r)
      return std::unexpected(r.error());
    Row written = current;
    written.fingerprint = published;
    if (auto r = remember(catalog, written, rating, current.local.label); !r) return std::unexpected(r.error());
  } else {
    return fail(kInvalidDirection);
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
  if (current.fingerprint != reviewed.fingerprint) return fail(kExternalChangeRetry);

  std::string backup, before_hash, after_hash;
  {
    auto c = kept_connection(catalog);
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->prepare("SELECT backup,before_hash,after_hash FROM metadata_backups WHERE path=?1 ORDER BY id DESC LIMIT 1");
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
  if (*saved != before_hash || current.fingerprint != after_hash) return fail(kRecoveryConflict);
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(base::kInvalidPath);
  auto staged = Staged::create(folder, ".kavro-recovery-", "");
  if (!staged) return std::unexpected(staged.error());
  if (auto r = copy_metadata_file(backup_path, staged->path()); !r) return std::unexpected(r.error());
  if (auto r = publish_at(catalog, current, target, std::move(*staged), false); !r) return std::unexpected(r.error());
  return inspect(catalog, script, reviewed.path);
}

}  // namespace xmp
