#include "transfer/files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <limits>
#include <map>
#include <openssl/rand.h>
#include <random>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/formats.hpp"
#include "host/host.hpp"
#include "transfer/codes.hpp"

namespace transfer {

namespace {

constexpr std::size_t kChunk = 1 << 20;  // 1 MiB

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// fsync, retried when interrupted.
int flush_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Removes `path` when it (not followed) is still the file open as `fd` and
// not a symbolic link; a failure to remove is ignored.
void remove_if_same(const fs::path& path, int fd) {
  if (base::has_nul(path.native())) return;
  struct ::stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return;
  if (S_ISLNK(named.st_mode)) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  ::unlink(path.c_str());
}

std::string random_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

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

std::string err(std::size_t position) {
  return "nul byte found in provided data at position: " + std::to_string(position);
}

base::Status system_path(const fs::path& path) {
  std::size_t at = path.native().find('\0');
  if (at != std::string::npos) return fail(err(at));
  return {};
}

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

bool unsupported_errno(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS; }

// ---- file facts ----

std::expected<std::string, std::string> hash(const fs::path& path) {
  if (auto st = regular(path); !st) return fail(st.error());
  return base::sha256_file(path);
}

bool same(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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
  if (auto ok = system_path(path); !ok) return fail(ok.error());
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(base::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(kDestinationNotDirectory);
  return DirectoryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<std::uint64_t, std::string> available(const fs::path& path) {
  if (auto ok = system_path(path); !ok) return fail(ok.error());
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

// ---- temporary and published files ----

std::expected<TempFile, std::string> TempFile::create(const fs::path& folder, std::string_view prefix,
                                                      std::string_view suffix) {
  if (auto ok = system_path(folder); !ok) return fail(ok.error());
  for (int attempt = 0;; ++attempt) {
    fs::path p = folder / (std::string(prefix) + random_part() + std::string(suffix));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Held for the file's whole life: a temporary file nobody holds is
      // the leftover of a run that died.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return TempFile(std::move(p), fd);
    }
    if (errno != EEXIST || attempt >= 100) return fail(base::last_os_error());
  }
}

void remove_stale_temporaries(const fs::path& folder, std::string_view prefix) {
  if (!system_path(folder)) return;
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live run holds its temporary file locked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_if_same(folder / name, fd.get());
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    dispose();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { dispose(); }

void TempFile::dispose() {
  if (!path_.empty() && system_path(path_)) {
    if (fd_ >= 0) {
      remove_if_same(path_, fd_);
    } else {
      ::unlink(path_.c_str());
    }
  }
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int TempFile::take_handle() {
  path_.clear();
  return std::exchange(fd_, -1);
}

OwnedOutput::OwnedOutput(OwnedOutput&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), kept_(other.kept_) {
  other.kept_ = true;
}

OwnedOutput::~OwnedOutput() {
  if (fd_ < 0) return;
  if (!kept_) remove_if_same(path_, fd_);
  ::close(fd_);
}

namespace detail {

namespace {

// The published name must hold the file behind `out`'s handle: by its
// content (a re-hash) or, for a handle whose content was verified from disk
// already, by its identity.
base::Status confirm(OwnedOutput& out, std::string_view digest, Check check) {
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

bool no_links(int e) { return e == EPERM || e == ENOTSUP || e == ENOSYS || e == EINVAL || e == EXDEV; }

}  // namespace

base::Status publish(TempFile temp, const fs::path& destination, std::string_view digest, Warnings& warnings,
                     ProgressContext* progress, const std::function<bool()>& cancelled, const RenameFn& rename,
                     Check check) {
  if (cancelled()) return fail(kTransferCancelled);  // temp disposed on return
  if (auto ok = system_path(temp.path()); !ok) return ok;
  if (auto ok = system_path(destination); !ok) return ok;

  const int rename_error = rename(temp.path(), destination);
  if (rename_error == 0) {
    // The temporary name is gone; its handle now holds the destination.
    int held = temp.take_handle();
    if (held < 0) held = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    OwnedOutput out(destination, held);
    return confirm(out, digest, check);
  }
  if (!unsupported_errno(rename_error)) return fail(base::os_error(rename_error));

  // The volume offers no exclusive rename (NFS, CIFS, many FUSE volumes). The
  // finished, flushed temporary file gets its final name by a hard link,
  // which fails instead of replacing and never shows a partial file.
  warning(warnings, kPortableFinalizationUsed);
  if (cancelled()) return fail(kTransferCancelled);
  if (::link(temp.path().c_str(), destination.c_str()) == 0) {
    OwnedOutput out(destination, ::fcntl(temp.fd(), F_DUPFD_CLOEXEC, 0));
    temp.dispose();  // the temporary name only; the file stays under its final name
    if (progress != nullptr) send_finalize(*progress);
    if (cancelled()) return fail(kTransferCancelled);
    return confirm(out, digest, check);
  }
  if (int e = errno; !no_links(e)) return fail(base::os_error(e));

  // Neither exclusive rename nor hard links (FAT, exFAT): claim the final
  // name with an empty file created exclusively, then rename the finished
  // file over the claim while the name still holds it. An interruption
  // leaves at most the empty claim, which the run has noted beforehand so
  // that a resume can recognise it.
  if (progress != nullptr && progress->before_claim)
    if (auto noted = progress->before_claim(); !noted) return noted;
  int claim = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return fail(base::last_os_error());
  OwnedOutput claimed(destination, claim);
  if (cancelled()) return fail(kTransferCancelled);
  {
    struct ::stat held {}, named {};
    if (::fstat(claim, &held) != 0 || ::lstat(destination.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
      return fail(base::os_error(EEXIST));
  }
  if (::rename(temp.path().c_str(), destination.c_str()) != 0) return fail(base::last_os_error());
  claimed.keep();  // replaced: nothing of the claim is left to remove
  OwnedOutput out(destination, temp.take_handle());
  if (progress != nullptr) send_finalize(*progress);
  return confirm(out, digest, check);
}

}  // namespace detail

base::Status publish_controlled(TempFile temp, const fs::path& destination, std::string_view digest,
                                Warnings& warnings, ProgressContext& progress, const CancelCondition& cancel) {
  return detail::publish(std::move(temp), destination, digest, warnings, &progress,
                         [&cancel] { return cancel.holds(); });
}

base::Status publish_verified(TempFile temp, const fs::path& destination, Warnings& warnings,
                              ProgressContext& progress, const CancelCondition& cancel) {
  return detail::publish(std::move(temp), destination, {}, warnings, &progress, [&cancel] { return cancel.holds(); },
                         detail::rename_noreplace, detail::Check::Identity);
}

base::Status publish_working_copy(TempFile temp, const fs::path& destination, std::string_view digest,
                                  Warnings& warnings, const std::function<bool()>& cancelled) {
  if (cancelled()) return fail(kWorkingCopyCancelled);  // temp disposed on return
  return detail::publish(std::move(temp), destination, digest, warnings, nullptr, cancelled);
}

// ---- bookkeeping files ----

base::Status private_create(const fs::path& path, std::string_view bytes) {
  if (auto ok = system_path(path); !ok) return ok;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::last_os_error());
  int e = base::write_all(fd, bytes.data(), bytes.size());
  if (e == 0) e = flush_fd(fd);
  ::close(fd);
  if (e != 0) return fail(base::os_error(e));
  return {};
}

base::Status sync_directory(const fs::path& folder, Warnings& warnings) {
  if (auto ok = system_path(folder); !ok) return ok;
  int e = 0;
  // O_DIRECTORY: a pipe put in the folder's place can never hold the run.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    e = errno;
  } else {
    e = flush_fd(fd);
    ::close(fd);
    if (e == 0) return {};
  }
  if (unsupported_errno(e)) {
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
  return private_create(bookkeeping_path(base, std::string(phase) + ".json"), journal_text(report, phase));
}

fs::path bookkeeping_path(const fs::path& base, std::string_view extension) {
  fs::path out = base;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

}  // namespace transfer
