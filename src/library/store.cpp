#include "library/store.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "base/codes.hpp"
#include "base/fields.hpp"
#include "base/hash.hpp"
#include "base/publish.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/codes.hpp"

namespace store {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; "
    "CREATE TABLE IF NOT EXISTS viewed(path TEXT PRIMARY KEY,bytes INTEGER NOT NULL,modified INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS marks(path TEXT PRIMARY KEY,rating INTEGER NOT NULL,label TEXT NOT NULL,pick INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS favorites(path TEXT PRIMARY KEY); "
    "CREATE TABLE IF NOT EXISTS image_edits(path TEXT PRIMARY KEY,crop TEXT NOT NULL);";

constexpr const char* kSaveMark =
    "INSERT INTO marks VALUES(?1,?2,?3,?4) ON CONFLICT(path) DO UPDATE SET "
    "rating=excluded.rating,label=excluded.label,pick=excluded.pick";
constexpr const char* kLoadMark = "SELECT path,rating,label,pick FROM marks WHERE path=?1";
constexpr const char* kMarkViewed =
    "INSERT INTO viewed(path,bytes,modified)VALUES(?1,?2,?3) ON CONFLICT(path)DO UPDATE SET "
    "bytes=excluded.bytes,modified=excluded.modified";
constexpr const char* kViewed = "SELECT bytes,modified FROM viewed WHERE path=?1";
constexpr const char* kLoadCrop = "SELECT crop FROM image_edits WHERE path=?1";
constexpr const char* kSaveCrop =
    "INSERT INTO image_edits VALUES(?1,?2) ON CONFLICT(path) DO UPDATE SET crop=excluded.crop";
constexpr const char* kClearCrop = "DELETE FROM image_edits WHERE path=?1";
constexpr const char* kFavorites = "SELECT path FROM favorites ORDER BY path";
constexpr const char* kAddFavorite = "INSERT OR IGNORE INTO favorites VALUES(?1)";
constexpr const char* kRemoveFavorite = "DELETE FROM favorites WHERE path=?1";
// The arriving photo's row replaces whatever the catalogue still holds under
// its new path: such a row belongs to a file that is no longer there (one
// moved away, or a card's earlier photo of the same name).
constexpr const char* kCarryMarks = "INSERT OR REPLACE INTO marks SELECT ?2,rating,label,pick FROM marks WHERE path=?1";
constexpr const char* kCarryCrops = "INSERT OR REPLACE INTO image_edits SELECT ?2,crop FROM image_edits WHERE path=?1";
constexpr const char* kCarryViewed = "INSERT OR REPLACE INTO viewed SELECT ?2,bytes,modified FROM viewed WHERE path=?1";
// The tables whose rows follow one file; the same order as the carry statements.
constexpr const char* kFileTables[] = {"marks", "image_edits", "viewed"};

// Only these table names are ever put into statement text.
constexpr const char* kRenameTables[] = {"marks", "image_edits", "viewed", "favorites"};

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Ends a failed transaction; only while still inside it, its own failure ignored.
void roll_back(Connection& c) {
  if (c.in_transaction()) sqlite3_exec(c.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Commits, or rolls back and returns the commit's error text.
Status commit(Connection& c) {
  if (auto r = c.exec("COMMIT"); !r) {
    std::string text = r.error();
    roll_back(c);
    return std::unexpected(text);
  }
  return {};
}

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT"; a failure rolls back and
// keeps the failing statement's text.
template <class Body>
Status in_transaction(Connection& c, Body&& body) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return r;
  if (Status r = body(); !r) {
    roll_back(c);
    return r;
  }
  return commit(c);
}


// Integer column read into [lo, hi]; `index` counts from 0 like the statement's columns.
std::expected<std::int64_t, std::string> int_column(const Statement& s, int i, std::int64_t lo, std::int64_t hi) {
  if (s.column_type(i) != SQLITE_INTEGER)
    return std::unexpected("Invalid column type at index: " + std::to_string(i) + ", name: " +
                           sqlite3_column_name(s.get(), i));
  auto n = s.column_int(i);
  if (n < lo || n > hi) return std::unexpected("Integer " + std::to_string(n) + " is out of range at index " + std::to_string(i));
  return n;
}

std::expected<std::string, std::string> text_column(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_TEXT)
    return std::unexpected("Invalid column type at index: " + std::to_string(i) + ", name: " +
                           sqlite3_column_name(s.get(), i));
  return s.column_text(i);
}

}  // namespace

// ---- connections ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error() const { return db_error(db_); }

Status Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}
Status Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error() const { return db_error(db_); }

Status Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : error();
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  return Statement(db_, stmt);
}

std::expected<Connection, std::string> connect(const fs::path& catalog) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection c(raw);  // closes on every path out
  if (rc != SQLITE_OK) return std::unexpected(c.error());
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(c.error());
  if (auto r = c.exec(kSchema); !r) return std::unexpected(r.error());
  return c;
}

// ---- marks ----

namespace {
constexpr std::string_view kLabels[] = {"none", "red", "orange", "yellow", "green", "blue", "purple", "gray"};
}

bool valid(const Mark& m) {
  if (m.rating > 5) return false;
  if (m.pick < -1 || m.pick > 1) return false;
  for (auto l : kLabels)
    if (m.label == l) return true;
  return false;
}

base::OJson to_json(const Mark& m) {
  base::OJson o = base::OJson::object();
  o["path"] = base::lossy_utf8(m.path);
  o["rating"] = m.rating;
  o["label"] = base::lossy_utf8(m.label);
  o["pick"] = m.pick;
  return o;
}

std::expected<Mark, std::string> mark_from_json(const base::Json& v) {
  // A map, or the four values in this order; all four present before any is read.
  static constexpr const char* kKeys[] = {"path", "rating", "label", "pick"};
  base::fields::Record r(v, "struct Mark", kKeys);
  Mark m;
  m.path = r.text("path");
  m.rating = r.whole<std::uint8_t>("rating");
  m.label = r.text("label");
  m.pick = r.whole<std::int8_t>("pick");
  return r.result(std::move(m));
}

Status save(const fs::path& catalog, std::span<const Mark> marks) {
  for (const auto& m : marks)
    if (!valid(m)) return std::unexpected(kInvalidMark);
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return save(*c, marks);
}

Status save(Connection& c, std::span<const Mark> marks) {
  for (const auto& m : marks)
    if (!valid(m)) return std::unexpected(kInvalidMark);
  return in_transaction(c, [&]() -> Status {
    auto st = c.prepare(kSaveMark);
    if (!st) return std::unexpected(st.error());
    for (const auto& m : marks) {
      st->reset();
      if (auto r = st->bind_text(1, m.path); !r) return r;
      if (auto r = st->bind_int(2, m.rating); !r) return r;
      if (auto r = st->bind_text(3, m.label); !r) return r;
      if (auto r = st->bind_int(4, m.pick); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
}

std::expected<std::vector<Mark>, std::string> load(const fs::path& catalog, std::span<const std::string> paths,
                                                  std::vector<BadRow>* bad) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return load(*c, paths, bad);
}

std::expected<std::vector<Mark>, std::string> load(Connection& c, std::span<const std::string> paths,
                                                  std::vector<BadRow>* bad) {
  auto st = c.prepare(kLoadMark);
  if (!st) return std::unexpected(st.error());
  // All lookups read one snapshot (and skip a lock round per lookup); the
  // read ends on every way out, so the connection can serve again.
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  struct EndRead {
    Connection& c;
    Statement& st;
    ~EndRead() {
      st.reset();
      roll_back(c);  // nothing was written
    }
  } end_read{c, *st};
  std::vector<Mark> out;
  for (const auto& path : paths) {
    st->reset();
    if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // A damaged row (a rating of 300, a label that is not text) is reported
    // and passed over: the other photos' marks still load.
    auto p = text_column(*st, 0);
    auto rating = int_column(*st, 1, 0, 255);
    auto label = text_column(*st, 2);
    auto pick = int_column(*st, 3, -128, 127);
    std::string why = !p ? p.error() : !rating ? rating.error() : !label ? label.error() : !pick ? pick.error() : "";
    if (!why.empty()) {
      if (bad) bad->push_back({path, std::move(why)});
      continue;
    }
    out.push_back(Mark{std::move(*p), static_cast<std::uint8_t>(*rating), std::move(*label),
                       static_cast<std::int8_t>(*pick)});
  }
  return out;
}

// ---- viewed flags ----

Status mark_viewed(const fs::path& catalog, const std::string& path) {
  // A NUL byte would cut the path short and measure another file.
  if (base::has_nul(path)) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  auto bytes = static_cast<std::int64_t>(st.st_size);
  // Whole seconds since the epoch; a time before the epoch counts as 0.
  std::int64_t modified = st.st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  auto s = c->prepare(kMarkViewed);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->bind_text(1, path); !r) return r;
  if (auto r = s->bind_int(2, bytes); !r) return r;
  if (auto r = s->bind_int(3, modified); !r) return r;
  return s->run();
}

std::expected<std::vector<std::string>, std::string> viewed_among(const fs::path& catalog, std::span<const Seen> entries) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare(kViewed);
  if (!st) return std::unexpected(st.error());
  if (auto r = c->exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Any failure of one lookup only means this entry does not count.
    st->reset();
    if (!st->bind_text(1, e.path)) continue;
    auto row = st->step();
    if (!row || !*row) continue;
    auto bytes = int_column(*st, 0, 0, INT64_MAX);
    auto modified = int_column(*st, 1, 0, INT64_MAX);
    if (!bytes || !modified) continue;
    if (static_cast<std::uint64_t>(*bytes) == e.bytes && static_cast<std::uint64_t>(*modified) == e.modified)
      out.emplace_back(e.path);
  }
  st->reset();
  roll_back(*c);  // ends the read; nothing was written
  return out;
}

// ---- crop guides ----

base::OJson to_json(const Crop& c) {
  base::OJson o = base::OJson::object();
  o["x"] = c.x;
  o["y"] = c.y;
  o["width"] = c.width;
  o["height"] = c.height;
  return o;
}

std::expected<Crop, std::string> crop_from_json(const base::Json& v) {
  base::fields::Record r(v, "struct Crop");
  Crop c;
  c.x = r.number("x");
  c.y = r.number("y");
  c.width = r.number("width");
  c.height = r.number("height");
  return r.result(c);
}

bool valid(const Crop& c) {
  for (double v : {c.x, c.y, c.width, c.height})
    if (!std::isfinite(v)) return false;
  return c.x >= 0 && c.y >= 0 && c.width >= 0.01 && c.height >= 0.01 && c.x + c.width <= 1.000001 &&
         c.y + c.height <= 1.000001;
}

std::expected<std::optional<Crop>, std::string> load_crop(const fs::path& catalog, const std::string& path) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare(kLoadCrop);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Crop>();
  auto text = text_column(*st, 0);
  if (!text) return std::unexpected(text.error());
  base::Json j;
  try {
    j = base::Json::parse(*text);  // trailing non-space characters are an error
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto crop = crop_from_json(j);
  if (!crop) return std::unexpected(crop.error());
  return std::optional<Crop>(*crop);
}

Status save_crop(const fs::path& catalog, const std::string& path, const std::optional<Crop>& crop) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  if (!crop) {
    auto st = c->prepare(kClearCrop);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, path); !r) return r;
    return st->run();
  }
  if (!valid(*crop)) return std::unexpected(kInvalidCrop);
  auto st = c->prepare(kSaveCrop);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return r;
  if (auto r = st->bind_text(2, base::dump(to_json(*crop))); !r) return r;
  return st->run();
}

// ---- favourite folders ----

std::expected<std::vector<std::string>, std::string> favorites(const fs::path& catalog) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare(kFavorites);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto text = text_column(*st, 0);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
}

Status favorite(const fs::path& catalog, const std::string& path, bool add) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = c->prepare(add ? kAddFavorite : kRemoveFavorite);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return r;
  return st->run();
}

// ---- renames ----

Status rename_paths(const fs::path& catalog, const std::string& old_path, const std::string& new_path) {
  // An empty old path would match every absolute path ("" + "/" prefixes them all).
  if (old_path.empty()) return std::unexpected(base::kInvalidPath);
  if (old_path == new_path) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  // One transaction: a failure part-way leaves every table as it was.
  return in_transaction(*c, [&]() -> Status {
    // Rows already under the new name belong to files that are gone (the
    // folder is new or renamed there just now): the arriving rows win. Not
    // when one path lies inside the other, where a row can be both.
    const bool nested = new_path.starts_with(old_path + "/") || old_path.starts_with(new_path + "/");
    for (const char* table : kRenameTables) {
      if (nested) continue;
      std::string sql = std::string("DELETE FROM ") + table +
                        " WHERE (path=?2 OR substr(path,1,length(?2)+1)=?2||'/') AND EXISTS (SELECT 1 FROM " + table +
                        " AS o WHERE o.path=?1||substr(" + table + ".path,length(?2)+1))";
      auto st = c->prepare(sql);
      if (!st) return std::unexpected(st.error());
      if (auto r = st->bind_text(1, old_path); !r) return r;
      if (auto r = st->bind_text(2, new_path); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    for (const char* table : kRenameTables) {
      std::string sql = std::string("UPDATE OR IGNORE ") + table +
                        " SET path=?2||substr(path,length(?1)+1) WHERE path=?1 OR substr(path,1,length(?1)+1)=?1||'/'";
      auto st = c->prepare(sql);
      if (!st) return std::unexpected(st.error());
      if (auto r = st->bind_text(1, old_path); !r) return r;
      if (auto r = st->bind_text(2, new_path); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
}

Status drop_carried(const fs::path& catalog, const std::string& old_path, const std::string& new_path) {
  if (old_path.empty() || old_path == new_path) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_transaction(*c, [&]() -> Status {
    for (const char* table : kRenameTables) {
      std::string sql = std::string("DELETE FROM ") + table + " WHERE (path=?1 OR substr(path,1,length(?1)+1)=?1||'/')" +
                        " AND EXISTS (SELECT 1 FROM " + table + " AS n WHERE n.path=?2||substr(" + table +
                        ".path,length(?1)+1))";
      auto st = c->prepare(sql);
      if (!st) return std::unexpected(st.error());
      if (auto r = st->bind_text(1, old_path); !r) return r;
      if (auto r = st->bind_text(2, new_path); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
}

// ---- carrying classifications over ----

namespace {

// A path's components compared as paths: a root "/" first when absolute,
// then the named parts; empty and "." parts dropped (so doubled and trailing
// separators make no difference).
std::vector<std::string> parts(const std::string& text) {
  std::vector<std::string> out;
  if (!text.empty() && text[0] == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part(text.data() + i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The key of the first `n` components.
std::string key_of(const std::vector<std::string>& p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !(i == 1 && p[0] == "/")) out.push_back('/');
    out += p[i];
  }
  return out;
}

// The components from `from` on, as a relative path.
fs::path rest_of(const std::vector<std::string>& p, size_t from) {
  fs::path out;
  for (size_t i = from; i < p.size(); ++i) out /= p[i];
  return out;
}

bool has_parent(const std::vector<std::string>& p) { return p.size() >= 2; }

std::string stem_of(const std::string& name) {
  if (name == "..") return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The given path's folder, by its text: trailing separators and the last
// component dropped ("/a/b/" -> "/a", "/a" -> "/"); none for "/" or a bare name.
std::optional<fs::path> parent_text(const fs::path& given) {
  std::string t = given.native();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == "/" || t.empty()) return std::nullopt;
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  t.resize(slash);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t.empty()) t = "/";
  return fs::path(t);
}

using Lookup = std::unordered_map<std::string, std::vector<const fs::path*>>;

std::string pair_key(const std::string& folder, const std::string& name) { return folder + '\0' + name; }

// The keys under which the catalogue may know the file a transfer read, in
// order of preference: the texts the page used for exactly this file, texts
// derived from a selected folder above it, texts derived from a selected
// photo of the same shot (twin, sidecar), then the path itself.
std::vector<std::string> source_keys(const fs::path& source, const Lookup& by_path, const Lookup& by_stem,
                                     const Lookup& by_lower_name) {
  std::vector<std::string> keys;
  auto add = [&](const fs::path& p) {
    std::string text = base::path_text(p);
    for (const auto& k : keys)
      if (k == text) return;
    keys.push_back(std::move(text));
  };
  const auto p = parts(source.native());
  if (auto it = by_path.find(key_of(p, p.size())); it != by_path.end())
    for (const fs::path* g : it->second) add(*g);
  for (std::ptrdiff_t n = static_cast<std::ptrdiff_t>(p.size()) - 1; n >= 1; --n) {
    if (auto it = by_path.find(key_of(p, static_cast<size_t>(n))); it != by_path.end())
      for (const fs::path* g : it->second) add(*g / rest_of(p, static_cast<size_t>(n)));
  }
  if (has_parent(p)) {
    const std::string folder = key_of(p, p.size() - 1);
    const std::string& name = p.back();
    std::vector<const fs::path*> candidates;
    if (auto it = by_stem.find(pair_key(folder, stem_of(name))); it != by_stem.end())
      candidates = it->second;
    std::string lname = base::unicode_lower(base::lossy_utf8(name));
    if (lname.size() >= 4 && lname.ends_with(".xmp")) {
      if (auto it = by_lower_name.find(pair_key(folder, lname.substr(0, lname.size() - 4))); it != by_lower_name.end())
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    for (const fs::path* g : candidates)
      if (auto folder_of_g = parent_text(*g)) add(*folder_of_g / name);
  }
  add(source);
  return keys;
}

// Files the selection's paths under their canonical path, and under their
// folder with their stem and with their lower-cased name.
void index_sources(std::span<const Alias> sources, Lookup& by_path, Lookup& by_stem, Lookup& by_lower_name) {
  for (const auto& a : sources) {
    const auto p = parts(a.resolved.native());
    by_path[key_of(p, p.size())].push_back(&a.given);
    if (has_parent(p)) {
      const std::string folder = key_of(p, p.size() - 1);
      by_stem[pair_key(folder, stem_of(p.back()))].push_back(&a.given);
      by_lower_name[pair_key(folder, base::unicode_lower(base::lossy_utf8(p.back())))].push_back(&a.given);
    }
  }
}

// The key for the path a transfer wrote: the destination folder as the page
// named it, joined with the rest of the path.
std::string destination_key(const fs::path& destination, std::span<const Alias> destinations) {
  const auto d = parts(destination.native());
  for (const auto& a : destinations) {
    const auto r = parts(a.resolved.native());
    if (r.size() > d.size() || !std::equal(r.begin(), r.end(), d.begin())) continue;
    return base::path_text(a.given / rest_of(d, r.size()));
  }
  return base::path_text(destination);
}

}  // namespace

std::vector<Alias> transfer_aliases(std::span<const std::string> paths) {
  std::vector<Alias> out;
  for (const auto& text : paths) {
    if (base::has_nul(text)) continue;  // cannot name a file
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(text), ec);
    if (ec) continue;
    out.push_back(Alias{std::move(resolved), fs::path(text)});
  }
  return out;
}

Status carry_classifications(const fs::path& catalog, std::span<const Carried> items, std::span<const Alias> sources,
                             std::span<const Alias> destinations) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_transaction(*c, [&]() -> Status {
    Lookup by_path, by_stem, by_lower_name;
    index_sources(sources, by_path, by_stem, by_lower_name);
    Statement carry[3], clear[3];
    const char* sql[3] = {kCarryMarks, kCarryCrops, kCarryViewed};
    for (int i = 0; i < 3; ++i) {
      auto st = c->prepare(sql[i]);
      if (!st) return std::unexpected(st.error());
      carry[i] = std::move(*st);
      auto del = c->prepare(std::string("DELETE FROM ") + kFileTables[i] + " WHERE path=?1");
      if (!del) return std::unexpected(del.error());
      clear[i] = std::move(*del);
    }
    for (const auto& item : items) {
      const std::string to = destination_key(item.destination, destinations);
      const auto keys = source_keys(item.source, by_path, by_stem, by_lower_name);
      for (int i = 0; i < 3; ++i) {
        // The first key (in order of preference) that holds a row gives it;
        // none: the photo arrives without one, and a row left under its new
        // path by a file that was there before must not pass for its own.
        bool carried = false;
        for (const auto& from : keys) {
          if (from == to) {
            carried = true;  // the row is already where the photo is
            break;
          }
          carry[i].reset();
          if (auto r = carry[i].bind_text(1, from); !r) return r;
          if (auto r = carry[i].bind_text(2, to); !r) return r;
          if (auto r = carry[i].run(); !r) return r;
          if (sqlite3_changes(c->get()) > 0) {
            carried = true;
            break;
          }
        }
        // A file that was there already keeps the rows it was given there.
        if (carried || item.already_present) continue;
        clear[i].reset();
        if (auto r = clear[i].bind_text(1, to); !r) return r;
        if (auto r = clear[i].run(); !r) return r;
      }
    }
    return {};
  });
}

Status forget_sources(const fs::path& catalog, std::span<const Carried> items, std::span<const Alias> sources,
                      std::span<const Alias> destinations) {
  if (items.empty()) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_transaction(*c, [&]() -> Status {
    Lookup by_path, by_stem, by_lower_name;
    index_sources(sources, by_path, by_stem, by_lower_name);
    // A key some item now lives under is never one left behind.
    std::unordered_set<std::string> arrived;
    for (const auto& item : items) arrived.insert(destination_key(item.destination, destinations));
    Statement clear[3];
    for (int i = 0; i < 3; ++i) {
      auto del = c->prepare(std::string("DELETE FROM ") + kFileTables[i] + " WHERE path=?1");
      if (!del) return std::unexpected(del.error());
      clear[i] = std::move(*del);
    }
    for (const auto& item : items)
      for (const auto& key : source_keys(item.source, by_path, by_stem, by_lower_name)) {
        if (arrived.contains(key)) continue;
        for (auto& st : clear) {
          st.reset();
          if (auto r = st.bind_text(1, key); !r) return r;
          if (auto r = st.run(); !r) return r;
        }
      }
    return {};
  });
}

// ---- backups ----

namespace {

Status create_folder_all(const fs::path& folder) {
  const std::string& s = folder.native();
  for (size_t pos = 0; pos <= s.size();) {
    size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string prefix = s.substr(0, next);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(base::last_os_error());
    pos = next + 1;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error(EEXIST));
  return {};
}

// A failed copy is the catalogue's failure: a text that names the hidden
// copy (the database library names the file it was writing) names the
// catalogue instead.
std::string naming_catalog(std::string text, const fs::path& partial, const fs::path& catalog) {
  const std::string& from = partial.native();
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), catalog.native());
  return base::lossy_utf8(text);
}

// A regular file that starts with the database header.
bool is_database_file(const fs::path& p) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[sizeof kHeader];
  return ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kHeader, sizeof head) == 0;
}

constexpr const char* kPartialPrefix = ".catalog-";
constexpr const char* kPartialSuffix = ".partial";
// The backup being copied in beside the catalogue by restore_catalog.
constexpr const char* kRestorePrefix = ".catalog-restore-";

// Copies the catalogue into the empty database file `partial` through the
// database library's online backup, page by page while other connections
// keep writing marks (a copy that meets their lock waits and tries again,
// up to about 10 s), then compacts the copy and leaves it in the ordinary
// rollback mode, with nothing beside it.
Status copy_online(const fs::path& catalog, const fs::path& partial) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection from(raw);
  if (rc != SQLITE_OK) return std::unexpected(from.error());
  sqlite3_busy_timeout(from.get(), 5000);
  // A file that is no database at all fails here with the same text as
  // every other operation on it; a damaged one is named.
  if (auto r = from.exec("SELECT count(*) FROM sqlite_master"); !r) {
    if (sqlite3_errcode(from.get()) == SQLITE_NOTADB) return r;
    return std::unexpected(base::path_text(catalog) + ": " + r.error());
  }
  raw = nullptr;
  rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection to(raw);
  if (rc != SQLITE_OK) return std::unexpected(to.error());
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (backup == nullptr) return std::unexpected(to.error());
  for (int waited_ms = 0;;) {
    rc = sqlite3_backup_step(backup, 256);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waited_ms < 10000) {
      sqlite3_sleep(25);
      waited_ms += 25;
      continue;
    }
    break;
  }
  // Finishing gives the step's failure, if any, on the destination.
  if (sqlite3_backup_finish(backup) != SQLITE_OK || rc != SQLITE_DONE) {
    // Met while reading it page by page (a damaged catalogue): the text
    // names the catalogue.
    std::string text = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? sqlite3_errstr(rc) : to.error();
    return std::unexpected(base::path_text(catalog) + ": " + text);
  }
  return to.exec("PRAGMA journal_mode=DELETE; VACUUM;");
}

}  // namespace

void remove_stale_backups(const fs::path& catalog) {
  const auto parent = parent_text(catalog);
  if (!parent) return;
  const fs::path folder = *parent / "backups";
  base::remove_stale_temporaries(folder, kPartialPrefix, kPartialSuffix);
  base::remove_stale_temporaries(*parent, kRestorePrefix);
  // The journal of a copy that died while it was compacted, once its copy
  // is gone; and the hidden copies of earlier versions, which were named by
  // a UUID and never held locked.
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kPartialPrefix)) continue;
    const std::string_view middle = std::string_view(name).substr(std::strlen(kPartialPrefix));
    if (name.ends_with(std::string(kPartialSuffix) + "-journal")) {
      const std::string copy = it->path().native().substr(0, it->path().native().size() - 8);
      if (::access(copy.c_str(), F_OK) != 0) gone.push_back(it->path());
    } else if (middle.size() == 36 + std::strlen(kPartialSuffix) && name.ends_with(kPartialSuffix)) {
      gone.push_back(it->path());
    }
  }
  for (const auto& p : gone) ::unlink(p.c_str());
}

std::expected<std::string, std::string> backup_catalog(const fs::path& catalog, bool pre_upgrade) {
  // No folder to hold "backups": an empty path, or a bare root.
  const auto p = parts(catalog.native());
  if (p.empty() || (p.size() == 1 && p[0] == "/")) return std::unexpected(base::kInvalidPath);
  const fs::path folder = parent_text(catalog).value_or(fs::path()) / "backups";
  if (auto r = create_folder_all(folder); !r) return std::unexpected(r.error());

  const fs::path target =
      folder / (pre_upgrade ? std::string(kPreUpgradeBackup) : "catalog-" + base::uuid_v4() + ".sqlite");
  const std::string target_text = base::path_text(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // An empty file is the name claim of a backup interrupted on a volume
    // without exclusive rename or hard links (a database is never empty):
    // it is no backup and gives way to one.
    if (!(S_ISREG(st.st_mode) && st.st_size == 0)) return target_text;  // written before: once only
    if (::unlink(target.c_str()) != 0) return std::unexpected(base::last_os_error());
  }
  if (::stat(catalog.c_str(), &st) != 0) return target_text;  // nothing to copy yet
  // Only a file can hold a database: an empty one, or a device or pipe in
  // the catalogue's place, has nothing to keep, and a copy of it would pass
  // for a backup.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return target_text;

  // The copy goes to a hidden name first and gets its final name only when
  // complete, so an interrupted or failed copy never passes for a backup.
  // The hidden file is held locked while it is written: one left by a run
  // that died is removed at start-up (remove_stale_backups).
  auto temp = base::TempFile::create(folder, kPartialPrefix, kPartialSuffix);
  if (!temp) return std::unexpected(temp.error());
  const fs::path partial = temp->path();
  auto failed = [&](const std::string& text) -> std::unexpected<std::string> {
    temp->dispose();
    std::error_code ec;
    fs::remove(fs::path(partial.native() + "-journal"), ec);
    return std::unexpected(naming_catalog(text, partial, catalog));
  };
  if (auto r = copy_online(catalog, partial); !r) return failed(r.error());
  if (!is_database_file(partial)) return failed(base::path_text(catalog) + ": the copy is not a database");
  if (auto r = base::flush_file(partial); !r) return failed(r.error());
  if (int e = base::publish_noreplace(partial, target); e != 0) {
    (void)failed("");
    // Another call wrote the pre-upgrade copy in the meantime: it stays.
    if (::stat(target.c_str(), &st) == 0) return target_text;
    return std::unexpected(base::os_error(e));
  }
  // The hidden name is gone: the handle is closed, nothing else removed.
  if (int fd = temp->take_handle(); fd >= 0) ::close(fd);
  (void)base::flush_folder(folder);
  return target_text;
}

// ---- start-up ----

Status check_catalog(const fs::path& catalog) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0) return {};
  return std::unexpected(base::path_text(catalog) + ": " + kCatalogEmpty);
}

std::optional<fs::path> newest_backup(const fs::path& catalog) {
  const auto parent = parent_text(catalog);
  if (!parent) return std::nullopt;
  std::optional<fs::path> best;
  struct timespec best_time {};
  std::error_code ec;
  for (fs::directory_iterator it(*parent / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("catalog-") || !name.ends_with(".sqlite") || !is_database_file(it->path())) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (!best || st.st_mtim.tv_sec > best_time.tv_sec ||
        (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec)) {
      best = it->path();
      best_time = st.st_mtim;
    }
  }
  return best;
}

Status restore_catalog(const fs::path& catalog, const std::optional<fs::path>& backup) {
  const auto parent = parent_text(catalog);
  if (!parent) return std::unexpected(base::kInvalidPath);
  const fs::path folder = *parent / "backups";
  if (auto r = create_folder_all(folder); !r) return r;
  // The backup is copied in first, under a hidden name beside the catalogue:
  // if that fails, the damaged catalogue is still where it was.
  std::optional<base::TempFile> copy;
  if (backup) {
    auto temp = base::TempFile::create(*parent, kRestorePrefix);
    if (!temp) return std::unexpected(temp.error());
    auto bytes = base::read_file(*backup);
    if (!bytes) return std::unexpected(bytes.error());
    if (int e = base::write_all(temp->fd(), bytes->data(), bytes->size()); e != 0) return std::unexpected(base::os_error(e));
    if (int e = base::flush_fd(temp->fd()); e != 0) return std::unexpected(base::os_error(e));
    if (!is_database_file(temp->path())) return std::unexpected(base::path_text(*backup) + ": not a database");
    copy = std::move(*temp);
  }
  const std::string aside = "damaged-" + base::uuid_v4() + "-" + catalog.filename().native();
  auto put_aside = [&](const char* part) -> Status {
    const fs::path from = catalog.native() + part;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return {};
    if (int e = base::publish_noreplace(from, folder / (aside + part)); e != 0) return std::unexpected(base::os_error(e));
    return {};
  };
  // The journal files first: they belong to the damaged file and must never
  // be read together with the restored one.
  for (const char* part : {"-wal", "-shm"})
    if (auto r = put_aside(part); !r) return r;
  // The damaged file gets its second name in "backups" first and the copy
  // then replaces it in one rename, so the catalogue's name never stands
  // empty (a start in between would begin a new, empty catalogue). Where
  // the volume makes no hard links, it is moved aside instead.
  struct stat st {};
  if (!copy) {
    if (auto r = put_aside(""); !r) return r;
  } else if (::lstat(catalog.c_str(), &st) == 0) {
    const fs::path kept = folder / aside;
    if (::link(catalog.c_str(), kept.c_str()) != 0) {
      const int e = errno;
      if (e != EPERM && e != ENOTSUP && e != EXDEV && e != EMLINK && e != ENOSYS) return std::unexpected(base::os_error(e));
      if (auto r = put_aside(""); !r) return r;
    }
  }
  if (copy) {
    if (::rename(copy->path().c_str(), catalog.c_str()) != 0) return std::unexpected(base::last_os_error());
    if (int fd = copy->take_handle(); fd >= 0) ::close(fd);
  }
  (void)base::flush_folder(*parent);
  (void)base::flush_folder(folder);
  return {};
}

}  // namespace store
