#include "library/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "library/formats.hpp"

namespace catalog {

namespace {

// The bytes of a name in hex, for a path that names no file.
std::string hex_bytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::uint64_t seconds_since_epoch(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

Entry describe(std::string path, std::string name, const struct stat& st) {
  Entry e;
  e.path = std::move(path);
  e.name = std::move(name);
  e.directory = S_ISDIR(st.st_mode);
  e.bytes = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  e.modified = seconds_since_epoch(st);
  return e;
}

std::string user_name() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  return {};
}

// Directory entries in listing order, "." and ".." left out; unreadable
// folders give nothing.
std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(folder / n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

base::OJson to_json(const Entry& e) {
  base::OJson j = base::OJson::object();
  j["path"] = e.path;
  j["name"] = e.name;
  j["directory"] = e.directory;
  j["bytes"] = e.bytes;
  j["modified"] = e.modified;
  j["companions"] = e.companions;
  if (e.unreadable_name) j["unreadableName"] = true;
  return j;
}

base::OJson to_json(const std::vector<Entry>& entries) {
  base::OJson a = base::OJson::array();
  for (const auto& e : entries) a.push_back(to_json(e));
  return a;
}

std::string json_text(const std::vector<Entry>& entries) {
  std::size_t guess = 2;
  for (const auto& e : entries) {
    guess += e.path.size() + e.name.size() + 96;
    for (const auto& c : e.companions) guess += c.size() + 3;
  }
  std::string out;
  out.reserve(guess);
  auto number = [&out](std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) out.push_back(',');
    out += "{\"path\":";
    base::append_quoted(out, e.path);
    out += ",\"name\":";
    base::append_quoted(out, e.name);
    out += e.directory ? ",\"directory\":true,\"bytes\":" : ",\"directory\":false,\"bytes\":";
    number(e.bytes);
    out += ",\"modified\":";
    number(e.modified);
    out += ",\"companions\":[";
    for (std::size_t k = 0; k < e.companions.size(); ++k) {
      if (k) out.push_back(',');
      base::append_quoted(out, e.companions[k]);
    }
    out += e.unreadable_name ? "],\"unreadableName\":true}" : "]}";
  }
  out.push_back(']');
  return out;
}

std::expected<Entry, std::string> entry_from_json(const base::Json& j) {
  base::fields::Record r(j, "struct Entry");
  Entry e;
  e.path = r.text("path");
  e.name = r.text("name");
  e.directory = r.flag("directory");
  e.bytes = r.whole<std::uint64_t>("bytes");
  e.modified = r.whole<std::uint64_t>("modified");
  e.companions = r.texts("companions");
  if (const base::Json* u = r.find("unreadableName"); u && u->is_boolean()) e.unreadable_name = u->get<bool>();
  return r.result(std::move(e));
}

std::optional<Entry> entry(const fs::path& p) {
  if (base::has_nul(p.native())) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return describe(base::path_text(p), base::lossy_utf8(formats::file_name(p).value_or("")), st);
}

std::vector<fs::path> volume_folders() {
  std::string user = user_name();
  if (user.empty()) return {};
  return {fs::path("/media") / user, fs::path("/run/media") / user};
}

std::vector<Entry> roots(const std::optional<fs::path>& home, const std::vector<fs::path>& volumes) {
  std::vector<fs::path> candidates;
  if (home) candidates.push_back(*home);
  candidates.emplace_back("/");
  for (const auto& v : volumes)
    for (auto& p : listing(v)) candidates.push_back(std::move(p));

  std::vector<Entry> out;
  for (const auto& c : candidates) {
    auto e = entry(c);
    if (!e) continue;
    if (e->name.empty()) e->name = "File System";
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<Entry> roots() {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME")) home = fs::path(h);
  return roots(home, volume_folders());
}

std::expected<std::vector<Entry>, std::string> list(const fs::path& folder, bool folders) {
  if (base::has_nul(folder.native())) return std::unexpected(std::string(base::kNulPathText));
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::unexpected(base::last_os_error());
  const int dfd = ::dirfd(d);

  std::vector<Entry> kept;
  std::vector<std::string> raw_names;  // as the listing gave them, for the shot groups
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return std::unexpected(base::os_error(err));
      }
      break;
    }
    const char* raw = de->d_name;
    if (raw[0] == '.') continue;  // hidden names, and "." and ".."
    struct stat st {};
    if (::fstatat(dfd, raw, &st, 0) != 0) continue;  // vanished, or a broken link
    const bool is_dir = S_ISDIR(st.st_mode);
    fs::path full = folder / raw;
    // Photos are regular files (a link to one included): a FIFO or a device
    // named *.jpg would block or never end when read.
    if (folders ? !is_dir : (!S_ISREG(st.st_mode) || !formats::candidate(full))) continue;
    kept.push_back(describe(base::path_text(full), base::lossy_utf8(raw), st));
    if (!base::valid_utf8(full.native())) {
      // The readable text of such a name is the same for every name that
      // differs only in the bytes that are not UTF-8, and may be the name of
      // another file: each one gets a path of its own that names no file
      // (below the photo's own name, with its bytes in hex), so two files
      // never become one photo and no mark lands on another file.
      kept.back().unreadable_name = true;
      kept.back().path += "/\xEF\xBF\xBD" + hex_bytes(raw);
    }
    if (!folders) raw_names.emplace_back(raw);
  }
  ::closedir(d);

  if (!folders && !kept.empty()) {
    // Shots: RAW and JPEG files grouped by their lower-cased stem.
    struct Group {
      std::vector<std::size_t> members;
      bool raw = false, jpeg = false;
    };
    std::unordered_map<std::string, Group> groups;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const fs::path name = raw_names[i];
      const bool raw = formats::is_raw(name);
      const bool jpeg = formats::is_jpeg(name);
      if (!raw && !jpeg) continue;
      auto& g = groups[base::unicode_lower(base::lossy_utf8(formats::stem(name).value_or("")))];
      g.members.push_back(i);
      g.raw |= raw;
      g.jpeg |= jpeg;
    }
    for (auto& [key, g] : groups) {
      if (!g.raw || !g.jpeg) continue;
      for (std::size_t m : g.members)
        for (std::size_t other : g.members)
          if (other != m) kept[m].companions.push_back(kept[other].path);
    }
  }

  if (kept.size() >= 2) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) keys.emplace_back(base::unicode_lower(kept[i].name), i);
    std::sort(keys.begin(), keys.end());  // position breaks ties: a stable order
    std::vector<Entry> sorted;
    sorted.reserve(kept.size());
    for (auto& k : keys) sorted.push_back(std::move(kept[k.second]));
    kept = std::move(sorted);
  }
  return kept;
}

bool source_available(const fs::path& p) {
  if (base::has_nul(p.native())) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace catalog
