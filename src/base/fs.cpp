/*
 * Wraps Linux file calls so that failures come back as values: the inner helpers return 0 or an
 * errno, and the functions around them turn that number into text through os_error. Flushing by
 * path, by folder or by open descriptor ends in flush_fd, and write_file goes through write_all.
 * errno must be read straight after the failing call, before another call can overwrite it.
 */
#include "base/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/text.hpp"

namespace base {

std::string os_error(int err) {
  return std::string(strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() { return os_error(errno); }

std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }

static int rename_at2(const fs::path& from, const fs::path& to, unsigned flags) {
  // Through the C library's entry point, so that a volume's answer can be
  // stood in for in tests.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

int rename_noreplace(const fs::path& from, const fs::path& to) { return rename_at2(from, to, RENAME_NOREPLACE); }

int rename_exchange(const fs::path& from, const fs::path& to) { return rename_at2(from, to, RENAME_EXCHANGE); }

Status rename_exclusive(const fs::path& from, const fs::path& to) {
  if (int e = rename_noreplace(from, to); e != 0) return std::unexpected(os_error(e));
  return {};
}

// ENOTSUP and EOPNOTSUPP are the same number on Linux, so one comparison covers both.
bool unsupported_errno(int err) { return err == EINVAL || err == ENOTSUP || err == ENOSYS; }

int flush_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

static int flush_path(const fs::path& p, int flags) {
  UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (!fd) return errno;
  return flush_fd(fd.get());
}

static Status status_of(int err) {
  if (err != 0) return std::unexpected(os_error(err));
  return {};
}

Status flush_file(const fs::path& p) { return status_of(flush_path(p, O_RDONLY)); }
Status flush_folder(const fs::path& dir) { return status_of(flush_folder_error(dir)); }

Status create_folder_all(const fs::path& folder) {
  const std::string& s = folder.native();
  // Each round takes the path up to the next slash: "/a/b" skips the empty prefix, then makes "/a"
  // and "/a/b". An empty path makes nothing and fails at the stat below.
  for (size_t pos = 0; pos <= s.size();) {
    size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string prefix = s.substr(0, next);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(last_os_error());
    pos = next + 1;
  }
  // EEXIST above also covers a plain file of that name, so the final entry is checked here. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(EEXIST));
  return {};
}
int flush_folder_error(const fs::path& dir) { return flush_path(dir, O_RDONLY | O_DIRECTORY); }

unsigned shared_file_mode() {
  unsigned mask = 022;
  if (auto status = read_file("/proc/self/status")) {
    // The leading newline ties the match to the start of a line; the 7 below is the length of this
    // search text.
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status->c_str() + at + 7;
      char* end = nullptr;
      // strtoul skips the tab before the digits and reads them as octal: "0022" gives 022, and the
      // result is 0666 less 022, which is 0644.
      unsigned long v = std::strtoul(p, &end, 8);
      if (end != p && v <= 0777) mask = static_cast<unsigned>(v);
    }
  }
  return 0666 & ~mask;
}

std::expected<std::string, std::string> read_file(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // Reads until end of file instead of asking for the size first, since files under /proc report
    // a size of 0.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data, so the next round starts at the first byte not yet
    // written.
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_file(const fs::path& p, std::string_view data) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(last_os_error());
  if (int e = write_all(fd.get(), data.data(), data.size()); e != 0) return std::unexpected(os_error(e));
  // Closed explicitly because some file systems report a failed write only at close.
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<OpenedFile, std::string> open_photo(const fs::path& p) {
  // c_str() would end at the NUL and name a different file.
  if (has_nul(p.native())) return std::unexpected(std::string(kNulPathText));
  OpenedFile f;
  if (::stat(p.c_str(), &f.facts) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(f.facts.st_mode) && !S_ISDIR(f.facts.st_mode)) return std::unexpected(os_error(EINVAL));
  // Non-blocking, so a pipe put in its place meanwhile cannot hold the
  // caller; no controlling terminal is ever taken.
  f.fd.reset(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.fd) return std::unexpected(last_os_error());
  // Overwrites the facts from the earlier stat, so they describe the file actually opened even if
  // the path was swapped in between.
  int err = ::fstat(f.fd.get(), &f.facts) != 0 ? errno
            : (S_ISREG(f.facts.st_mode) || S_ISDIR(f.facts.st_mode)) ? 0 : EINVAL;
  if (err != 0) return std::unexpected(os_error(err));
  return f;
}

fs::path home_folder() {
  const char* h = std::getenv("HOME");
  // Building a path from a null pointer is undefined, so an unset HOME is handled apart.
  return h ? fs::path(h) : fs::path();
}

std::string file_uri(std::string_view path) { return "file://" + percent_encode(path, "-._~/"); }

}  // namespace base
