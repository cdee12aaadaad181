#include "transfer/clipboard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "host/codes.hpp"
#include "library/formats.hpp"
#include "transfer/transfer.hpp"

namespace transfer {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return base::ascii_lower(x) == base::ascii_lower(y); });
}

// Lines without their ending (LF or CR LF). NUL bytes at the end of the
// text are no part of it.
// "scheme:" at the start (letters, digits, "+", "-", "." after a letter).
bool has_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  return std::ranges::all_of(uri.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::vector<std::string_view> lines(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// This computer's own name: "file://<name>/p" names a local file.
bool this_host(std::string_view authority) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  return ascii_iequal(authority, name);
}

// A URI of another scheme, or a "file:" URI of another host.
bool other_computer(std::string_view uri) {
  if (has_scheme(uri) && !ascii_iequal(uri.substr(0, 5), "file:")) return true;
  if (!ascii_iequal(uri.substr(0, 7), "file://")) return false;
  std::string_view rest = uri.substr(7);
  std::string_view authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && !ascii_iequal(authority, "localhost") && !this_host(authority);
}

FileList local_paths(const std::vector<std::string_view>& uris) {
  FileList out;
  for (auto uri : uris) {
    while (!uri.empty() && (uri.front() == ' ' || uri.front() == '\t')) uri.remove_prefix(1);
    while (!uri.empty() && (uri.back() == ' ' || uri.back() == '\t')) uri.remove_suffix(1);
    if (uri.empty() || uri.front() == '#') continue;
    // A URI holds no control characters: a line with one names no file.
    if (std::ranges::any_of(uri, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) continue;
    if (auto p = path_from_uri(uri))
      out.paths.push_back(std::move(*p));
    else if (other_computer(uri) || ascii_iequal(uri.substr(0, 5), "file:"))
      out.remote.push_back(base::lossy_utf8(uri));  // named by the paste, not taken
  }
  return out;
}

// Sorts the host's items into what a paste takes and what it names: the
// host gives the local files as absolute paths (their own bytes) and, after
// them, the URIs of the items it could not read as local files. Whatever a
// transfer would refuse is left out by name, so one such item never stops
// the others.
void sort_item(std::string p, Pasted& out) {
  if (!p.starts_with('/')) {
    (other_computer(p) ? out.remote : out.invalid).push_back(std::move(p));
    return;
  }
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    (errno == ENOENT || errno == ENOTDIR ? out.missing : out.inaccessible).push_back(std::move(p));
    return;
  }
  // A name that is not UTF-8 cannot cross to the page or be stored in a
  // transfer's records: it is named, not taken for missing.
  if (!base::valid_utf8(p)) {
    out.unreadable.push_back(std::move(p));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    out.links.push_back(std::move(p));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::access(p.c_str(), R_OK | X_OK) != 0) {
      out.inaccessible.push_back(std::move(p));
      return;
    }
    out.folders.push_back(p);
    out.paths.push_back(std::move(p));
    return;
  }
  // Documents, programs and special files: no photos.
  if (!S_ISREG(st.st_mode) ||
      (!formats::candidate(p) && formats::lower_extension(p) != std::optional<std::string>("xmp"))) {
    out.skipped.push_back(std::move(p));
    return;
  }
  (::access(p.c_str(), R_OK) != 0 ? out.inaccessible : out.paths).push_back(std::move(p));
}

}  // namespace

ClipboardMemory CLIPBOARD;

std::string file_uri(std::string_view path) { return base::file_uri(path); }

std::optional<std::string> path_from_uri(std::string_view uri) {
  if (uri.size() < 5 || !ascii_iequal(uri.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && !ascii_iequal(authority, "localhost") && !this_host(authority)) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  auto bytes = base::percent_decode_strict(rest, std::string_view("\0", 1));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += file_uri(p);
  }
  return out;
}

std::string plain_text(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "\n" : "") + paths[i];
  return out;
}

bool kde_cut(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text == "1";
}

FileList read_uri_list(std::string_view text) { return local_paths(lines(text)); }

std::vector<std::string> paths_from_uri_list(std::string_view text) { return read_uri_list(text).paths; }

std::optional<CopiedFiles> read_copied_files(std::string_view text) {
  auto all = lines(text);
  if (all.empty() || (all.front() != "copy" && all.front() != "cut")) return std::nullopt;
  const bool cut = all.front() == "cut";
  all.erase(all.begin());
  auto files = local_paths(all);
  return CopiedFiles{cut, std::move(files.paths), std::move(files.remote)};
}

std::vector<std::string> paths_from_copied_files(std::string_view text) {
  auto read = read_copied_files(text);
  return read ? std::move(read->paths) : std::vector<std::string>{};
}

std::expected<std::size_t, std::string> clipboard_set(host::Host& host, const std::vector<std::string>& paths,
                                                      bool include_jpeg, bool only_pasted_cut) {
  if (only_pasted_cut && paths.empty()) {
    std::optional<std::vector<std::string>> cut;
    {
      auto guard = CLIPBOARD.lock.lock();
      if (!guard) return std::unexpected(std::string(host::kClipboardFailed));
      cut = std::exchange(CLIPBOARD.pasted_cut, std::nullopt);
    }
    if (!cut) return 0;
    auto read = host.clipboard_read();
    if (!read) return std::unexpected(read.error());
    if (!read->cut || read->paths != *cut) return 0;  // something else was copied since
  }
  {
    auto guard = CLIPBOARD.lock.lock();
    if (!guard) return std::unexpected(std::string(host::kClipboardFailed));
    CLIPBOARD.entry.reset();
  }
  if (auto emptied = host.clipboard_write({}); !emptied) return std::unexpected(emptied.error());
  // Nothing to copy: the clipboard stays empty, as a file manager leaves it
  // after its cut was pasted.
  if (paths.empty()) return 0;
  auto files = clipboard_paths(paths, include_jpeg);
  if (!files) return std::unexpected(files.error());
  auto count = host.clipboard_write(*files);
  if (!count) return std::unexpected(count.error());
  {
    auto guard = CLIPBOARD.lock.lock();
    if (!guard) return std::unexpected(std::string(host::kClipboardFailed));
    CLIPBOARD.entry = ClipboardEntry{paths, *count};
  }
  return files->size();
}

std::expected<Pasted, std::string> clipboard_get(host::Host& host) {
  auto read = host.clipboard_read();
  if (!read) return std::unexpected(read.error());
  {
    auto guard = CLIPBOARD.lock.lock();
    if (!guard) return std::unexpected(std::string(host::kClipboardFailed));
    CLIPBOARD.pasted_cut.reset();
    if (CLIPBOARD.entry && CLIPBOARD.entry->change_count == read->change_count) {
      // Our own copy, as it was sent; a photo deleted or moved away since is
      // named as no longer there, and the others paste.
      Pasted out;
      for (const auto& p : CLIPBOARD.entry->paths) {
        struct ::stat st {};
        const bool gone = ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        (gone ? out.missing : out.paths).push_back(p);
        if (!gone && S_ISDIR(st.st_mode)) out.folders.push_back(p);
      }
      return out;
    }
    if (read->cut) CLIPBOARD.pasted_cut = read->paths;
  }
  // Another application's files: a document or a program copied along with
  // the photos, a file no longer there (moved or deleted since it was
  // copied), a symbolic link or an item that cannot be read is left out by
  // name instead of refusing the whole paste, and the others paste.
  Pasted out;
  out.cut = read->cut;
  for (auto& p : read->paths) sort_item(std::move(p), out);
  return out;
}

}  // namespace transfer
