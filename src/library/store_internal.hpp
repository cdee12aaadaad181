// What the catalogue's own files share and its callers never need: the
// transaction helpers and column readers of the database wrapper, the path
// texts the carry-over and the backups both read, and the names of the
// hidden copies the backups and the start-up share.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/store.hpp"

namespace store {

// ---- transactions and columns (store_db.cpp) ----

// Ends a failed transaction; only while still inside it, its own failure ignored.
void roll_back(Connection& c);

// Commits, or rolls back and returns the commit's error text.
Status commit(Connection& c);

// Runs `body` inside `begin` ... "COMMIT"; a failure rolls back and keeps
// the failing statement's text.
template <class Body>
Status in_transaction_begun_by(Connection& c, const char* begin, Body&& body) {
  if (auto r = c.exec(begin); !r) return r;
  if (Status r = body(); !r) {
    roll_back(c);
    return r;
  }
  return commit(c);
}

// Inside "BEGIN DEFERRED".
template <class Body>
Status in_transaction(Connection& c, Body&& body) {
  return in_transaction_begun_by(c, "BEGIN DEFERRED", std::forward<Body>(body));
}

// Inside "BEGIN IMMEDIATE": the write lock first, for a body that reads rows
// and writes what it found.
template <class Body>
Status in_immediate_transaction(Connection& c, Body&& body) {
  return in_transaction_begun_by(c, "BEGIN IMMEDIATE", std::forward<Body>(body));
}

// Integer column read into [lo, hi]; `index` counts from 0 like the statement's columns.
std::expected<std::int64_t, std::string> int_column(const Statement& s, int i, std::int64_t lo, std::int64_t hi);
std::expected<std::string, std::string> text_column(const Statement& s, int i);

// ---- path texts (store_paths.cpp) ----

// A path's components compared as paths: a root "/" first when absolute,
// then the named parts; empty and "." parts dropped (so doubled and trailing
// separators make no difference).
std::vector<std::string> parts(const std::string& text);

// The given path's folder, by its text: trailing separators and the last
// component dropped ("/a/b/" -> "/a", "/a" -> "/"); none for "/" or a bare name.
std::optional<fs::path> parent_text(const fs::path& given);

// ---- backups (store_backup.cpp) ----

// A regular file that starts with the database header.
bool is_database_file(const fs::path& p);

inline constexpr const char* kPartialPrefix = ".catalog-";
inline constexpr const char* kPartialSuffix = ".partial";
// The backup being copied in beside the catalogue by restore_catalog.
inline constexpr const char* kRestorePrefix = ".catalog-restore-";
// A new catalogue being made beside its final name by create_catalog.
inline constexpr const char* kNewPrefix = ".catalog-new-";

}  // namespace store
