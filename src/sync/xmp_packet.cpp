// The packet text layer of XMP sync: one pass of expat over a packet finds
// the rating and label wherever they stand, and a patch rewrites them in
// place without touching any other byte; also reads a sidecar's text.
// Relies on expat and base only.
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <map>

#include "base/fs.hpp"
#include "sync/codes.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_internal.hpp"

namespace xmp {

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
// number of other elements or attributes (unless `repeats` asks for the
// other properties' repeats too: then also with their number of names).
struct Parser {
  std::string_view text;
  XML_Parser p = nullptr;
  Document doc;
  Candidates ratings, labels;
  // The first value of each other property a top-level description gives,
  // by namespace and name, as a byte range of the text (no copy): a value
  // given again must be the same bytes. `whole` marks an element that
  // carries attributes, whose whole text is its value.
  struct Given {
    std::size_t begin = 0, end = 0;
    bool whole = false;
  };
  std::map<std::string, Given, std::less<>> given;
  bool repeats = false;
  struct Frame {
    std::size_t begin = 0;
    std::size_t start_end = 0;  // one past the start tag
    bool prop = false, rating = false, rdf = false, empty = false;
    bool capturing = true, child_element = false, attributes = false;
    bool root = false, description = false;  // rdf:RDF; an rdf:Description directly in one
    bool other = false;                       // another property of such a description or structure
    std::string key;                          // its scope, namespace and name
    // The scope of the properties this element holds: "" for the top-level
    // descriptions (merged into one), the element's own offset for a
    // structure (a nested rdf:Description or an element of parseType
    // "Resource"); none for any other element.
    std::optional<std::string> scope;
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
    const Frame* parent = s.open.empty() ? nullptr : &s.open.back();
    if (is_prop(n.ns, n.local)) {
      f.prop = true;
      f.rating = n.local == "Rating";
      s.texts.emplace_back();
    } else if (s.repeats && parent && parent->scope && n.ns != kRdfNs) {
      f.other = true;
      f.key = *parent->scope + kSep + property_key(n);
    }
    f.description = parent && parent->root && n.ns == kRdfNs && n.local == "Description";
    if (s.repeats) {
      // A structure's fields are repeated inside it as a description's
      // properties are: a merge keeps one of them.
      bool resource = false;
      for (int i = 0; atts[i]; i += 2) {
        const NameView an = split_name(atts[i]);
        if (an.ns == kRdfNs && an.local == "parseType" && std::string_view(atts[i + 1]) == "Resource") resource = true;
      }
      if (f.description) f.scope = std::string();
      else if ((n.ns == kRdfNs && n.local == "Description" && parent && !parent->root) || resource)
        f.scope = std::to_string(idx);
    }
    if (n.ns == kRdfNs && n.local == "RDF") {
      f.root = true;
      if (s.doc.rdf_count++ == 0) {
        f.rdf = true;
        s.doc.rdf_begin = idx;
      }
    }
    // The reader reports specified attributes in document order, without the
    // namespace declarations: one walk over the tag finds each one's range.
    std::optional<TagScanner> scan;
    if (s.repeats && f.scope && n.ns == kRdfNs && n.local == "Description") {
      // The description's other properties (or the structure's fields) in
      // attribute form: each value as written, between its quotes.
      TagScanner find(tag);
      for (int i = 0; atts[i]; i += 2) {
        const NameView an = split_name(atts[i]);
        if (an.ns.empty() || an.ns == kRdfNs || is_prop(an.ns, an.local)) continue;
        while (auto raw = find.next()) {
          if (!an.is_qualified(raw->qname)) continue;
          const std::string_view attr = tag.substr(raw->begin, raw->end - raw->begin);
          const std::size_t open = attr.find_first_of("\"'");
          s.give(*f.scope + kSep + property_key(an), Given{idx + raw->begin + open + 1, idx + raw->end - 1, false});
          break;
        }
      }
    }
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
    const Frame& f = s.open.back();
    const auto idx = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.p));
    if (f.empty) s.finish(f.start_end, f.start_end);
    else s.finish(idx + static_cast<std::size_t>(XML_GetCurrentByteCount(s.p)), idx);
  }
  // The open element's content ends at `inner_end`, the element at `end`.
  void finish(std::size_t end, std::size_t inner_end) {
    const Frame f = open.back();
    open.pop_back();
    if (f.rdf) doc.rdf_end = end;
    if (f.other)
      give(f.key, f.attributes ? Given{f.begin, end, true} : Given{f.start_end, inner_end, false});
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
  static void on_namespace(void* ud, const XML_Char* prefix, const XML_Char* uri) {
    auto& s = *static_cast<Parser*>(ud);
    if (prefix && uri && *prefix && s.doc.xmp_prefix.empty() && std::string_view(uri) == kXmpNs)
      s.doc.xmp_prefix = prefix;
  }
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
  static std::string property_key(const NameView& n) {
    return std::string(n.ns) + kSep + std::string(n.local);
  }
  // A property given again by a description: the same bytes as the first
  // time, or a conflict (one of the two would be lost in a merge).
  void give(std::string key, Given g) {
    auto [it, fresh] = given.try_emplace(std::move(key), g);
    if (fresh) return;
    const Given& first = it->second;
    if (first.whole != g.whole ||
        text.substr(first.begin, first.end - first.begin) != text.substr(g.begin, g.end - g.begin))
      doc.other_conflict = true;
  }
  // Something other than text now follows inside the open element.
  void child_node() {
    if (!open.empty()) open.back().capturing = false;
  }
};

// Parses without the size check: for a text whose source passed it.
Result<Document> parse(std::string_view text, bool repeats = false) {
  Parser s;
  s.text = text;
  s.repeats = repeats;
  s.p = XML_ParserCreateNS("UTF-8", kSep);
  if (!s.p) return std::unexpected(std::string(kXmpInvalidXml));
  XML_SetReturnNSTriplet(s.p, 1);
  XML_SetUserData(s.p, &s);
  XML_SetElementHandler(s.p, Parser::on_start, Parser::on_end);
  XML_SetCharacterDataHandler(s.p, Parser::on_text);
  XML_SetCommentHandler(s.p, Parser::on_comment);
  XML_SetProcessingInstructionHandler(s.p, Parser::on_pi);
  XML_SetStartNamespaceDeclHandler(s.p, Parser::on_namespace);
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
  auto r = rating_value(d.rating ? std::string_view(*d.rating) : std::string_view("0"));
  if (!r || !rating_in_range(*r)) return std::unexpected(std::string(kXmpInvalidRating));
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

std::optional<std::int32_t> rating_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // XMP defines the rating as a Real: other tools write "3.0". A fraction of
  // zeros only keeps the whole number; any other fraction is no rating.
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    s = s.substr(0, dot);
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

Result<Document> doc(std::string_view text, bool repeats) {
  if (text.size() > kMaxPacket) return std::unexpected(std::string(kXmpTooLarge));
  return parse(text, repeats);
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
  // No label is written as no Label at all: an empty one reads as a colour
  // in some raw editors. Absent and empty both read as none here.
  const bool remove_label = label.empty();
  const bool add_label = !have_label && !remove_label;
  if (!have_rating || add_label) {
    if (d->rdf_count == 0) return std::unexpected(std::string(kXmpNoRdf));
    if (d->rdf_count > 1) return std::unexpected(std::string(kXmpMultipleRdf));
    const std::string_view range = text.substr(d->rdf_begin, d->rdf_end - d->rdf_begin);
    auto close = range.rfind("</");
    if (close == std::string_view::npos) return std::unexpected(std::string(kXmpEmptyRdf));
    // The prefix the document already binds to the XMP namespace ("xap" in
    // files of older tools): a second prefix for one namespace makes some
    // toolkits refuse the whole packet. "rdf" for the description itself:
    // some toolkits refuse a description under any other prefix. Both are
    // bound on the element, independent of where the document binds them.
    const std::string prefix = d->xmp_prefix.empty() ? std::string("xmp") : d->xmp_prefix;
    std::string attrs;
    if (!have_rating) attrs += " " + prefix + ":Rating=\"" + rating_text + "\"";
    if (add_label) attrs += " " + prefix + ":Label=\"" + label_value + "\"";
    insert = "<rdf:Description xmlns:rdf=\"" + std::string(kRdfNs) + "\" xmlns:" + prefix + "=\"" +
             std::string(kXmpNs) + "\" rdf:about=\"\"" + attrs + "/>\n";
    insert_at = d->rdf_begin + close;
  }

  // The new text, built front to back in one pass.
  std::string out;
  out.reserve(text.size() + insert.size() + growth);
  std::size_t at = 0;
  bool inserted = insert.empty();
  // What was written last (an edit or the new description): whitespace
  // before a removed occurrence is taken away with it only back to there.
  std::size_t written = 0;
  auto copy_to = [&](std::size_t pos) {
    if (!inserted && insert_at <= pos) {
      out.append(text.substr(at, insert_at - at));
      out += insert;
      at = insert_at;
      inserted = true;
      written = out.size();
    }
    out.append(text.substr(at, pos - at));
    at = pos;
  };
  for (const auto& o : edits) {
    copy_to(o.begin);
    if (!o.rating && remove_label) {
      // The occurrence and the space that set it apart (an attribute's
      // separator, an element's line and indent) go together.
      while (out.size() > written && is_space(out.back())) out.pop_back();
      at = o.end;
      written = out.size();
      continue;
    }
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
    written = out.size();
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
  replace_all("\t", "&#9;");
  replace_all("\n", "&#10;");
  replace_all("\r", "&#13;");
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

// ---- a sidecar's text

namespace {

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

}  // namespace

Result<std::string> read_packet(const fs::path& p) {
  auto opened = base::open_photo(p);
  if (!opened) return std::unexpected(opened.error());
  if (S_ISDIR(opened->facts.st_mode)) return std::unexpected(base::os_error(EISDIR));
  auto text = read_start(opened->fd.get(), kMaxPacket + 1);
  if (!text) return std::unexpected(text.error());
  if (!base::valid_utf8(*text)) return std::unexpected(std::string(kInvalidData));
  return text;
}

}  // namespace xmp
