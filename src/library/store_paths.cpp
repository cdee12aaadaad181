// Renames of stored paths and the carry-over of classifications after a
// transfer: which rows follow a file or a folder to its new path.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/codes.hpp"
#include "base/text.hpp"
#include "library/store.hpp"
#include "library/store_internal.hpp"

namespace store {

namespace {

// The arriving photo's row replaces whatever the catalogue still holds under
// its new path: such a row belongs to a file that is no longer there (one
// moved away, or a card's earlier photo of the same name).
constexpr const char* kCarryMarks = "INSERT OR REPLACE INTO marks SELECT ?2,rating,label,pick FROM marks WHERE path=?1";
constexpr const char* kCarryCrops = "INSERT OR REPLACE INTO image_edits SELECT ?2,crop FROM image_edits WHERE path=?1";
constexpr const char* kCarryViewed = "INSERT OR REPLACE INTO viewed SELECT ?2,bytes,modified FROM viewed WHERE path=?1";
// A file that was there already keeps what it was given there: the arriving
// rows only fill in where it has none.
constexpr const char* kFillMarks = "INSERT OR IGNORE INTO marks SELECT ?2,rating,label,pick FROM marks WHERE path=?1";
constexpr const char* kFillCrops = "INSERT OR IGNORE INTO image_edits SELECT ?2,crop FROM image_edits WHERE path=?1";
constexpr const char* kFillViewed = "INSERT OR IGNORE INTO viewed SELECT ?2,bytes,modified FROM viewed WHERE path=?1";
// The tables whose rows follow one file; the same order as the carry statements.
constexpr const char* kFileTables[] = {"marks", "image_edits", "viewed"};
// A row's values as one text, to tell whether it changed since it was carried.
constexpr const char* kValueMarks = "SELECT quote(rating)||','||quote(label)||','||quote(pick) FROM marks WHERE path=?1";
constexpr const char* kValueCrops = "SELECT quote(crop) FROM image_edits WHERE path=?1";
constexpr const char* kValueViewed = "SELECT quote(bytes)||','||quote(modified) FROM viewed WHERE path=?1";

// Only these table names are ever put into statement text.
constexpr const char* kRenameTables[] = {"marks", "image_edits", "viewed", "favorites"};

}  // namespace

// ---- path texts ----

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

std::optional<fs::path> parent_text(const fs::path& given) {
  std::string t = given.native();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == "/" || t.empty()) return std::nullopt;
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  t.resize(slash);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t.empty()) return fs::path("/");
  return fs::path(t);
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

namespace {

// The prepared statements of one carry-over connection.
struct CarryStatements {
  Statement replace[3], fill[3], clear[3], value[3];
};

std::expected<CarryStatements, std::string> prepare_carry(Connection& c) {
  CarryStatements out;
  const char* replace[3] = {kCarryMarks, kCarryCrops, kCarryViewed};
  const char* fill[3] = {kFillMarks, kFillCrops, kFillViewed};
  const char* value[3] = {kValueMarks, kValueCrops, kValueViewed};
  for (int i = 0; i < 3; ++i) {
    auto v = c.prepare(value[i]);
    if (!v) return std::unexpected(v.error());
    out.value[i] = std::move(*v);
    auto r = c.prepare(replace[i]);
    if (!r) return std::unexpected(r.error());
    out.replace[i] = std::move(*r);
    auto f = c.prepare(fill[i]);
    if (!f) return std::unexpected(f.error());
    out.fill[i] = std::move(*f);
    auto del = c.prepare(std::string("DELETE FROM ") + kFileTables[i] + " WHERE path=?1");
    if (!del) return std::unexpected(del.error());
    out.clear[i] = std::move(*del);
  }
  return out;
}

Status run_bound(Statement& st, const std::string& a, const std::string* b = nullptr) {
  st.reset();
  if (auto r = st.bind_text(1, a); !r) return r;
  if (b)
    if (auto r = st.bind_text(2, *b); !r) return r;
  return st.run();
}

// How one item's rows reach its destination key.
enum class Carry {
  Arrive,     // the arriving photo's rows win; none: a stale row there goes
  Newer,      // only rows the source holds now, written since the last carry: they win
};

using Rows = CarrySnapshot::Rows;

// The values of the row under `key` in table `i`, if it holds one.
std::expected<std::optional<std::string>, std::string> row_value(CarryStatements& st, int i, const std::string& key) {
  Statement& q = st.value[i];
  q.reset();
  if (auto r = q.bind_text(1, key); !r) return std::unexpected(r.error());
  auto row = q.step();
  if (!row) return std::unexpected(row.error());
  std::optional<std::string> out;
  if (*row) out = q.column_text(0);
  // Reset at once: a statement left stepping would keep its read open past
  // the commit, and the next write lock would find the catalogue changed.
  q.reset();
  return out;
}

// Carries one item's rows from the first of its source keys that holds one
// (in order of preference) to `to`. A destination that held the same file
// already keeps its own rows: the source's only fill in.
//
// `since` is what the source held at the last carry: then only a row that
// changed since is copied, and a row the source no longer holds goes from
// the destination only while it is still the one carried there (a mark the
// copy got since is the newer one). `taken` receives what the source holds.
Status carry_one(CarryStatements& st, const std::vector<std::string>& keys, const std::string& to,
                 bool already_present, Carry how, const Rows* since = nullptr, Rows* taken = nullptr) {
  for (int i = 0; i < 3; ++i) {
    // The first key holding a row, and that row.
    const std::string* holder = nullptr;
    std::optional<std::string> now;
    bool here = false;  // the row is already where the photo is
    for (const auto& from : keys) {
      if (from == to) {
        here = true;
        break;
      }
      auto v = row_value(st, i, from);
      if (!v) return std::unexpected(v.error());
      if (*v) {
        holder = &from;
        now = std::move(*v);
        break;
      }
    }
    if (taken) (*taken)[i] = now;
    if (here) continue;
    if (already_present) {
      if (holder)
        if (auto r = run_bound(st.fill[i], *holder, &to); !r) return r;
      continue;
    }
    if (how == Carry::Newer && since) {
      const auto& then = (*since)[i];
      if (now && now != then) {
        if (auto r = run_bound(st.replace[i], *holder, &to); !r) return r;
      } else if (!now && then) {
        // Cleared at the source since: the destination loses the row it
        // was given, not one it got on its own since.
        auto mine = row_value(st, i, to);
        if (!mine) return std::unexpected(mine.error());
        if (*mine == then)
          if (auto r = run_bound(st.clear[i], to); !r) return r;
      }
      continue;
    }
    if (holder) {
      if (auto r = run_bound(st.replace[i], *holder, &to); !r) return r;
      continue;
    }
    // None: the photo arrives without one, and a row left under its new
    // path by a file that was there before must not pass for its own.
    if (how == Carry::Newer) continue;
    if (auto r = run_bound(st.clear[i], to); !r) return r;
  }
  return {};
}

// What the item arriving at `to` held at the last carry, if it was noted.
const Rows* since_carry(const CarrySnapshot* snapshot, const std::string& to) {
  if (!snapshot) return nullptr;
  auto it = snapshot->rows.find(to);
  return it == snapshot->rows.end() ? nullptr : &it->second;
}

// Removes the rows under an item's source keys, never under a key some item
// arrived at.
Status forget_keys(CarryStatements& st, const std::vector<std::string>& keys,
                   const std::unordered_set<std::string>& arrived) {
  for (const auto& key : keys) {
    if (arrived.contains(key)) continue;
    for (auto& del : st.clear)
      if (auto r = run_bound(del, key); !r) return r;
  }
  return {};
}

}  // namespace

Status carry_classifications(const fs::path& catalog, std::span<const Carried> items, std::span<const Alias> sources,
                             std::span<const Alias> destinations, CarrySnapshot* snapshot) {
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  CarrySnapshot fresh;
  Status done = in_transaction(*c, [&]() -> Status {
    Lookup by_path, by_stem, by_lower_name;
    index_sources(sources, by_path, by_stem, by_lower_name);
    auto st = prepare_carry(*c);
    if (!st) return std::unexpected(st.error());
    for (const auto& item : items) {
      const std::string to = destination_key(item.destination, destinations);
      const auto keys = source_keys(item.source, by_path, by_stem, by_lower_name);
      Rows taken;
      if (auto r = carry_one(*st, keys, to, item.already_present, Carry::Arrive, nullptr, &taken); !r) return r;
      if (snapshot) fresh.rows[to] = std::move(taken);
    }
    return {};
  });
  // Only a carry that was committed is what later carries compare with.
  if (done && snapshot) *snapshot = std::move(fresh);
  return done;
}

Status forget_sources(const fs::path& catalog, std::span<const Carried> items, std::span<const Alias> sources,
                      std::span<const Alias> destinations, const CarrySnapshot* snapshot) {
  if (items.empty()) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_transaction(*c, [&]() -> Status {
    Lookup by_path, by_stem, by_lower_name;
    index_sources(sources, by_path, by_stem, by_lower_name);
    std::unordered_set<std::string> arrived;
    for (const auto& item : items) arrived.insert(destination_key(item.destination, destinations));
    auto st = prepare_carry(*c);
    if (!st) return std::unexpected(st.error());
    for (const auto& item : items) {
      const auto keys = source_keys(item.source, by_path, by_stem, by_lower_name);
      // Rows written under the old path while the photo was on its way are
      // the newest it has: they follow it before the old path is forgotten.
      const std::string to = destination_key(item.destination, destinations);
      if (auto r = carry_one(*st, keys, to, item.already_present, Carry::Newer, since_carry(snapshot, to)); !r)
        return r;
      if (auto r = forget_keys(*st, keys, arrived); !r) return r;
    }
    return {};
  });
}

struct KeyFinder::Index {
  Lookup by_path, by_stem, by_lower_name;
};

KeyFinder::KeyFinder(std::vector<Alias> sources, std::vector<Alias> destinations)
    : sources_(std::move(sources)), destinations_(std::move(destinations)), index_(std::make_unique<Index>()) {
  index_sources(sources_, index_->by_path, index_->by_stem, index_->by_lower_name);
}
KeyFinder::~KeyFinder() = default;

std::vector<std::string> KeyFinder::source_keys(const fs::path& source) const {
  return store::source_keys(source, index_->by_path, index_->by_stem, index_->by_lower_name);
}

std::string KeyFinder::destination_key(const fs::path& destination) const {
  return store::destination_key(destination, destinations_);
}

Status carry_noted(const fs::path& catalog, std::span<const Removed> copies) {
  if (copies.empty()) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_immediate_transaction(*c, [&]() -> Status {
    auto st = prepare_carry(*c);
    if (!st) return std::unexpected(st.error());
    for (const auto& copy : copies)
      if (auto done = carry_one(*st, copy.keys, copy.destination, false, Carry::Arrive); !done) return done;
    return {};
  });
}

Status forget_removed(const fs::path& catalog, std::span<const Removed> removed) {
  if (removed.empty()) return {};
  auto c = connect(catalog);
  if (!c) return std::unexpected(c.error());
  return in_immediate_transaction(*c, [&]() -> Status {
    std::unordered_set<std::string> arrived;
    for (const auto& r : removed) arrived.insert(r.destination);
    auto st = prepare_carry(*c);
    if (!st) return std::unexpected(st.error());
    for (const auto& r : removed) {
      if (!r.replaced) {
        // A committed removal left nothing under the keys: a row there now
        // was written after the photo left.
        const Rows* since = r.since && !r.done ? &*r.since : nullptr;
        if (auto done = carry_one(*st, r.keys, r.destination, false, Carry::Newer, since); !done) return done;
        if (auto done = forget_keys(*st, r.keys, arrived); !done) return done;
        continue;
      }
      // Committed before another file took the name: every row under the
      // keys is that file's own.
      if (r.done) continue;
      for (int i = 0; i < 3; ++i) {
        if (!r.rows[i]) continue;  // the removed photo had none: any row there is the new one's
        bool carried = false;
        for (const auto& key : r.keys) {
          if (arrived.contains(key)) continue;
          auto now = row_value(*st, i, key);
          if (!now) return std::unexpected(now.error());
          if (*now != r.rows[i]) continue;
          if (!carried)
            if (auto done = run_bound(st->replace[i], key, &r.destination); !done) return done;
          carried = true;
          if (auto done = run_bound(st->clear[i], key); !done) return done;
        }
      }
    }
    return {};
  });
}

struct MoveCarrier::State {
  Connection connection;
  CarrySnapshot* snapshot = nullptr;
  std::optional<CarryStatements> statements;
  Lookup by_path, by_stem, by_lower_name;
  std::unordered_set<std::string> arrived;
};

MoveCarrier::MoveCarrier(fs::path catalog, std::vector<Alias> sources, std::vector<Alias> destinations)
    : catalog_(std::move(catalog)), sources_(std::move(sources)), destinations_(std::move(destinations)) {}
MoveCarrier::~MoveCarrier() = default;

Status MoveCarrier::open(std::span<const Carried> items, CarrySnapshot* snapshot) {
  auto c = connect(catalog_);
  if (!c) return std::unexpected(c.error());
  state_ = std::make_unique<State>();
  state_->connection = std::move(*c);
  auto st = prepare_carry(state_->connection);
  if (!st) {
    state_.reset();
    return std::unexpected(st.error());
  }
  state_->statements = std::move(*st);
  state_->snapshot = snapshot;
  index_sources(sources_, state_->by_path, state_->by_stem, state_->by_lower_name);
  for (const auto& item : items) state_->arrived.insert(destination_key(item.destination, destinations_));
  return {};
}

Status MoveCarrier::leave(const Carried& item, const std::function<Status()>& remove,
                          const std::function<Status(const Removed&)>& note) {
  if (!state_) return std::unexpected(std::string("the catalogue is not open"));
  Connection& c = state_->connection;
  // The write lock first: no mark can be written under the old path
  // between the carry and the forgetting (the page's and another
  // instance's writes wait for it).
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
  const auto keys = source_keys(item.source, state_->by_path, state_->by_stem, state_->by_lower_name);
  const std::string to = destination_key(item.destination, destinations_);
  Status done;
  if (note) {
    Removed noted{keys, to, {}, false, {}, false};
    if (const Rows* since = since_carry(state_->snapshot, to)) noted.since = *since;
    for (int i = 0; i < 3 && done; ++i)
      for (const auto& key : keys) {
        if (key == to) break;
        auto v = row_value(*state_->statements, i, key);
        if (!v) {
          done = std::unexpected(v.error());
          break;
        }
        if (*v) {
          noted.rows[i] = std::move(*v);
          break;
        }
      }
    if (done) done = note(noted);
  }
  if (done)
    done = carry_one(*state_->statements, keys, to, item.already_present, Carry::Newer,
                     since_carry(state_->snapshot, to));
  if (done) done = forget_keys(*state_->statements, keys, state_->arrived);
  // Removed inside the transaction: a source that cannot be removed (a
  // locked card) keeps its rows; a run that dies before the commit has its
  // removal noted, and the next run lets the rows follow.
  if (done) done = remove();
  if (!done) {
    roll_back(c);
    return done;
  }
  auto committed = commit(c);
  // The old keys are forgotten: a row written under them from now on is
  // newer than anything the photo has.
  if (committed && state_->snapshot) state_->snapshot->rows[to] = Rows{};
  return committed;
}

}  // namespace store
