#include "base/fs_copy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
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

Status copy_attributes(int in, int out) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = ::flistxattr(in, nullptr, 0);
    if (n < 0) return unsupported(errno) ? Status{} : std::unexpected(last_os_error());
    if (n == 0) return {};
    names.resize(static_cast<std::size_t>(n));
    n = ::flistxattr(in, names.data(), names.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return std::unexpected(last_os_error());
    names.resize(static_cast<std::size_t>(n));
    break;
  }
  std::vector<char> value;
  for (std::size_t i = 0; i < names.size();) {
    const char* name = names.data() + i;
    i += std::char_traits<char>::length(name) + 1;
    ssize_t n = 0;
    for (;;) {
      n = ::fgetxattr(in, name, nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<std::size_t>(n));
      n = ::fgetxattr(in, name, value.data(), value.size());
      if (n < 0 && errno == ERANGE) continue;
      break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return std::unexpected(last_os_error());
    }
    if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
      int e = errno;
      // A destination without extended attributes, or a namespace this
      // process may not write: the content and the rest still travel.
      if (unsupported(e) || e == EPERM || e == EACCES) continue;
      return std::unexpected(os_error(e));
    }
  }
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
  if (auto r = copy_attributes(in.get(), out.get()); !r) return fail(r.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_os_error());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(last_os_error());
  if (int e = out.close(); e != 0) return fail(os_error(e));
  return {};
}

}  // namespace base
