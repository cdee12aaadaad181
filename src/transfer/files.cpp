#include "transfer/files.hpp"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "library/formats.hpp"
#include "host/host.hpp"
#include "transfer/codes.hpp"

namespace transfer {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Optional extension of the last component: the position of its dot. A
// name without a dot, a hidden name with no other dot, and ".." have none.
std::optional<std::size_t> extension_dot(std::string_view s) {
  std::size_t start = s.rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view name = s.substr(start);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return start + dot;
}

bool is_xmp_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  static constexpr char kXmp[] = "xmp";
  for (std::size_t i = 0; i < 3; ++i) {
    if (base::ascii_lower(ext[i]) != kXmp[i]) return false;
  }
  return true;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

void send_finalize(ProgressContext& p) {
  if (p.last_event == nullptr) return;
  auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *p.last_event) < kProgressSpacing) return;
  *p.last_event = now;
  if (p.host == nullptr) return;
  static const std::vector<std::uint64_t> kNone;
  const auto& thresholds = p.thresholds ? *p.thresholds : kNone;
  const Progress event{.phase = "finalize",
                       .current = base::path_text(p.source),
                       .files_done = groups_done(thresholds, p.files_handled),
                       .files_total = static_cast<std::uint64_t>(thresholds.size()),
                       .bytes_done = p.bytes_done,
                       .bytes_total = p.bytes_total};
  try {
    p.host->emit("transfer-progress", base::dump(to_json(event)));
  } catch (...) {
    // a failed emission is ignored
  }
}

}  // namespace

// ---- error texts ----

std::string error_name(std::string_view text, std::size_t limit) {
  const std::string valid = base::lossy_utf8(text);
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < valid.size() && kept < limit) {
    const base::Utf8Char c = *base::utf8_decode(valid, i);  // well-formed after the repair
    const char32_t cp = c.code_point;
    if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(valid, i, c.length);
      ++kept;
    }
    i += c.length;
  }
  return out;
}

void warning(Warnings& list, std::string_view code) {
  if (std::find(list.begin(), list.end(), code) == list.end()) list.emplace_back(code);
}

// ---- file facts ----

std::expected<std::string, std::string> hash(const fs::path& path) {
  if (auto st = regular(path); !st) return fail(st.error());
  return base::sha256_file(path);
}

std::expected<std::string, std::string> hash(const fs::path& path, const std::function<bool()>& cancelled) {
  if (!cancelled) return hash(path);
  if (cancelled()) return fail(kTransferCancelled);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(base::last_os_error());
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(kTransferSymlinkOrSpecialFile);
  base::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    if (cancelled()) return fail(kTransferCancelled);
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

bool same(const struct ::stat& a, const struct ::stat& b) {
  // The change time as well: a tool that rewrites a file in place can put
  // its size and modification time back, but no program can set the change
  // time, so a copy read while the file was rewritten is never taken for
  // one of the file as it is.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::expected<Snapshot, std::string> source_snapshot(const fs::path& path) {
  auto st = regular(path);
  if (!st) return fail(st.error());
  const auto& t = st->st_mtim;
  if (t.tv_sec < 0) return fail("second time provided was later than self");
  std::uint64_t ns = saturating_mul(static_cast<std::uint64_t>(t.tv_sec), 1'000'000'000ULL);
  if (__builtin_add_overflow(ns, static_cast<std::uint64_t>(t.tv_nsec), &ns))
    ns = std::numeric_limits<std::uint64_t>::max();
  return Snapshot{static_cast<std::uint64_t>(st->st_size), ns, static_cast<std::uint64_t>(st->st_dev),
                  static_cast<std::uint64_t>(st->st_ino)};
}

std::expected<DirectoryId, std::string> directory_id(const fs::path& path) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(base::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(kDestinationNotDirectory);
  return DirectoryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<std::uint64_t, std::string> available(const fs::path& path) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  struct ::statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return fail(base::last_os_error());
  return saturating_mul(static_cast<std::uint64_t>(v.f_bavail), static_cast<std::uint64_t>(v.f_frsize));
}

// ---- photo groups ----

fs::path photo_key(const fs::path& path) {
  const std::string& s = path.native();
  auto dot = extension_dot(s);
  if (!dot) return path;
  std::string rest = s.substr(0, *dot);
  if (is_xmp_extension(std::string_view(s).substr(*dot + 1))) {
    if (formats::is_raw(fs::path(rest))) {
      if (auto inner = extension_dot(rest)) rest.resize(*inner);
    }
  }
  return fs::path(std::move(rest));
}

std::vector<std::uint64_t> group_thresholds(const std::vector<fs::path>& sources) {
  std::map<std::string, std::uint64_t> last;
  for (std::size_t i = 0; i < sources.size(); ++i) last[photo_key(sources[i]).native()] = i + 1;
  std::vector<std::uint64_t> out;
  out.reserve(last.size());
  for (const auto& [key, position] : last) out.push_back(position);
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t groups_done(const std::vector<std::uint64_t>& thresholds, std::uint64_t handled) {
  return static_cast<std::uint64_t>(std::upper_bound(thresholds.begin(), thresholds.end(), handled) -
                                    thresholds.begin());
}

// ---- verified publishing ----

namespace detail {

namespace {

// The published name must hold the file behind `out`'s handle: by its
// content (a re-hash) or, for a handle whose content was verified from disk
// already, by its identity.
base::Status confirm(base::OwnedOutput& out, std::string_view digest, Check check) {
  if (check == Check::Identity) {
    struct ::stat held {}, named {};
    if (::fstat(out.fd(), &held) != 0) return fail(base::last_os_error());
    if (::lstat(out.path().c_str(), &named) != 0) return fail(base::last_os_error());
    if (S_ISLNK(named.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
      return fail(kFinalDestinationHashMismatch);
  } else {
    auto h = hash(out.path());
    if (!h) return fail(h.error());
    if (*h != digest) return fail(kFinalDestinationHashMismatch);
  }
  out.keep();
  return {};
}

}  // namespace

base::Status publish(base::TempFile temp, const fs::path& destination, std::string_view digest, Warnings& warnings,
                     ProgressContext* progress, const std::function<bool()>& cancelled, const base::RenameFn& rename,
                     Check check) {
  if (cancelled()) return fail(kTransferCancelled);  // temp disposed on return
  base::PublishSteps steps{
      .cancelled = cancelled,
      .cancelled_text = kTransferCancelled,
      .no_exclusive_rename = [&warnings] { warning(warnings, kPortableFinalizationUsed); },
      .named = [progress] { if (progress != nullptr) send_finalize(*progress); },
      .before_claim = progress != nullptr ? progress->before_claim : std::function<base::Status()>(),
      .rename = rename,
  };
  auto out = base::publish(std::move(temp), destination, steps);
  if (!out) return fail(out.error());
  return confirm(*out, digest, check);
}

}  // namespace detail

base::Status publish_controlled(base::TempFile temp, const fs::path& destination, std::string_view digest,
                                Warnings& warnings, ProgressContext& progress, const CancelCondition& cancel) {
  return detail::publish(std::move(temp), destination, digest, warnings, &progress,
                         [&cancel] { return cancel.holds(); });
}

base::Status publish_verified(base::TempFile temp, const fs::path& destination, Warnings& warnings,
                              ProgressContext& progress, const CancelCondition& cancel) {
  return detail::publish(std::move(temp), destination, {}, warnings, &progress, [&cancel] { return cancel.holds(); },
                         base::rename_noreplace, detail::Check::Identity);
}

base::Status publish_working_copy(base::TempFile temp, const fs::path& destination, std::string_view digest,
                                  Warnings& warnings, const std::function<bool()>& cancelled) {
  if (cancelled()) return fail(kWorkingCopyCancelled);  // temp disposed on return
  return detail::publish(std::move(temp), destination, digest, warnings, nullptr, cancelled);
}

// ---- bookkeeping files ----

base::Status sync_directory(const fs::path& folder, Warnings& warnings) {
  if (auto ok = base::system_path(folder); !ok) return ok;
  const int e = base::flush_folder_error(folder);
  if (e == 0) return {};
  if (base::unsupported_errno(e)) {
    warning(warnings, kDirectorySyncUnsupported);
    return {};
  }
  return fail(base::os_error(e));
}

std::string journal_text(const Report& report, std::string_view phase) {
  base::Json items = base::Json::array();
  for (std::size_t i = 0; i < report.items.size(); ++i) {
    const Item& item = report.items[i];
    items.push_back({{"index", static_cast<std::uint64_t>(i)}, {"moved", item.moved}, {"sha256", item.sha256}});
  }
  base::Json j = {
      {"cancelled", report.cancelled},
      {"copied", report.files_copied},
      {"errorCount", static_cast<std::uint64_t>(report.errors.size())},
      {"id", report.id},
      {"items", std::move(items)},
      {"moved", report.files_moved},
      {"phase", std::string(phase)},
      {"schema", 2},
      {"selected", report.selected},
      {"warningCount", static_cast<std::uint64_t>(report.warnings.size())},
  };
  return base::dump(j);
}

base::Status write_journal(const fs::path& base, const Report& report, std::string_view phase) {
  return base::private_create(bookkeeping_path(base, std::string(phase) + ".json"), journal_text(report, phase));
}

fs::path bookkeeping_path(const fs::path& base, std::string_view extension) {
  fs::path out = base;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

// ---- what a run that dies leaves behind ----

std::expected<RunTrace, std::string> RunTrace::open(const fs::path& base) {
  auto trace = base::LiveTrace::open(bookkeeping_path(base, "writing"));
  if (!trace) return fail(trace.error());
  // A name of its own: the record of a dead run under the same id may still
  // wait to be taken over.
  auto made = base::LiveTrace::open(bookkeeping_path(base, base::uuid_v4() + ".made"));
  if (!made) return fail(made.error());
  return RunTrace(std::move(*trace), std::move(*made));
}

namespace {

// A record's notes: "c" + a copy's path, followed by "s" + the path it
// reads (written at once); "x" + a copy's path taken back; "r" + a removed
// source's path, followed by "t" + the path of the copy that holds it, then
// "k" + each key of its rows, "d" + its copy's key, "v" + the table's digit
// + "=" + the value of each row it had (or "-" for none) and "i" + its
// identity (four decimal numbers separated by spaces), "w" + the table's
// digit + "=" + the copy's row at the last carry (or "-") when known, all in
// one write; "z" + a removed source's path once its removal was committed.
constexpr char kCopyNote = 'c', kFromNote = 's', kDroppedNote = 'x', kRemovedNote = 'r', kToNote = 't',
               kKeyNote = 'k', kCopyKeyNote = 'd', kRowNote = 'v', kIdentityNote = 'i', kSinceNote = 'w',
               kDoneNote = 'z';

std::string removal_text(const Removal& r) {
  std::string text = kRemovedNote + r.source + '\0' + kToNote + r.destination;
  for (const auto& k : r.keys) text += '\0' + (kKeyNote + k);
  if (!r.destination_key.empty()) {
    text += '\0' + (kCopyKeyNote + r.destination_key);
    for (std::size_t i = 0; i < r.rows.size(); ++i)
      text += '\0' + (kRowNote + std::to_string(i) + (r.rows[i] ? "=" + *r.rows[i] : std::string("-")));
  }
  if (r.identity) {
    const auto& id = *r.identity;
    text += '\0' + (kIdentityNote + std::to_string(id[0]) + ' ' + std::to_string(id[1]) + ' ' + std::to_string(id[2]) +
                    ' ' + std::to_string(id[3]));
  }
  if (r.since)
    for (std::size_t i = 0; i < r.since->size(); ++i) {
      const auto& row = (*r.since)[i];
      text += '\0' + (kSinceNote + std::to_string(i) + (row ? "=" + *row : std::string("-")));
    }
  if (r.done) text += '\0' + (kDoneNote + r.source);
  return text;
}

std::optional<std::array<std::uint64_t, 4>> identity_from(std::string_view text) {
  std::array<std::uint64_t, 4> out{};
  std::size_t at = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      if (at >= text.size() || text[at] != ' ') return std::nullopt;
      ++at;
    }
    const auto* begin = text.data() + at;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out[k]);
    if (ec != std::errc() || end == begin) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

using CopyKeys = std::map<std::string, std::pair<std::vector<std::string>, std::string>>;

// A copy's keys: "k" + each key of its source's rows, "d" + its own.
std::string keys_text(const std::pair<std::vector<std::string>, std::string>& keys) {
  std::string text;
  for (const auto& k : keys.first) text += '\0' + (kKeyNote + k);
  text += '\0' + (kCopyKeyNote + keys.second);
  return text;
}

std::string record_text(const std::map<std::string, std::string>& copies, const CopyKeys& keys,
                        const std::vector<Removal>& removals) {
  std::string text;
  for (const auto& [to, from] : copies) {
    text += kCopyNote + to + '\0' + kFromNote + from;
    if (auto it = keys.find(to); it != keys.end()) text += keys_text(it->second);
    text += '\0';
  }
  for (const auto& r : removals) text += removal_text(r) + '\0';
  return text;
}

}  // namespace

std::array<std::uint64_t, 4> file_identity(const struct ::stat& st) {
  const auto ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(ns)};
}

base::Status RunTrace::note_copy(const fs::path& source, const fs::path& destination) {
  if (!record_copies_) return {};
  const std::string to = base::path_text(destination), from = base::path_text(source);
  // One write: a copy is never noted without its source (and its keys).
  std::string text = kCopyNote + to + '\0' + kFromNote + from;
  std::optional<std::pair<std::vector<std::string>, std::string>> keys;
  if (keys_of_) {
    keys = keys_of_(source, destination);
    text += keys_text(*keys);
  }
  if (auto r = made_.note(text); !r) return fail(r.error());
  copies_[to] = from;
  if (keys) copy_keys_[to] = std::move(*keys);
  return {};
}

void RunTrace::drop_copy(const fs::path& destination) {
  if (!record_copies_) return;
  const std::string to = base::path_text(destination);
  if (!copies_.contains(to)) return;
  // Best effort: a run that ends leaves only what it still has to settle.
  (void)made_.note(kDroppedNote + to);
  copies_.erase(to);
}

base::Status RunTrace::note_removal(Removal removal) {
  if (!record_copies_) return {};
  // One write: a removal is never noted without its copy, keys and identity.
  // Synced: the source goes right after.
  if (auto r = made_.note(removal_text(removal), true); !r) return fail(r.error());
  removals_.push_back(std::move(removal));
  return {};
}

void RunTrace::note_removal_done(const std::string& source) {
  if (!record_copies_) return;
  // Best effort: without it the removal settles as one that may not have
  // been committed.
  (void)made_.note(kDoneNote + source);
  for (auto r = removals_.rbegin(); r != removals_.rend(); ++r)
    if (r->source == source) {
      r->done = true;
      break;
    }
}

RunTrace::Unsettled RunTrace::adopt(const fs::path& transfers) {
  Unsettled out;
  base::clear_dead_traces(transfers, ".made", [&](const std::string&, const std::vector<std::string>& notes) {
    Unsettled one;
    CopyKeys one_keys;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const std::string& n = notes[i];
      if (n.empty()) continue;
      if (n[0] == kCopyNote && i + 1 < notes.size() && !notes[i + 1].empty() && notes[i + 1][0] == kFromNote) {
        const std::string to = n.substr(1);
        one.copies[to] = notes[i + 1].substr(1);
        std::pair<std::vector<std::string>, std::string> keys;
        bool keyed = false;
        for (++i; i + 1 < notes.size() && !notes[i + 1].empty(); ++i) {
          const std::string& more = notes[i + 1];
          if (more[0] == kKeyNote) keys.first.push_back(more.substr(1));
          else if (more[0] == kCopyKeyNote) keys.second = more.substr(1), keyed = true;
          else break;
        }
        if (keyed) one_keys[to] = std::move(keys);
        else one_keys.erase(to);
      } else if (n[0] == kDroppedNote) {
        one.copies.erase(n.substr(1));
      } else if (n[0] == kRemovedNote && i + 1 < notes.size() && !notes[i + 1].empty() && notes[i + 1][0] == kToNote) {
        Removal r;
        r.source = n.substr(1);
        r.destination = notes[i + 1].substr(1);
        for (++i; i + 1 < notes.size() && !notes[i + 1].empty(); ++i) {
          const std::string& more = notes[i + 1];
          if (more[0] == kKeyNote) r.keys.push_back(more.substr(1));
          else if (more[0] == kCopyKeyNote) r.destination_key = more.substr(1);
          else if (more[0] == kRowNote && more.size() >= 3 && more[1] >= '0' && more[1] <= '2')
            r.rows[static_cast<std::size_t>(more[1] - '0')] =
                more[2] == '=' ? std::optional<std::string>(more.substr(3)) : std::nullopt;
          else if (more[0] == kIdentityNote) r.identity = identity_from(std::string_view(more).substr(1));
          else if (more[0] == kSinceNote && more.size() >= 3 && more[1] >= '0' && more[1] <= '2') {
            if (!r.since) r.since.emplace();
            (*r.since)[static_cast<std::size_t>(more[1] - '0')] =
                more[2] == '=' ? std::optional<std::string>(more.substr(3)) : std::nullopt;
          } else break;
        }
        one.removals.push_back(std::move(r));
      } else if (n[0] == kDoneNote) {
        // The last removal of that source: the note follows it.
        for (auto r = one.removals.rbegin(); r != one.removals.rend(); ++r)
          if (r->source == std::string_view(n).substr(1)) {
            r->done = true;
            break;
          }
      }
    }
    // Into this run's record before the dead one goes. Should that fail,
    // the dead record is written again under a name of its own.
    std::erase_if(one_keys, [&](const auto& k) { return !one.copies.contains(k.first); });
    const std::string text = record_text(one.copies, one_keys, one.removals);
    if (text.empty()) return;
    for (auto& [to, keys] : one_keys) copy_keys_[to] = std::move(keys);
    if (auto r = made_.note(std::string_view(text).substr(0, text.size() - 1)); !r)
      (void)base::private_create(transfers / (base::uuid_v4() + ".made"), text);
    for (auto& [to, from] : one.copies) out.copies[to] = from;
    out.removals.insert(out.removals.end(), one.removals.begin(), one.removals.end());
  });
  return out;
}

void RunTrace::leave_unsettled(const fs::path& transfers, const std::map<std::string, std::string>& copies,
                               const std::vector<Removal>& removals) {
  const std::string text = record_text(copies, copy_keys_, removals);
  if (text.empty()) return;
  // Should the leftover record not be written, this run's own (which notes
  // all of it) stays for the next run instead.
  if (!base::private_create(transfers / (base::uuid_v4() + ".made"), text)) made_.keep();
}

base::Status RunTrace::note_folder(const fs::path& folder) {
  if (std::find(noted_.begin(), noted_.end(), folder.native()) != noted_.end()) return {};
  if (auto r = trace_.note(folder.native()); !r) return fail(r.error());
  noted_.push_back(folder.native());
  return {};
}

void clear_dead_runs(const fs::path& transfers) {
  if (!base::system_path(transfers)) return;
  std::vector<std::string> claims;
  {
    base::UniqueFd dir(::open(transfers.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return;
    while (const dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name.find(".claim-") != std::string_view::npos && name.ends_with(".json")) claims.emplace_back(name);
    }
    ::closedir(listing);
  }
  base::clear_dead_traces(transfers, ".writing", [&](const std::string& id, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) base::remove_stale_temporaries(fs::path(folder), kTransferTempPrefix);
    char buffer[4096];
    for (const auto& claim : claims) {
      if (!claim.starts_with(id + ".claim-")) continue;
      const fs::path note_path = transfers / claim;
      base::UniqueFd note(::open(note_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!note) continue;
      std::string named;
      for (ssize_t n; (n = ::read(note.get(), buffer, sizeof buffer)) > 0;) named.append(buffer, static_cast<std::size_t>(n));
      // Only the empty file the claim made: a name that holds anything else
      // (the finished copy, someone's file) stays.
      struct ::stat held {};
      if (!named.empty() && base::system_path(fs::path(named)) && ::lstat(named.c_str(), &held) == 0 &&
          S_ISREG(held.st_mode) && held.st_size == 0)
        ::unlink(named.c_str());
      ::unlink(note_path.c_str());
    }
  });
}

}  // namespace transfer
