#include "base/fs_copy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace base {

namespace {

Status copy_content(int in, int out) {
  // In the kernel where the file system allows it: no byte passes through
  // this process.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered here (another file system, an old kernel): the rest goes
    // through a buffer, from where the copy got to (both offsets moved on).
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP)
      return std::unexpected(last_os_error());
    break;
  }
  // Smaller than the blocks the allocator maps for themselves, so it is not
  // faulted in afresh for every copy.
  constexpr std::size_t kBuffer = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return {};
    if (int e = write_all(out, buf.get(), static_cast<std::size_t>(n)); e != 0) return std::unexpected(os_error(e));
  }
}

bool unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// A destination that will not hold an attribute: a volume without them, a
// namespace this process may not write, or a value beyond the volume's
// limits. The content and the rest still travel.
bool refused(int e) { return unsupported(e) || e == EPERM || e == EACCES || e == E2BIG || e == ENOSPC || e == ERANGE; }

// No privilege for the namespace (trusted.* without CAP_SYS_ADMIN, a
// security.* label the policy keeps): not the volume's doing.
bool unprivileged(int e) { return e == EPERM || e == EACCES; }

constexpr std::string_view kUser = "user.";
constexpr std::string_view kTrusted = "trusted.";
constexpr std::string_view kSecurity = "security.";
constexpr std::string_view kAccessList = "system.posix_acl_access";

// What `cp -a` carries: the user's, the privileged namespaces (as far as
// this process may write them) and the access list.
bool carried(const std::string& name) {
  return name.starts_with(kUser) || name.starts_with(kTrusted) || name.starts_with(kSecurity) || name == kAccessList;
}

// What the source's set replaces whole when the same photo is written anew:
// a user.* attribute or an access list the destination has and the source
// lacks goes (security.* labels the system gives a new file stay).
bool replaced_whole(const std::string& name) { return name.starts_with(kUser) || name == kAccessList; }

// The labels the system gives a new file of its own (its security module's
// label, the integrity measures, file capabilities): a copy in another place
// takes those of its new place, not the source's.
bool system_label(const std::string& name) {
  return name == "security.selinux" || name == "security.ima" || name == "security.evm" ||
         name == "security.capability";
}

// A value the destination's policy cannot take: a label the policy does not
// know, an access list naming an id the volume cannot map.
bool not_understood(int e) { return e == EINVAL || e == EOVERFLOW; }

// The names of a file's extended attributes; none on a volume without them.
std::expected<std::vector<std::string>, std::string> attribute_names(int fd) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0 && unsupported(errno)) return std::vector<std::string>{};
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) return std::vector<std::string>{};
    names.resize(static_cast<std::size_t>(n));
    n = ::flistxattr(fd, names.data(), names.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return std::unexpected(last_os_error());
    names.resize(static_cast<std::size_t>(n));
    break;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size();) {
    std::string name(names.data() + i);
    i += name.size() + 1;
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Copies the attributes whose names `take` accepts; counts what the
// destination refused.
template <class Take>
std::expected<CopiedAttributes, std::string> copy_attributes(int in, int out, Take take) {
  auto names = attribute_names(in);
  if (!names) return std::unexpected(names.error());
  CopiedAttributes done;
  std::vector<char> value;
  for (const std::string& name : *names) {
    if (!take(name)) continue;
    ssize_t n = 0;
    for (;;) {
      n = ::fgetxattr(in, name.c_str(), nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<std::size_t>(n));
      n = ::fgetxattr(in, name.c_str(), value.data(), value.size());
      if (n < 0 && errno == ERANGE) continue;
      break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return std::unexpected(last_os_error());
    }
    if (::fsetxattr(out, name.c_str(), value.data(), static_cast<std::size_t>(n), 0) != 0) {
      int e = errno;
      if (!refused(e) && !(not_understood(e) && !name.starts_with(kUser))) return std::unexpected(os_error(e));
      // A label is the system's own business, and a privileged namespace
      // this process may not write is left out, as `cp -a` leaves it; the
      // user's, trusted.* and the access list count.
      if (name.starts_with(kSecurity)) continue;
      if (unprivileged(e) && name.starts_with(kTrusted)) continue;
      ++done.refused;
    } else {
      ++done.kept;
    }
  }
  return done;
}

}  // namespace

std::expected<CopiedAttributes, std::string> copy_xattrs(int from, int to, AttributeTarget target) {
  const bool same = target == AttributeTarget::SamePhoto;
  auto done = copy_attributes(from, to, [same](const std::string& name) {
    return carried(name) && (same || !system_label(name));
  });
  if (!done || !same) return done;
  // What the destination has beyond the source's set goes: it belonged to
  // the file the destination stood for before, or came from its folder.
  auto theirs = attribute_names(from);
  auto ours = attribute_names(to);
  if (!theirs || !ours) return done;
  for (const std::string& name : *ours) {
    if (!replaced_whole(name) || std::find(theirs->begin(), theirs->end(), name) != theirs->end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA && !refused(errno))
      return std::unexpected(last_os_error());
  }
  return done;
}

mode_t mode_without_list(int from, int to, mode_t mode) {
  const std::string name(kAccessList);
  std::vector<char> list;
  ssize_t n = 0;
  for (;;) {
    n = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (n < 4) return mode;  // none
    list.resize(static_cast<std::size_t>(n));
    n = ::fgetxattr(from, name.c_str(), list.data(), list.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    break;
  }
  if (n < 4 || (n - 4) % 8 != 0) return mode;
  if (::fgetxattr(to, name.c_str(), nullptr, 0) >= 0) return mode;  // kept
  auto le = [&](std::size_t at, int bytes) {
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(list[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (le(0, 4) != 2) return mode;
  constexpr unsigned kGroupEntry = 0x04, kMaskEntry = 0x10;
  std::optional<unsigned> group, mask;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
    if (le(at, 2) == kGroupEntry) group = le(at + 2, 2) & 7u;
    if (le(at, 2) == kMaskEntry) mask = le(at + 2, 2) & 7u;
  }
  if (!group) return mode;
  const unsigned bits = *group & mask.value_or(7u);
  return (mode & ~mode_t(070)) | (mode & (mode_t(bits) << 3));
}

namespace {

// Every namespace: what this process may not set is left out.
Status copy_all_attributes(int in, int out) {
  auto done = copy_attributes(in, out, [](const std::string&) { return true; });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

Status copy_with_attributes(const fs::path& source, const fs::path& destination, bool replace) {
  if (has_nul(source.native()) || has_nul(destination.native())) return std::unexpected(std::string(kNulPathText));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Blocking reads from here on (a regular file never waits).
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_CREAT | (replace ? O_TRUNC : O_EXCL);
  UniqueFd out(::open(destination.c_str(), flags, 0600));
  if (!out) return std::unexpected(last_os_error());
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) return std::unexpected(last_os_error());
  auto fail = [&](std::string text) -> Status {
    if (!replace) ::unlink(destination.c_str());
    return std::unexpected(std::move(text));
  };
  if (!S_ISREG(dst.st_mode)) return std::unexpected(os_error(EINVAL));
  if (auto r = copy_content(in.get(), out.get()); !r) return fail(r.error());
  if (auto r = copy_all_attributes(in.get(), out.get()); !r) return fail(r.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_os_error());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(last_os_error());
  if (int e = out.close(); e != 0) return fail(os_error(e));
  return {};
}

Status copy_open_with_attributes(int in, const struct stat& facts, std::span<const fs::path> destinations,
                                 const std::function<void(const char*, std::size_t)>& seen) {
  if (!S_ISREG(facts.st_mode)) return std::unexpected(os_error(S_ISDIR(facts.st_mode) ? EISDIR : EINVAL));
  std::vector<UniqueFd> outs;
  for (const fs::path& d : destinations) {
    if (has_nul(d.native())) return std::unexpected(std::string(kNulPathText));
    UniqueFd out(::open(d.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_CREAT | O_TRUNC, 0600));
    if (!out) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
    outs.push_back(std::move(out));
  }
  // A source opened not to block on a pipe put at its path blocks for
  // its reads once it is known to be a regular file.
  if (int flags = ::fcntl(in, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  constexpr std::size_t kBuffer = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(in, buf.get(), kBuffer, at);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    at += n;
    seen(buf.get(), static_cast<std::size_t>(n));
    for (auto& out : outs)
      if (int e = write_all(out.get(), buf.get(), static_cast<std::size_t>(n)); e != 0)
        return std::unexpected(os_error(e));
  }
  const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
  for (auto& out : outs) {
    if (auto r = copy_all_attributes(in, out.get()); !r) return std::unexpected(r.error());
    if (::fchmod(out.get(), facts.st_mode & 07777) != 0) return std::unexpected(last_os_error());
    if (::futimens(out.get(), times) != 0) return std::unexpected(last_os_error());
    if (int e = out.close(); e != 0) return std::unexpected(os_error(e));
  }
  return {};
}

}  // namespace base
