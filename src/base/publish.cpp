#include "base/publish.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.hpp"

namespace base {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Removes `path` when it (not followed) is still the file open as `fd` and
// not a symbolic link; a failure to remove is ignored.
void remove_if_same(const fs::path& path, int fd) {
  if (has_nul(path.native())) return;
  struct ::stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return;
  if (S_ISLNK(named.st_mode)) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  ::unlink(path.c_str());
}

// The name of a file that was given another one: removed while it still
// holds the file behind `held`, or unguarded where there is no handle.
void remove_old_name(const fs::path& path, int held) {
  if (held >= 0)
    remove_if_same(path, held);
  else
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

// The errors of a volume that offers no hard links.
bool no_hard_links(int e) { return e == EPERM || e == ENOTSUP || e == ENOSYS || e == EINVAL || e == EXDEV; }

// What ends a publish other than an errno.
constexpr int kCancelled = -1;
constexpr int kRefused = -2;  // before_claim failed; its text is in `refusal`

// The three ways of naming a finished file without replacing anything, in
// turn, with the caller's steps between them: 0, kCancelled, kRefused or the
// errno of the failure. `held` is the handle of `from` (-1: none).
int name_exclusively(const fs::path& from, const fs::path& to, int held, const PublishSteps& steps, PublishWay& way,
                     std::string& refusal) {
  const auto cancelled = [&] { return steps.cancelled && steps.cancelled(); };
  int e = steps.rename(from, to);
  if (e == 0) {
    way = PublishWay::Renamed;
    return 0;
  }
  if (!unsupported_errno(e)) return e;

  // No exclusive rename (NFS, CIFS, many FUSE volumes): a hard link fails
  // with EEXIST instead of replacing, and the name appears complete at once.
  if (steps.no_exclusive_rename) steps.no_exclusive_rename();
  if (cancelled()) return kCancelled;
  if (::link(from.c_str(), to.c_str()) == 0) {
    remove_old_name(from, held);
    way = PublishWay::Linked;
    return 0;
  }
  e = errno;
  if (!no_hard_links(e)) return e;

  // Neither (FAT, exFAT): claim the name with an empty file created
  // exclusively, then rename over the claim while it is still ours. An
  // interruption leaves only the empty claim, never a partial file; the
  // caller may note the claim beforehand so that a resume can recognise it.
  if (steps.before_claim)
    if (auto noted = steps.before_claim(); !noted) {
      refusal = noted.error();
      return kRefused;
    }
  UniqueFd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) return errno;
  if (cancelled()) {
    remove_if_same(to, claim.get());
    return kCancelled;
  }
  struct ::stat mine {}, named {};
  if (::fstat(claim.get(), &mine) != 0 || ::lstat(to.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino)
    return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    e = errno;
    remove_if_same(to, claim.get());
    return e;
  }
  way = PublishWay::Claimed;
  return 0;
}

}  // namespace

// ---- paths the system can take ----

std::string nul_position_text(std::size_t position) {
  return "nul byte found in provided data at position: " + std::to_string(position);
}

Status system_path(const fs::path& path) {
  std::size_t at = path.native().find('\0');
  if (at != std::string::npos) return fail(nul_position_text(at));
  return {};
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
    if (errno != EEXIST || attempt >= 100) return fail(last_os_error());
  }
}

void remove_stale_temporaries(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  if (!system_path(folder)) return;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live run holds its temporary file locked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_if_same(folder / name, fd.get());
  }
}

std::expected<LiveTrace, std::string> LiveTrace::open(const fs::path& path) {
  if (auto ok = system_path(path); !ok) return fail(ok.error());
  // Made and locked under a hidden name first, then given its own: under
  // its own name it is never an unlocked file another run could take over
  // as the trace of work that died.
  auto temp = TempFile::create(path.parent_path(), kTracePrefix);
  if (!temp) return fail(temp.error());
  if (::flock(temp->fd(), LOCK_EX | LOCK_NB) != 0) return fail(last_os_error());
  const int flags = ::fcntl(temp->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(temp->fd(), F_SETFL, flags | O_APPEND) != 0) return fail(last_os_error());
  if (int e = publish_noreplace(temp->path(), path); e != 0) return fail(os_error(e));
  UniqueFd fd(temp->take_handle());
  return LiveTrace(path, std::move(fd));
}

LiveTrace::~LiveTrace() {
  // The work ended (well or not): nothing of it is left for start-up.
  if (fd_) ::unlink(path_.c_str());
}

Status LiveTrace::note(std::string_view entry, bool durable) {
  std::string line(entry);
  line.push_back('\0');
  if (int e = write_all(fd_.get(), line.data(), line.size()); e != 0) return fail(os_error(e));
  if (durable && ::fdatasync(fd_.get()) != 0) return fail(last_os_error());
  return {};
}

void clear_dead_traces(const fs::path& folder, std::string_view suffix,
                       const std::function<void(const std::string& name, const std::vector<std::string>& notes)>& clear) {
  if (!system_path(folder)) return;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  std::vector<std::string> traces;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) traces.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& trace : traces) {
    UniqueFd fd(::openat(dir.get(), trace.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct ::stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its work is alive
    // Taken over and removed by another run meanwhile.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> notes;
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
      notes.push_back(text.substr(at, end - at));
    clear(trace.substr(0, trace.size() - suffix.size()), notes);
    ::unlinkat(dir.get(), trace.c_str(), 0);
  }
  // Traces whose making died before they were named.
  remove_stale_temporaries(folder, kTracePrefix);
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
  if (!path_.empty() && system_path(path_)) remove_old_name(path_, fd_);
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

int publish_noreplace(const fs::path& from, const fs::path& to, PublishWay* way) {
  static const PublishSteps kPlain;
  PublishWay taken = PublishWay::Renamed;
  std::string refusal;
  const int e = name_exclusively(from, to, -1, kPlain, taken, refusal);
  if (e == 0 && way != nullptr) *way = taken;
  return e;
}

std::expected<OwnedOutput, std::string> publish(TempFile temp, const fs::path& destination,
                                                const PublishSteps& steps) {
  if (auto ok = system_path(temp.path()); !ok) return fail(ok.error());
  if (auto ok = system_path(destination); !ok) return fail(ok.error());
  PublishWay way = PublishWay::Renamed;
  std::string refusal;
  const int e = name_exclusively(temp.path(), destination, temp.fd(), steps, way, refusal);
  if (e == kCancelled) return fail(steps.cancelled_text);
  if (e == kRefused) return fail(std::move(refusal));
  if (e != 0) return fail(os_error(e));  // the temporary file is removed on return

  // The temporary name is gone; its handle now holds the published file.
  int held = temp.take_handle();
  if (held < 0) held = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  OwnedOutput out(destination, held);
  if (way == PublishWay::Renamed) return out;
  if (steps.named) steps.named();
  // A cancel that came while the file was linked removes it again.
  if (way == PublishWay::Linked && steps.cancelled && steps.cancelled()) return fail(steps.cancelled_text);
  return out;
}

// ---- bookkeeping files ----

Status private_create(const fs::path& path, std::string_view bytes) {
  if (auto ok = system_path(path); !ok) return ok;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_os_error());
  int e = write_all(fd.get(), bytes.data(), bytes.size());
  if (e == 0) e = flush_fd(fd.get());
  fd.reset();
  if (e != 0) return fail(os_error(e));
  return {};
}

}  // namespace base
