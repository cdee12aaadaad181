// Marks, viewed flags, crop guides and favourite folders: the catalogue's
// rows, each read and written on its own connection.
#include "library/store.hpp"

#include <sys/stat.h>

#include <cmath>

#include "base/fields.hpp"
#include "base/text.hpp"
#include "library/codes.hpp"
#include "library/store_internal.hpp"

namespace store {

namespace {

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

}  // namespace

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

}  // namespace store
