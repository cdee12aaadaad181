// The catalogue: one SQLite file keyed by the page's path texts, holding
// classifications (marks), viewed flags, crop guides and favourite folders.
//
// Every function takes the catalogue path first, opens its own connection
// (5 s busy time-out, write-ahead log, tables created when missing), does its
// work and closes the connection before it returns (`save` and `load` also
// run on a connection the caller keeps). Nothing is cached. Error
// texts are codes ("INVALID_MARK", "INVALID_CROP", "INVALID_PATH") or the
// database's / operating system's own message, passed on unchanged.
#pragma once
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace store {

namespace fs = std::filesystem;
using base::Status;

// ---- connections ----

// One prepared statement; finalised when dropped. Parameters count from 1.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view text);
  Status bind_int(int index, std::int64_t value);
  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps until done (rows are skipped).
  Status run();
  // Ready for new bindings and steps.
  void reset();

  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string column_text(int i) const;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  std::string error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// An open catalogue connection; closed when dropped.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The database's message for the last failure on this connection.
  std::string error() const;
  // Runs a batch of statements without parameters.
  Status exec(const char* sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Inside an open transaction (not in autocommit mode).
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Opens the catalogue for reading and writing (created when missing; its
// folder must exist), sets the 5 s busy time-out and runs the schema batch.
std::expected<Connection, std::string> connect(const fs::path& catalog);

// ---- marks ----

// The classification of one photo. Valid: rating 0-5, pick -1/0/1, label one
// of "none" "red" "orange" "yellow" "green" "blue" "purple" "gray". Only
// `save` enforces it; a stored mark is returned as stored.
struct Mark {
  std::string path;
  std::uint8_t rating = 0;
  std::string label = "none";
  std::int8_t pick = 0;
  bool operator==(const Mark&) const = default;
};

base::OJson to_json(const Mark& mark);
// An object with "path", "rating", "label", "pick" (other keys ignored), or
// a four-element array in that order. Error: the reader's description.
std::expected<Mark, std::string> mark_from_json(const base::Json& value);
bool valid(const Mark& mark);

// All or nothing, in one transaction. "INVALID_MARK" before the catalogue is
// opened when any mark is invalid. A later mark for the same path wins.
Status save(const fs::path& catalog, std::span<const Mark> marks);
// A stored row that cannot be a mark: its path and what is wrong with it.
struct BadRow {
  std::string path;
  std::string reason;
};

// The stored marks of the given paths, in their order (paths without a row
// give nothing; a path given twice comes back twice), read from one snapshot.
// A row that cannot be read as a mark (rating 300, say) gives nothing and is
// listed in `bad` when given.
std::expected<std::vector<Mark>, std::string> load(const fs::path& catalog, std::span<const std::string> paths,
                                                  std::vector<BadRow>* bad = nullptr);
// The same two on a connection the caller keeps open (left outside any
// transaction, whatever the outcome).
Status save(Connection& connection, std::span<const Mark> marks);
std::expected<std::vector<Mark>, std::string> load(Connection& connection, std::span<const std::string> paths,
                                                  std::vector<BadRow>* bad = nullptr);

// ---- viewed flags ----

// Records the photo's size and modification second (links followed).
Status mark_viewed(const fs::path& catalog, const std::string& path);

// What `viewed` reads of an entry the page sends back.
struct Seen {
  std::string_view path;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
};
std::expected<std::vector<std::string>, std::string> viewed_among(const fs::path& catalog, std::span<const Seen> entries);

// The paths of the entries (records with `path`, `bytes`, `modified`, such as
// browser entries) that were viewed and have not changed since, in order.
template <class Entries>
std::expected<std::vector<std::string>, std::string> viewed(const fs::path& catalog, const Entries& entries) {
  std::vector<Seen> seen;
  seen.reserve(std::size(entries));
  for (const auto& e : entries) seen.push_back(Seen{e.path, e.bytes, e.modified});
  return viewed_among(catalog, seen);
}

// ---- crop guides ----

// Edges and size as fractions of the image's width and height.
struct Crop {
  double x = 0, y = 0, width = 1, height = 1;
  bool operator==(const Crop&) const = default;
};

base::OJson to_json(const Crop& crop);
// An object with four numbers "x", "y", "width", "height" (other keys ignored).
std::expected<Crop, std::string> crop_from_json(const base::Json& value);
// Finite, x,y >= 0, width,height >= 0.01, x+width and y+height <= 1.000001.
bool valid(const Crop& crop);

std::expected<std::optional<Crop>, std::string> load_crop(const fs::path& catalog, const std::string& path);
// A crop stores or replaces the guide ("INVALID_CROP" when invalid); none
// removes it.
Status save_crop(const fs::path& catalog, const std::string& path, const std::optional<Crop>& crop);

// ---- favourite folders ----

// Every favourite, in the database's binary text order.
std::expected<std::vector<std::string>, std::string> favorites(const fs::path& catalog);
// Adds (a present one stays once) or removes (a missing one is fine).
Status favorite(const fs::path& catalog, const std::string& path, bool add);

// ---- renames and carrying over after transfers ----

// Moves every row stored under `old_path`, or below it ("old/..."), to
// `new_path` in marks, image_edits, viewed and favorites, in one transaction.
// A row already under the new key is replaced by the arriving one (unless one
// path lies inside the other: then the row already there stays). An empty old path is
// "INVALID_PATH"; old equal to new changes nothing.
Status rename_paths(const fs::path& catalog, const std::string& old_path, const std::string& new_path);
// After a move whose rows were carried to the new folder: removes the rows
// still stored under `old_path` (or below it) whose twin under `new_path`
// exists. A row without a twin stays.
Status drop_carried(const fs::path& catalog, const std::string& old_path, const std::string& new_path);

// (canonical path, the path as the caller gave it).
struct Alias {
  fs::path resolved;
  fs::path given;
};
// The aliases of the paths that resolve, in order; the others are left out.
std::vector<Alias> transfer_aliases(std::span<const std::string> paths);

// One written file of a transfer: the path it read and the path it wrote.
struct Carried {
  fs::path source;
  fs::path destination;
  // The destination held these very bytes before the transfer (taken as
  // done, nothing arrived): its own rows stay unless the source has some.
  bool already_present = false;
};
// Copies marks, crop guides and viewed rows of each item to its destination
// key, in one transaction; see the .cpp for how the keys are found through
// the aliases. The arriving photo's rows win: a row already under the
// destination key is replaced, or removed when the photo has none. A
// destination that held the same file already keeps its rows; the source's
// only fill in where it has none.
//
// With `snapshot`, what each item's source held (by destination key) is
// noted there once the carry is committed: later carries of the same run
// then copy only what changed at the source since, and never take back a
// mark the copy got meanwhile.
struct CarrySnapshot {
  // marks, crop guide, viewed: the row's values, or none.
  using Rows = std::array<std::optional<std::string>, 3>;
  std::unordered_map<std::string, Rows> rows;
};
Status carry_classifications(const fs::path& catalog, std::span<const Carried> items,
                             std::span<const Alias> sources, std::span<const Alias> destinations,
                             CarrySnapshot* snapshot = nullptr);

// After a move removed the sources: rows written under an item's source
// keys since they were carried (the newest it has) follow it, then the
// marks, crop guides and viewed rows still stored under its source keys
// (never under a key an item arrived at) are removed, in one transaction.
// With `snapshot`, only rows changed since that carry follow (see above).
Status forget_sources(const fs::path& catalog, std::span<const Carried> items, std::span<const Alias> sources,
                      std::span<const Alias> destinations, const CarrySnapshot* snapshot = nullptr);

// A source a move removed, as the run's record notes it: every key the
// catalogue may hold its rows under (the path itself, the texts the page
// gave for it, those derived from a chosen folder or from its twin), the key
// of the copy that holds it, and the rows it had when it was removed (marks,
// crop guide, viewed: their values, or none).
struct Removed {
  std::vector<std::string> keys;
  std::string destination;
  std::array<std::optional<std::string>, 3> rows;
  // Another file has taken the source's name since (a card formatted and
  // filled again): rows under the keys are that photo's unless they are
  // still the removed one's.
  bool replaced = false;
  // What the copy held at the last carry before the removal, if noted: only
  // rows the source changed since follow (a mark the copy got since stays).
  std::optional<CarrySnapshot::Rows> since;
  // The removal was committed: rows under the keys were written after the
  // photo left.
  bool done = false;
};
// The keys of a transfer's files, found as the carry-overs find them.
class KeyFinder {
 public:
  KeyFinder(std::vector<Alias> sources, std::vector<Alias> destinations);
  ~KeyFinder();
  KeyFinder(const KeyFinder&) = delete;
  KeyFinder& operator=(const KeyFinder&) = delete;
  // Every key the rows of the file a transfer read may be under, in order
  // of preference, and the key of the path it wrote.
  std::vector<std::string> source_keys(const fs::path& source) const;
  std::string destination_key(const fs::path& destination) const;

 private:
  struct Index;
  std::vector<Alias> sources_, destinations_;
  std::unique_ptr<Index> index_;
};

// Gives copies a run that died made their sources' rows, as that run would
// have at its end, in one transaction: from the first of `keys` holding
// one; none there: a row under the copy's key goes (it is an earlier
// photo's). `rows` and `replaced` are not used.
Status carry_noted(const fs::path& catalog, std::span<const Removed> copies);

// Settles removals a run that died noted, in one transaction: for a source
// whose name is free, the rows written under its keys since they were
// carried (the newest it has) follow its copy, then every row under its
// keys goes; for a replaced one, only the rows under its keys that are still
// the ones it had when it was removed follow its copy and go. Rows under a
// key some copy arrived at stay.
Status forget_removed(const fs::path& catalog, std::span<const Removed> removed);

// A move's carry-over source by source: right before each source file is
// removed, its rows written since the carry-over follow it and the rows
// under its old keys are forgotten, in one transaction that holds the
// catalogue's write lock, so a mark saved at any moment (by this process or
// another) ends on the photo wherever it lives. Keeps one connection open.
class MoveCarrier {
 public:
  MoveCarrier(fs::path catalog, std::vector<Alias> sources, std::vector<Alias> destinations);
  ~MoveCarrier();
  MoveCarrier(const MoveCarrier&) = delete;
  MoveCarrier& operator=(const MoveCarrier&) = delete;
  // Opens the catalogue; `items` are every file of the run (a key one of
  // them arrives at is never forgotten).
  // With `snapshot` (the batch carry's, kept by the caller), only rows
  // changed since follow; each item left is noted there as settled.
  Status open(std::span<const Carried> items, CarrySnapshot* snapshot = nullptr);
  // Carries and forgets the item's rows and calls `remove` (which unlinks
  // the source) inside one transaction, committed only when `remove`
  // succeeded; returns the first failure. `note`, when given, gets the keys
  // and rows the source has under the write lock, before anything changes
  // (for the run's record of removals); its failure ends the transaction.
  Status leave(const Carried& item, const std::function<Status()>& remove,
               const std::function<Status(const Removed&)>& note = {});

 private:
  struct State;
  fs::path catalog_;
  std::vector<Alias> sources_, destinations_;
  std::unique_ptr<State> state_;
};

// The same for any list of records with `source` and `destination` (such as
// transfer items).
template <class Items>
Status transfer_classifications_with_aliases(const fs::path& catalog, const Items& items,
                                             std::span<const Alias> sources, std::span<const Alias> destinations) {
  std::vector<Carried> carried;
  carried.reserve(std::size(items));
  for (const auto& i : items) {
    Carried c{fs::path(i.source), fs::path(i.destination)};
    if constexpr (requires { i.already_present; }) c.already_present = i.already_present;
    carried.push_back(std::move(c));
  }
  return carry_classifications(catalog, carried, sources, destinations);
}

// ---- backups ----

inline constexpr const char* kPreUpgradeBackup = "catalog-before-1.1.0.sqlite";

// A compacted copy of the catalogue in "backups" beside it: the fixed
// pre-upgrade name (written once, and only when the catalogue exists) or
// "catalog-" + UUID + ".sqlite". Made with the database's online backup, so
// marks being written meanwhile only make it wait. Returns the backup's path
// as text.
std::expected<std::string, std::string> backup_catalog(const fs::path& catalog, bool pre_upgrade);

// ---- start-up ----

// Success when the catalogue is missing (it is then new) or is not an empty
// file; an empty file gives "<path>: CATALOG_EMPTY", unless nothing else of
// the data folder was ever written (no backup, no record, no other file): a
// first start died before the catalogue was made, and the empty file is
// removed so that it starts as new.
Status check_catalog(const fs::path& catalog);

// Makes a missing catalogue with its tables under a hidden name and gives
// it its name complete: a kill meanwhile leaves none, never an empty file.
// A catalogue already there is left as it is.
Status create_catalog(const fs::path& catalog);

// The database's own quick integrity check, for `limit` at most (a check cut
// short passes). Damage gives "<path>: database disk image is malformed
// (<first finding>)", or the database's text when it cannot be read at all.
Status check_integrity(const fs::path& catalog, std::chrono::milliseconds limit);

// The newest backup in "backups" beside the catalogue (by modification time)
// that starts with the database header; none when there is none.
std::optional<fs::path> newest_backup(const fs::path& catalog);

// Puts the damaged catalogue aside (it and its "-wal" and "-shm" files go
// into "backups" as "damaged-<UUID>-catalog.sqlite..."; nothing is deleted)
// and, when a backup is given, copies it in its place (written beside it and
// given the name only when complete). Without a backup the next start begins
// an empty catalogue.
Status restore_catalog(const fs::path& catalog, const std::optional<fs::path>& backup);

// Start-up: removes the hidden half-written copies in "backups" that no live
// backup holds (left by one that died).
void remove_stale_backups(const fs::path& catalog);

}  // namespace store
