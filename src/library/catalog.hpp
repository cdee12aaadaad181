// The browser's view of the file system: the places to start from, the
// sub-folders of a folder and its photos with their RAW+JPEG companions.
// Reads only; keeps no state.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace catalog {

namespace fs = std::filesystem;

// One folder or file.
struct Entry {
  std::string path;                     // UTF-8 (invalid sequences replaced by U+FFFD)
  std::string name;                     // last component, same conversion; empty for "/"
  bool directory = false;               // symbolic links followed
  std::uint64_t bytes = 0;              // size, symbolic links followed
  std::uint64_t modified = 0;           // whole seconds since the epoch; 0 when unknown or earlier
  std::vector<std::string> companions;  // the other files of the same shot (photos listing only)
  // The path is not UTF-8: its text above cannot name the file again, so
  // the page says the name cannot be read instead of asking for the file.
  bool unreadable_name = false;
};

// Wire form: {"path","name","directory","bytes","modified","companions"},
// and "unreadableName": true only for an entry whose path is not UTF-8.
base::OJson to_json(const Entry& e);
base::OJson to_json(const std::vector<Entry>& entries);
// The same wire form as compact JSON text (what `base::dump(to_json(entries))`
// gives), written in one pass into one buffer: a listing of thousands of
// entries is a reply of its own.
std::string json_text(const std::vector<Entry>& entries);
// Reads an entry sent back by the page: all six keys present and typed, other
// keys ignored. The error is the decoder's text ("missing field `name`").
std::expected<Entry, std::string> entry_from_json(const base::Json& j);

// Describes one path (symbolic links followed); none when its metadata
// cannot be read. `companions` stays empty.
std::optional<Entry> entry(const fs::path& p);

// Where mounted volumes appear for the current user, in listing order:
// /media/$USER, then /run/media/$USER.
std::vector<fs::path> volume_folders();

// The places the browser starts from: `home` (when given), "/", then every
// entry of each volume folder in listing order. Unreadable candidates are left
// out; "/" is named "File System". Never fails.
std::vector<Entry> roots(const std::optional<fs::path>& home, const std::vector<fs::path>& volumes);
// The same from the environment: $HOME and volume_folders().
std::vector<Entry> roots();

// The sub-folders (`folders` true) or the photos (false) of a folder, hidden
// names left out, sorted by Unicode-lower-cased name. In photos mode RAW and
// JPEG files of one shot list each other as companions. Fails with the
// operating system's error text when the folder cannot be listed.
std::expected<std::vector<Entry>, std::string> list(const fs::path& folder, bool folders);

// The path names a folder (symbolic links followed); false otherwise.
bool source_available(const fs::path& p);

}  // namespace catalog
