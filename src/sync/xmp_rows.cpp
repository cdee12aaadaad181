// The inspection layer of XMP sync: where a photo's metadata lives (the
// photo itself or its sidecar), what it says, what the catalogue says, and
// how both moved since the last sync (`Row`); also the catalogue's metadata
// tables. Relies on the packet text and the ExifTool runner below it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/codes.hpp"
#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/formats.hpp"
#include "library/store_health.hpp"
#include "sync/codes.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_internal.hpp"

namespace xmp {

namespace {

// The photos that carry their XMP themselves, by extension, with the file
// type ExifTool must find in each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEmbedded = {{
    {"jpg", "JPEG"},
    {"jpeg", "JPEG"},
    {"tif", "TIFF"},
    {"tiff", "TIFF"},
    {"dng", "DNG"},
}};

// ExifTool's file type of an embedded photo's extension; empty for any other.
std::string_view embedded_type(std::string_view extension) {
  for (auto [e, type] : kEmbedded)
    if (e == extension) return type;
  return {};
}

template <class C>
bool contains(const C& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// The name's stem and extension as a path library splits them: the last "."
// separates them unless it is the name's first character.
std::pair<std::string, std::optional<std::string>> split_file_name(const std::string& name) {
  if (name == "..") return {name, std::nullopt};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string lower_extension_text(const fs::path& p) {
  auto e = formats::lower_extension(p);
  return e ? *e : std::string();
}

// The photo's path with every link and "." or ".." resolved.
Result<fs::path> real_path(const std::string& photo) {
  char* real = ::realpath(photo.c_str(), nullptr);
  if (!real) return std::unexpected(base::last_os_error());
  fs::path canonical(real);
  std::free(real);
  return canonical;
}

}  // namespace

Result<struct stat> stat_follow(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  return st;
}

bool exists_follow(const fs::path& p) { return stat_follow(p).has_value(); }

base::OJson to_json(const Row& r) {
  base::OJson j = base::OJson::object();
  j["path"] = base::lossy_utf8(r.path);
  j["target"] = base::lossy_utf8(r.target);
  j["kind"] = r.kind;
  j["fingerprint"] = r.fingerprint;
  j["rating"] = r.rating;
  j["label"] = r.label;
  j["rawLabel"] = base::lossy_utf8(r.raw_label);
  j["state"] = r.state;
  j["local"] = store::to_json(r.local);
  j["backup"] = r.backup;
  return j;
}

Result<Row> row_from_json(const base::Json& v) {
  // A map, or the ten values in this order; all ten present before any is read.
  static constexpr const char* kKeys[] = {"path",  "target", "kind",  "fingerprint", "rating",
                                          "label", "rawLabel", "state", "local",     "backup"};
  base::fields::Record r(v, "struct Row", kKeys);
  Row row;
  row.path = r.text("path");
  row.target = r.text("target");
  row.kind = r.text("kind");
  row.fingerprint = r.text("fingerprint");
  row.label = r.text("label");
  row.raw_label = r.text("rawLabel");
  row.state = r.text("state");
  row.rating = r.whole<std::int32_t>("rating");
  row.local = r.get("local", store::mark_from_json);
  row.backup = r.flag("backup");
  return r.result(std::move(row));
}

namespace {

// Volumes whose change times have nanoseconds (ext2/3/4, XFS, Btrfs, tmpfs,
// F2FS): on others a write can leave the times as they were.
bool fine_times(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
}

Seen seen_of(const struct stat& st) {
  return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
              st.st_ctim.tv_nsec};
}

// `digest`, also telling which file was hashed (its device and inode) and,
// with `prints`, taking a fingerprint already noted for a file that still
// stands as it was, and noting the one taken.
Result<std::string> digest_of(const fs::path& path, struct stat* hashed, Fingerprints* prints = nullptr,
                              bool fresh = false) {
  if (base::has_nul(path.native())) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(kMissing);
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::unexpected(std::string(base::kSymlinkNotSupported));
  // Never blocks on a pipe put at the path; only regular files are hashed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::last_os_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Only a file seen settled is ever noted, so one that looks the same now
  // has not changed since.
  if (prints && !fresh)
    if (auto known = prints->digest_noted(path, seen_of(st))) {
      if (hashed) *hashed = st;
      return *known;
    }
  std::optional<Seen> seen;
  if (prints) seen = settled(fd.get(), st);
  base::Sha256 h;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::last_os_error());
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  if (hashed) *hashed = st;
  std::string fingerprint = h.hex();
  if (prints && seen) prints->note(path, *seen, fingerprint);
  return fingerprint;
}

}  // namespace

std::optional<Seen> settled(int fd, struct stat& facts) {
  if (!fine_times(fd)) return std::nullopt;
  // A volume that keeps nanoseconds still shows whole seconds for a file
  // whose inode has no room for them. (The change time is the system's
  // own; a modification time may have been set to whole seconds by a tool.)
  if (facts.st_ctim.tv_nsec == 0) return std::nullopt;
  // Change times come from the system's coarse clock: a write in the tick
  // of the last change could leave them as they are, one after it cannot.
  // A change time well ahead of the clock (a clock set back, a file from
  // another machine's volume) is not waited for: the file is read again.
  constexpr std::int64_t kMostAhead = 50'000'000;  // nanoseconds
  for (int tries = 0; tries < 100; ++tries) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
    if (now.tv_sec > facts.st_ctim.tv_sec ||
        (now.tv_sec == facts.st_ctim.tv_sec && now.tv_nsec > facts.st_ctim.tv_nsec))
      return seen_of(facts);
    const std::int64_t ahead_s = std::int64_t(facts.st_ctim.tv_sec) - std::int64_t(now.tv_sec);
    if (ahead_s > 1 || ahead_s * 1'000'000'000 + (facts.st_ctim.tv_nsec - now.tv_nsec) > kMostAhead)
      return std::nullopt;
    const struct timespec pause {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
    if (::fstat(fd, &facts) != 0) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A lease is broken with SIGIO to its holder, which would end the process
// by default. The lease is given back at once, so the signal, should
// another program open the file for writing meanwhile, is let pass; a
// handler already in place is left as it is.
void let_lease_breaks_pass() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    if (::sigaction(SIGIO, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) return;
    struct sigaction pass {};
    pass.sa_handler = [](int) {};
    ::sigemptyset(&pass.sa_mask);
    pass.sa_flags = SA_RESTART;
    ::sigaction(SIGIO, &pass, nullptr);
  });
}

}  // namespace

Writers writers_now(const fs::path& p) {
  if (base::has_nul(p.native())) return Writers::Unknown;
  let_lease_breaks_pass();
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return Writers::Unknown;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? Writers::Open : Writers::Unknown;
  ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return Writers::None;
}

std::optional<std::string> Fingerprints::digest_noted(const fs::path& p, const Seen& seen) const {
  // The same file (device and inode) with the same size and times is the
  // same content, by whichever name it was read.
  (void)p;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->seen == seen) return it->fingerprint;
  return std::nullopt;
}

void Fingerprints::note(const fs::path& p, const Seen& seen, std::string fingerprint) {
  std::erase_if(entries_, [&](const Entry& e) { return e.path == p.native(); });
  entries_.push_back(Entry{p.native(), seen, std::move(fingerprint)});
}

Result<std::string> Fingerprints::digest(const fs::path& p) { return digest_of(p, nullptr, this); }

Result<std::string> Fingerprints::fresh(const fs::path& p) { return digest_of(p, nullptr, this, true); }

Result<std::string> digest(const fs::path& path) { return digest_of(path, nullptr); }

namespace {

// ExifTool's answers to the embedded read, kept by the fingerprint of the
// bytes it read: its answer is a function of the file's content (and of the
// extension it goes by), so a photo whose fingerprint is unchanged since it
// was last read is not read again. An answer is kept only when the file's
// fingerprint was the same before and after the read, and found only by a
// fingerprint taken afresh; the two fingerprints around a read stay, so a
// file that changes during a read is still caught (a kept answer involves no
// read, and its values are those of the content just fingerprinted). The script's identity
// (path, file, size, time) is part of the key: another tool answers anew.
class Answers {
 public:
  static Answers& shared() {
    static auto* answers = new Answers;
    return *answers;
  }
  static std::optional<std::string> key(const fs::path& script, const fs::path& target, const std::string& fingerprint) {
    if (fingerprint == kMissing) return std::nullopt;
    const std::string identity = script_identity(script);
    if (identity.empty()) return std::nullopt;
    return script.native() + '\0' + identity + '\0' + lower_extension_text(target) + '\0' + fingerprint;
  }
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard lock(m_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second.second);
    return it->second.first;
  }
  void keep(const std::string& key, std::string answer) {
    // An answer can be as long as the tool's output limit (a label of any
    // length): a long one is not kept, and all kept ones together stay
    // within a budget.
    if (answer.size() > kLongest) return;
    std::lock_guard lock(m_);
    if (map_.contains(key)) return;
    bytes_ += key.size() + answer.size();
    order_.push_back(key);
    map_.emplace(key, std::pair{std::move(answer), std::prev(order_.end())});
    while (map_.size() > kKept || bytes_ > kBudget) {
      auto oldest = map_.find(order_.front());
      bytes_ -= oldest->first.size() + oldest->second.first.size();
      map_.erase(oldest);
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kKept = 8192;  // a shoot's photos; a few hundred bytes each
  static constexpr std::size_t kLongest = 16384;
  static constexpr std::size_t kBudget = 16 << 20;
  std::size_t bytes_ = 0;
  std::mutex m_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::pair<std::string, std::list<std::string>::iterator>> map_;
};

// With the packet itself ("-b -XMP", a string in the answer when it is
// UTF-8): the tool's own reading keeps one of a property's repeated values
// silently, the packet shows whether they differ.
Result<std::string> read_embedded(const fs::path& script, const fs::path& target) {
  return run(script, {"-j", "-n", "-b", "-FileType", "-XMP-xmp:Rating", "-XMP-xmp:Label", "-XMP", file_argument(target)});
}

Result<Values> embedded_values(const std::string& answer, const fs::path& target);

// The size of a file and the SHA-256 of its first 4 KiB (digest_open's
// `head`): what tells two files' contents apart at the cost of one small
// read, which decides whether a photo is read by the tool while it is
// fingerprinted or the kept answer is looked for first. `bytes` receives
// what was read.
std::optional<std::string> head_key(int fd, std::string* bytes = nullptr) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  base::Sha256 h;
  h.update(head.data(), got);
  std::string key = std::to_string(st.st_size) + ':' + h.hex();
  if (bytes) *bytes = std::move(head);
  return key;
}

// The fingerprints of contents whose answers were kept, by their head keys:
// only a hint (a file with such a head may hold that content); nothing is
// ever taken from it as a fingerprint.
class Heads {
 public:
  static Heads& shared() {
    static auto* heads = new Heads;
    return *heads;
  }
  void put(const std::string& head, const std::string& fingerprint) {
    std::lock_guard lock(m_);
    if (map_.size() >= kKept) map_.clear();  // a shoot's photos; beyond, started afresh
    map_[head] = fingerprint;
  }
  std::optional<std::string> find(const std::string& head) {
    std::lock_guard lock(m_);
    auto it = map_.find(head);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kKept = 16384;
  std::mutex m_;
  std::map<std::string, std::string> map_;
};

// What is kept is the answer's reading alone, without the packet: the same
// values from a few bytes, however long the packet. `head`: the head key
// of the content answered for, where known.
void keep_values(const std::string& key, const fs::path& target, const Values& v,
                 const std::optional<std::string>& head = std::nullopt, const std::string& fingerprint = {}) {
  base::OJson first = base::OJson::object();
  first["FileType"] = std::string(embedded_type(lower_extension_text(target)));
  first["Rating"] = v.rating;
  first["Label"] = v.label;
  Answers::shared().keep(key, base::OJson::array({first}).dump());
  if (head && !fingerprint.empty()) Heads::shared().put(*head, fingerprint);
}

}  // namespace

Result<Values> read_embedded_known(const fs::path& script, const fs::path& target, const std::string& fingerprint,
                                   std::string& after, Fingerprints* prints) {
  auto digest = [prints](const fs::path& p) { return prints ? prints->digest(p) : xmp::digest(p); };
  if (!exists_follow(target)) {
    auto again = digest(target);
    if (!again) return std::unexpected(again.error());
    after = *again;
    return Values{};
  }
  const auto key = Answers::key(script, target, fingerprint);
  std::optional<std::string> answer = key ? Answers::shared().find(*key) : std::nullopt;
  const bool kept = answer.has_value();
  if (kept) {
    // Nothing was read: the values are those of the fingerprinted content.
    after = fingerprint;
  } else {
    auto out = read_embedded(script, target);
    if (!out) return std::unexpected(out.error());
    answer = std::move(*out);
    auto again = digest(target);
    if (!again) return std::unexpected(again.error());
    after = *again;
  }
  auto v = embedded_values(*answer, target);
  if (v && !kept && key && after == fingerprint) {
    base::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    keep_values(*key, target, *v, head_key(fd.get()), fingerprint);
  }
  return v;
}

Result<std::string> digest_open(int fd, std::string* head, std::string_view start) {
  base::Sha256 h, first;
  std::size_t in_head = 0;
  auto feed = [&](const char* d, std::size_t n) {
    h.update(d, n);
    if (head && in_head < kHeadBytes) {
      const std::size_t take = std::min(n, kHeadBytes - in_head);
      first.update(d, take);
      in_head += take;
    }
  };
  feed(start.data(), start.size());
  std::vector<char> buf(262144);
  off_t at = static_cast<off_t>(start.size());
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::last_os_error());
    }
    if (n == 0) break;
    at += n;
    feed(buf.data(), static_cast<std::size_t>(n));
  }
  if (head) *head = std::to_string(at) + ':' + first.hex();
  return h.hex();
}

Result<Values> read_embedded_fresh(const fs::path& script, const fs::path& target, std::string& before,
                                   std::string& after, Fingerprints& prints) {
  // One read after the other wherever the file cannot be told apart from a
  // changed one by its identity.
  auto one_after_the_other = [&]() -> Result<Values> {
    auto fp = prints.fresh(target);
    if (!fp) return std::unexpected(fp.error());
    before = *fp;
    return read_embedded_known(script, target, before, after, &prints);
  };
  if (base::has_nul(target.native())) return std::unexpected(std::string(base::kNulPathText));
  base::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return one_after_the_other();
  const std::optional<Seen> seen = settled(fd.get(), st);
  if (!seen) return one_after_the_other();
  Result<std::string> fp = std::unexpected(std::string());
  Result<std::string> out = std::unexpected(std::string());
  std::string head;
  {
    base::Beside<Result<std::string>> hashing([&] { return digest_open(fd.get(), &head); });
    out = read_embedded(script, target);
    fp = hashing.get();
  }
  if (!fp) return std::unexpected(fp.error());
  before = *fp;
  if (!out) return std::unexpected(out.error());
  // Still the same file at the same name, unchanged since both began: what
  // the tool read is what was fingerprinted. Otherwise neither tells what
  // the other saw.
  struct stat now {}, named {};
  if (::fstat(fd.get(), &now) != 0 || seen_of(now) != *seen || ::stat(target.c_str(), &named) != 0 ||
      named.st_dev != now.st_dev || named.st_ino != now.st_ino)
    return std::unexpected(std::string(kExternalChangeRetry));
  prints.note(target, *seen, before);
  after = before;
  auto v = embedded_values(*out, target);
  if (v)
    if (const auto key = Answers::key(script, target, before)) keep_values(*key, target, *v, head, before);
  return v;
}

namespace {

// The tool's answer for a photo's content, with that content's fingerprint.
struct Answered {
  std::string fingerprint;
  std::string answer;
  std::string head;  // the content's head key
  bool changed = false;  // the photo changed while it was read: neither counts
};

// The first look at an embedded photo in an operation: where the tool's
// answer for its content is not known to be kept, the photo is read by the
// tool while it is fingerprinted (as it stood when both began), and where it
// still stands so once both are done, the fingerprint is noted and the
// answer given for the inspection (or else that it changed meanwhile).
// Anything else leaves the inspection to take its ordinary course.
std::optional<Answered> read_while_fingerprinted(const fs::path& script, const fs::path& photo, Fingerprints& prints) {
  base::UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (prints.digest_noted(photo, seen_of(st))) return std::nullopt;
  const std::optional<Seen> seen = settled(fd.get(), st);
  if (!seen) return std::nullopt;
  std::string start;
  const std::optional<std::string> head = head_key(fd.get(), &start);
  if (!head) return std::nullopt;
  if (auto hint = Heads::shared().find(*head))
    if (auto key = Answers::key(script, photo, *hint); key && Answers::shared().find(*key)) return std::nullopt;
  Result<std::string> fp = std::unexpected(std::string());
  Result<std::string> out = std::unexpected(std::string());
  {
    base::Beside<Result<std::string>> hashing([&] { return digest_open(fd.get(), nullptr, start); });
    out = read_embedded(script, photo);
    fp = hashing.get();
  }
  if (!fp || !out) return std::nullopt;
  struct stat now {}, named {};
  if (::fstat(fd.get(), &now) != 0 || seen_of(now) != *seen || ::stat(photo.c_str(), &named) != 0 ||
      named.st_dev != now.st_dev || named.st_ino != now.st_ino)
    return Answered{{}, {}, {}, true};
  prints.note(photo, *seen, *fp);
  return Answered{std::move(*fp), std::move(*out), *head};
}

}  // namespace

// ExifTool's JSON answer about one photo: the object it holds, or nothing
// when the answer names no photo.
static Result<std::optional<base::Json>> photo_object(const fs::path& script, const std::vector<std::string>& args) {
  auto out = run(script, args);
  if (!out) return std::unexpected(out.error());
  base::Json j;
  try {
    j = base::Json::parse(*out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_array() || j.empty() || !j[0].is_object()) return std::nullopt;
  return std::move(j[0]);
}

Result<std::optional<std::string>> embedded_packet(const fs::path& script, const fs::path& photo) {
  auto object = photo_object(script, {"-j", "-b", "-XMP", file_argument(photo)});
  if (!object) return std::unexpected(object.error());
  if (!*object) return std::nullopt;
  const base::Json& o = **object;
  auto it = o.find("XMP");
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.starts_with("base64:")) return std::nullopt;
  return text;
}

Result<bool> copies_differ(const fs::path& script, const fs::path& photo) {
  auto object = photo_object(script, {"-j", "-a", "-G1:4", "-n", "-XMP:all", file_argument(photo)});
  if (!object) return std::unexpected(object.error());
  if (!*object) return false;
  const base::Json& tags = **object;
  // "XMP-xmp:Copy1:Rating" is the first copy of what "XMP-xmp:Rating" names.
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    const std::string& key = it.key();
    const auto copy = key.find(":Copy");
    if (copy == std::string::npos) continue;
    const auto rest = key.find(':', copy + 1);
    if (rest == std::string::npos) continue;
    const std::string main = key.substr(0, copy) + key.substr(rest);
    if (auto other = tags.find(main); other != tags.end() && *other != *it) return true;
  }
  return false;
}

bool single_jpeg_packet(const fs::path& photo) {
  base::UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4) return false;
  auto fill = [&](off_t offset, unsigned char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd.get(), into + got, n - got, offset + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  // The segments are looked at through a window read 64 KiB at a time: the
  // header area of a camera's JPEG in one read, however it is laid out.
  std::vector<unsigned char> window(64 << 10);
  off_t window_at = 0;
  std::size_t window_size = 0;
  auto at = [&](off_t offset, unsigned char* into, std::size_t n) {
    if (offset < window_at || offset + static_cast<off_t>(n) > window_at + static_cast<off_t>(window_size)) {
      window_at = offset;
      window_size = fill(offset, window.data(), window.size());
      if (window_size < n) return false;
    }
    std::copy_n(window.data() + (offset - window_at), n, into);
    return true;
  };
  unsigned char end[2];
  if (fill(st.st_size - 2, end, 2) != 2 || end[0] != 0xFF || end[1] != 0xD9) return false;  // a trailer, or cut short
  unsigned char head[2];
  if (!at(0, head, 2) || head[0] != 0xFF || head[1] != 0xD8) return false;
  static constexpr std::string_view kStandard("http://ns.adobe.com/xap/1.0/\0", 29);
  static constexpr std::string_view kExif("Exif\0\0", 6);
  int packets = 0;
  for (off_t pos = 2; pos + 4 <= st.st_size;) {
    unsigned char m[4];
    if (!at(pos, m, 4) || m[0] != 0xFF) return false;
    if (m[1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (m[1] == 0xDA) return packets <= 1;  // the picture data: no segment follows before it
    if (m[1] == 0xD8 || m[1] == 0xD9 || m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) return false;
    // Photoshop's block (in APP13) may hold XMP of its own; so may an APP1
    // that is neither EXIF nor the standard packet (the extended packet, say).
    if (m[1] == 0xED) return false;
    const std::size_t length = std::size_t(m[2]) << 8 | m[3];
    if (length < 2) return false;
    if (m[1] == 0xE1) {
      char sig[29] = {};
      const std::size_t n = std::min<std::size_t>(sizeof sig, length - 2);
      if (!at(pos + 4, reinterpret_cast<unsigned char*>(sig), n)) return false;
      const std::string_view s(sig, n);
      if (s.starts_with(kStandard))
        ++packets;
      else if (!s.starts_with(kExif))
        return false;
    }
    pos += 2 + static_cast<off_t>(length);
  }
  return false;
}

Result<Values> read_disk(const fs::path& script, const fs::path& target, std::string_view kind) {
  if (!exists_follow(target)) return Values{};
  if (kind == "sidecar") {
    auto st = stat_follow(target);
    if (!st) return std::unexpected(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kMaxPacket) return std::unexpected(std::string(kXmpTooLarge));
    auto text = read_packet(target);
    if (!text) return std::unexpected(text.error());
    return values(*text);
  }
  auto out = read_embedded(script, target);
  if (!out) return std::unexpected(out.error());
  return embedded_values(*out, target);
}

namespace {

Result<Values> embedded_values(const std::string& answer, const fs::path& target) {
  base::Json j;
  try {
    j = base::Json::parse(answer);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_array()) return std::unexpected(base::fields::invalid_type(base::describe(j), base::fields::kSequence));
  if (j.empty()) return std::unexpected(std::string(kMetadataReadFailed));
  const std::string_view expected = embedded_type(lower_extension_text(target));
  if (expected.empty()) return std::unexpected(std::string(kMetadataFormatUnsupported));
  const base::Json& first = j[0];
  auto member = [&](const char* key) -> const base::Json* {
    if (!first.is_object()) return nullptr;
    auto it = first.find(key);
    return it == first.end() ? nullptr : &*it;
  };
  const base::Json* type = member("FileType");
  if (!type || !type->is_string() || type->get<std::string>() != expected)
    return std::unexpected(std::string(kFormatSignatureMismatch));
  // A property repeated with different values is refused as in a sidecar;
  // repeated equal values read as that value. A packet the text layer
  // cannot read leaves the tool's reading as it is.
  std::optional<Values> in_packet;
  if (const base::Json* packet = member("XMP"); packet && packet->is_string()) {
    const std::string& text = packet->get_ref<const std::string&>();
    if (!text.starts_with("base64:")) {
      if (auto d = doc(text); d && (d->rating_conflict || d->label_conflict))
        return std::unexpected(std::string(kXmpDuplicateConflict));
      if (auto pv = values(text)) in_packet = std::move(*pv);
    }
  }
  Values v;
  // An integer rating is taken by its whole value: a number outside -1..5 is
  // refused however large (never cut down to a small one that looks valid).
  if (const base::Json* r = member("Rating"); r && r->is_number_integer()) {
    const bool in_range = r->is_number_unsigned()
                              ? r->get<std::uint64_t>() <= static_cast<std::uint64_t>(kHighestRating)
                              : rating_in_range(r->get<std::int64_t>());
    if (!in_range) return std::unexpected(std::string(kXmpInvalidRating));
    v.rating = static_cast<std::int32_t>(r->get<std::int64_t>());
  } else if (r && r->is_number_float()) {
    // XMP defines the rating as a Real: "3.0" from another tool is 3 stars;
    // a fraction is no rating.
    const double d = r->get<double>();
    if (!(d >= kLowestRating && d <= kHighestRating) || d != std::floor(d))
      return std::unexpected(std::string(kXmpInvalidRating));
    v.rating = static_cast<std::int32_t>(d);
  }
  if (const base::Json* l = member("Label"); l && l->is_string()) v.label = l->get<std::string>();
  // The packet is the first one in the file, which most readers (exiv2 and
  // the viewers built on it) show; the tool's reading merges every XMP
  // segment and the extended packet, the later ones winning. Values that
  // differ between them are repeats that differ, as inside one packet.
  if (in_packet && *in_packet != v) return std::unexpected(std::string(kXmpDuplicateConflict));
  return v;
}

}  // namespace

Result<store::Connection> connection(const fs::path& catalog) {
  auto c = store::connect(catalog);
  if (!c) return std::unexpected(c.error());
  if (auto r = c->exec("CREATE TABLE IF NOT EXISTS metadata_sync(path TEXT PRIMARY KEY,fingerprint TEXT NOT NULL,rating "
                       "INTEGER NOT NULL,label TEXT NOT NULL);CREATE TABLE IF NOT EXISTS metadata_backups(id INTEGER "
                       "PRIMARY KEY,path TEXT NOT NULL,target TEXT NOT NULL,backup TEXT NOT NULL,before_hash TEXT NOT "
                       "NULL,after_hash TEXT NOT NULL);");
      !r)
    return std::unexpected(r.error());
  return std::move(*c);
}

namespace {

// The catalogue connection of the calling thread, kept open from one step and
// one photo to the next: a batch of inspections and writes then opens the
// catalogue once instead of several times per photo (and no longer pays, at
// each step, for the checkpoint and removal of the write-ahead log that the
// last connection's close does). Every statement on it ends before the step
// returns, so it is outside any transaction between steps; it is opened
// afresh when another file stands at the catalogue path. Commits keep the
// catalogue's full synchronous mode: a row is on disk when its step returns.
struct KeptConnection {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  store::Connection connection;
};

// One thread's kept connection, reachable from others so that all of them
// can be closed before the catalogue is swapped (drop_kept_connections).
struct KeptSlot {
  std::optional<KeptConnection> kept;
};
std::mutex g_slots_lock;
std::vector<std::weak_ptr<KeptSlot>> g_slots;

}  // namespace

Result<store::Connection*> kept_connection(const fs::path& catalog) {
  thread_local std::shared_ptr<KeptSlot> slot;
  std::lock_guard lock(g_slots_lock);
  if (!slot) {
    slot = std::make_shared<KeptSlot>();
    std::erase_if(g_slots, [](const std::weak_ptr<KeptSlot>& w) { return w.expired(); });
    g_slots.push_back(slot);
  }
  auto& kept = slot->kept;
  // A catalogue closed for its swap is not used, not even through a
  // connection opened before.
  if (store::closed(catalog)) {
    kept.reset();
    return std::unexpected(std::string(store::kCatalogClosed));
  }
  struct stat st {};
  if (kept && kept->path == catalog.native() && ::stat(catalog.c_str(), &st) == 0 && st.st_dev == kept->dev &&
      st.st_ino == kept->ino && !kept->connection.in_transaction())
    return &kept->connection;
  kept.reset();
  // The file is looked at before it is opened: one put in its place in
  // between then differs from what is recorded, and the next step opens
  // the catalogue again instead of keeping a connection to a file no
  // longer at the path. A catalogue created by this open is looked at after.
  const bool seen = ::stat(catalog.c_str(), &st) == 0;
  auto c = connection(catalog);
  if (!c) return std::unexpected(c.error());
  if (!seen && ::stat(catalog.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  kept.emplace(KeptConnection{catalog.native(), st.st_dev, st.st_ino, std::move(*c)});
  return &kept->connection;
}

void drop_kept_connections() {
  // No metadata write runs meanwhile, and none uses a kept connection
  // afterwards without coming through kept_connection first.
  auto write = LOCK.lock_anyway();
  std::lock_guard lock(g_slots_lock);
  for (const auto& w : g_slots)
    if (auto slot = w.lock()) slot->kept.reset();
}

Result<store::Mark> local(const fs::path& catalog, const fs::path& photo) {
  const std::string key = base::lossy_utf8(photo.native());
  std::vector<std::string> keys{key};
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto marks = store::load(**c, keys);
  if (!marks) return std::unexpected(marks.error());
  if (!marks->empty()) return std::move(marks->front());
  store::Mark m;
  m.path = key;
  return m;
}

Result<std::optional<Baseline>> baseline(const fs::path& catalog, const std::string& path) {
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare("SELECT fingerprint,rating,label FROM metadata_sync WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Baseline>{};
  Baseline b;
  b.fingerprint = st->column_text(0);
  const std::int64_t rating = st->column_int(1);
  if (st->column_type(1) != SQLITE_INTEGER || rating < 0 || rating > 255)
    return std::unexpected("Integral value out of range at index 1: " + std::to_string(rating));
  b.rating = static_cast<std::uint8_t>(rating);
  b.label = st->column_text(2);
  return std::optional<Baseline>(std::move(b));
}

base::Status remember(const fs::path& catalog, const Row& row, std::uint8_t rating, const std::string& label) {
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare(
      "INSERT INTO metadata_sync VALUES(?1,?2,?3,?4) ON CONFLICT(path) DO UPDATE SET "
      "fingerprint=excluded.fingerprint,rating=excluded.rating,label=excluded.label");
  if (!st) return std::unexpected(st.error());
  for (auto r : {st->bind_text(1, row.path), st->bind_text(2, row.fingerprint), st->bind_int(3, rating),
                 st->bind_text(4, label)})
    if (!r) return r;
  return st->run();
}

std::string decide_state(const Row& row, const std::optional<Baseline>& base) {
  const bool file_is_mark = row.rating == static_cast<std::int32_t>(row.local.rating) && row.label == row.local.label;
  // Without a baseline nothing tells which side changed: a file that differs
  // from the catalogue is a conflict for the user to settle, never a guess.
  if (!base) {
    if (row.fingerprint == kMissing) return "new";
    return file_is_mark ? "synced" : "conflict";
  }
  const bool same_file = row.fingerprint == base->fingerprint;
  const bool same_mark = row.local.rating == base->rating && row.local.label == base->label;
  if (same_file) return same_mark ? "synced" : "local";
  if (same_mark || file_is_mark) return "external";
  return "conflict";
}

namespace {

Result<bool> has_backup(const fs::path& catalog, const std::string& path) {
  auto c = kept_connection(catalog);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->prepare("SELECT COUNT(*) FROM metadata_backups WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, path); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int(0) > 0;
}

// The sidecar of a raw photo: the one XMP file whose stem equals the photo's
// (ASCII letters without regard to case), or the photo's name with "xmp".
Result<fs::path> find_sidecar(const fs::path& canonical) {
  if (!canonical.has_filename()) return std::unexpected(std::string(base::kInvalidPath));
  const fs::path folder = canonical.parent_path();
  if (folder.empty()) return std::unexpected(std::string(base::kInvalidPath));
  const std::string stem = base::lossy_utf8(split_file_name(canonical.filename().native()).first);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(base::last_os_error());
  std::vector<fs::path> sidecars;
  std::size_t raws = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    auto [entry_stem, ext] = split_file_name(name);
    if (!same_ascii_nocase(base::lossy_utf8(entry_stem), stem)) continue;
    const std::string lower = ext ? base::ascii_lower(base::lossy_utf8(*ext)) : std::string();
    if (ext && lower == "xmp") sidecars.push_back(folder / name);
    else if (ext && lower != "dng" && contains(formats::kRawExtensions, lower)) ++raws;
  }
  ::closedir(dir);
  // Two sidecars, or two raws of one stem (one sidecar would speak for both),
  // are refused rather than guessed. A DNG of that stem does not count: it
  // keeps its XMP inside itself.
  if (sidecars.size() >= 2 || raws >= 2) return std::unexpected(std::string(kAmbiguousSidecar));
  if (!sidecars.empty()) return sidecars.front();
  fs::path target = canonical;
  target.replace_extension("xmp");
  return target;
}

}  // namespace

Result<Row> inspect(const fs::path& catalog, const fs::path& script, const std::string& photo) {
  // The fingerprints of this inspection alone: the one after the tool's
  // read needs no second reading of a photo that stands as it was.
  Fingerprints own;
  return inspect_known(catalog, script, photo, &own);
}

Result<Row> inspect_known(const fs::path& catalog, const fs::path& script, const std::string& photo,
                          Fingerprints* prints) {
  Fingerprints own;
  if (!prints) prints = &own;
  if (base::has_nul(photo)) return std::unexpected(std::string(base::kNulPathText));
  auto resolved = real_path(photo);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path canonical = std::move(*resolved);
  std::optional<Answered> answered;
  if (!embedded_type(lower_extension_text(photo)).empty()) answered = read_while_fingerprinted(script, photo, *prints);
  struct stat photo_file {};
  auto photo_fp = digest_of(photo, &photo_file, prints);
  if (!photo_fp) return std::unexpected(photo_fp.error());
  auto detected = formats::detect(photo);
  if (!detected) return std::unexpected(detected.error());
  const std::string ext = lower_extension_text(photo);
  Row row;
  fs::path target;
  // JPEG, TIFF and DNG carry their XMP inside the file, where other tools
  // read it; any other raw is never rewritten: its XMP lives in a sidecar
  // beside it, where raw developers look for it.
  if (!embedded_type(ext).empty()) {
    if (detected->signature != "jpeg" && detected->signature != "tiff-container")
      return std::unexpected(std::string(kFormatSignatureMismatch));
    row.kind = "embedded";
    target = canonical;
  } else if (contains(formats::kRawExtensions, ext)) {
    row.kind = "sidecar";
    auto s = find_sidecar(canonical);
    if (!s) return std::unexpected(s.error());
    target = std::move(*s);
  } else {
    return std::unexpected(std::string(kMetadataFormatUnsupported));
  }
  // An embedded photo is its own target: when the file hashed above is the
  // target, its fingerprint opens the read (the fingerprint after the read
  // must still equal it, so a change since then is caught all the same).
  struct stat target_file {};
  const bool hashed_already = row.kind == "embedded" && *photo_fp != kMissing &&
                              ::stat(target.c_str(), &target_file) == 0 && target_file.st_dev == photo_file.st_dev &&
                              target_file.st_ino == photo_file.st_ino;
  auto fp = hashed_already ? photo_fp : prints->digest(target);
  if (!fp) return std::unexpected(fp.error());
  Result<Values> v;
  std::string again;
  if (row.kind == "embedded" && answered && answered->changed) {
    return std::unexpected(std::string(kExternalChangeRetry));
  } else if (row.kind == "embedded" && hashed_already && answered && answered->fingerprint == *fp) {
    // Read by the tool while it was fingerprinted, the same file unchanged.
    v = embedded_values(answered->answer, target);
    if (!v) return std::unexpected(v.error());
    if (const auto key = Answers::key(script, target, *fp)) keep_values(*key, target, *v, answered->head, *fp);
    again = *fp;
  } else if (row.kind == "embedded") {
    v = read_embedded_known(script, target, *fp, again, prints);
    if (!v) return std::unexpected(v.error());
  } else {
    v = read_disk(script, target, row.kind);
    if (!v) return std::unexpected(v.error());
    auto d = prints->digest(target);
    if (!d) return std::unexpected(d.error());
    again = std::move(*d);
  }
  if (again != *fp) return std::unexpected(std::string(kExternalChangeRetry));
  auto mark = local(catalog, photo);
  if (!mark) return std::unexpected(mark.error());
  auto base = baseline(catalog, mark->path);
  if (!base) return std::unexpected(base.error());
  row.path = mark->path;
  row.target = base::lossy_utf8(target.native());
  row.fingerprint = *fp;
  row.rating = v->rating;
  row.raw_label = v->label;
  row.label = label_id(v->label);
  row.local = std::move(*mark);
  row.state = decide_state(row, *base);
  auto backup = has_backup(catalog, row.path);
  if (!backup) return std::unexpected(backup.error());
  row.backup = *backup;
  return row;
}

Result<Inspected> inspect_with_target(const fs::path& catalog, const fs::path& script, const std::string& photo,
                                      Fingerprints* prints) {
  auto row = inspect_known(catalog, script, photo, prints);
  if (!row) return std::unexpected(row.error());
  // The target found again, bytes intact: the canonical photo path, or the
  // sidecar found by the same search.
  auto canonical = real_path(photo);
  if (!canonical) return std::unexpected(canonical.error());
  fs::path target = *canonical;
  if (row->kind == "sidecar") {
    auto s = find_sidecar(*canonical);
    if (!s) return std::unexpected(s.error());
    target = std::move(*s);
  }
  if (base::lossy_utf8(target.native()) != row->target) return std::unexpected(std::string(kExternalChangeRetry));
  return Inspected{std::move(*row), std::move(target)};
}

}  // namespace xmp
