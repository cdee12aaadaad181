#include "host/asset_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <climits>
#include <cstdlib>
#include <vector>

#include "host/assets.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace asset_scope {

namespace {

Refused forbidden(std::string why) { return Refused{403, std::move(why)}; }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// The components of `p` after `root`, or nothing when `p` is not inside.
std::optional<std::vector<std::string>> beneath(const std::vector<std::string>& p, const fs::path& root) {
  auto r = components(root.native());
  if (p.size() <= r.size()) return std::nullopt;  // the folder itself is no file
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<long>(r.size()), p.end());
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

long open_beneath(int rootfd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
}

}  // namespace

std::expected<std::string, Refused> relative_path(const fs::path& root, std::string_view request_path) {
  // Decode once. An encoded separator would let one segment hide a path.
  auto once = base::percent_decode_strict(request_path, "/");
  if (!once)
    return std::unexpected(
        forbidden(once.error() == base::EscapeFault::Malformed ? "malformed escape" : "encoded separator"));
  const std::string& decoded = *once;
  if (decoded.find('\0') != std::string::npos) return std::unexpected(forbidden("NUL in path"));
  if (decoded.empty() || decoded.front() != '/') return std::unexpected(forbidden("not an absolute path"));
  auto parts = components(decoded);
  for (const auto& s : parts)
    if (s == "." || s == "..") return std::unexpected(forbidden("dot segment"));

  auto rel = beneath(parts, root);
  if (!rel) {
    std::error_code ec;
    auto canon = fs::canonical(root, ec);
    if (!ec) rel = beneath(parts, canon);
  }
  if (!rel) return std::unexpected(forbidden("outside the scope"));
  return join(*rel);
}

std::expected<File, Refused> read(const fs::path& root, std::string_view request_path) {
  auto rel = relative_path(root, request_path);
  if (!rel) return std::unexpected(rel.error());

  base::UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return std::unexpected(Refused{404, "scope folder: " + base::last_os_error()});

  long fd = open_beneath(rootfd.get(), *rel);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Kernels before 5.6 or a filter that hides openat2: resolve the real
    // path and compare it with the canonical folder by components.
    std::error_code ec;
    auto canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Refused{404, base::os_error(ec)});
    auto real = fs::canonical(root / *rel, ec);
    if (ec) return std::unexpected(Refused{404, base::os_error(ec)});
    if (!beneath(components(real.native()), canon_root)) return std::unexpected(forbidden("link leads outside"));
    fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(Refused{404, base::os_error(e)});
    return std::unexpected(forbidden(base::os_error(e)));  // EXDEV: a link leads outside; ELOOP: magic link
  }
  base::UniqueFd file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(forbidden(base::last_os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(forbidden("not a regular file"));

  File out;
  out.content_type = assets::content_type(*rel);
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(forbidden(base::last_os_error()));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string url_for(std::string_view absolute_path) {
  std::string out = "asset://localhost";
  for (auto seg : components(absolute_path)) {
    out += '/';
    out += base::percent_encode(seg, "-_.!~*'()");
  }
  return out;
}

}  // namespace asset_scope
