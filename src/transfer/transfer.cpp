#include "transfer/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/codes.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "library/catalog.hpp"
#include "transfer/codes.hpp"

namespace transfer {

namespace {

std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  if (s.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  bool first = true;
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string_view::npos) next = s.size();
    std::string_view part = s.substr(pos, next - pos);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    pos = next + 1;
  }
  return out;
}



// The parent folder of a path, trailing separators and "." components
// ignored; none for "/" (or a path of one relative name).
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string_view s = p.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  fs::path trimmed{std::string(s)};
  if (!trimmed.has_relative_path() || !trimmed.has_parent_path()) return std::nullopt;
  return trimmed.parent_path();
}

constexpr std::string_view kSystemFolders[] = {
    "/",    "/home", "/media", "/mnt", "/run",  "/run/media", "/usr", "/etc", "/var",  "/opt",
    "/srv", "/boot", "/root",  "/proc", "/sys", "/dev",       "/bin", "/sbin", "/lib", "/lib64"};
constexpr std::string_view kSystemTrees[] = {"/usr/", "/etc/", "/boot/", "/proc/", "/sys/", "/dev/",
                                             "/bin/", "/sbin/", "/lib/", "/lib64/", "/opt/", "/var/lib/"};

}  // namespace

std::expected<fs::path, std::string> resolve(const fs::path& p) {
  if (base::has_nul(p.native())) return std::unexpected(std::string(base::kNulPathText));
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::unexpected(base::last_os_error());
  fs::path out(r);
  std::free(r);
  return out;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> volume_parents() {
  std::vector<fs::path> out{"/media", "/mnt"};
  for (auto& v : catalog::volume_folders()) out.push_back(std::move(v));
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

bool within(const fs::path& p, const fs::path& folder) {
  auto inner = components(p.native());
  auto outer = components(folder.native());
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool is_protected(const fs::path& p) {
  // 1. volume roots
  if (auto parent = parent_of(p)) {
    for (const auto& v : volume_parents())
      if (same_components(*parent, v)) return true;
  }
  const std::string text = base::path_text(p);
  // 2. system folders
  for (auto s : kSystemFolders)
    if (text == s) return true;
  // 3. system trees
  for (auto s : kSystemTrees)
    if (text.starts_with(s)) return true;
  // 4. the home folder itself
  const char* home = std::getenv("HOME");
  if (home && same_components(p, fs::path(home))) return true;
  return false;
}

base::Status safe_name(std::string_view name) {
  const auto refuse = [] { return base::Status(std::unexpected(std::string(kInvalidFolderName))); };
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return refuse();
  for (std::size_t i = 0; i < name.size();) {
    const auto c = base::utf8_decode(name, i);
    if (!c) return refuse();  // not UTF-8 text
    const char32_t cp = c->code_point;
    if (cp <= 0x1F || cp == U'/' || cp == U'\\' || (cp >= 0x7F && cp <= 0x9F)) return refuse();
    i += c->length;
  }
  return {};
}

std::expected<struct ::stat, std::string> regular(const fs::path& p) {
  if (base::has_nul(p.native())) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kTransferSymlinkOrSpecialFile));
  return st;
}

std::expected<fs::path, std::string> unique_dir(const fs::path& parent, std::string_view name) {
  if (base::has_nul(parent.native()) || base::has_nul(name)) return std::unexpected(std::string(base::kNulPathText));
  // The folder must land directly in `parent`: one plain name only.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::unexpected(std::string(base::kInvalidPath));
  const std::string base_name(name);
  for (unsigned n = 0; n <= 99999; ++n) {
    fs::path target = parent / (n == 0 ? base_name : base_name + " (" + std::to_string(n) + ")");
    // The existence test and the creation are one call: two callers never
    // receive the same folder.
    if (::mkdir(target.c_str(), 0777) == 0) return target;
    if (errno != EEXIST) return std::unexpected(base::last_os_error());
  }
  return std::unexpected(std::string(kTooManyNameConflicts));
}

namespace {

// The folder at the absolute path `canon`, opened without following a link
// anywhere on the way (a link there fails with ELOOP). Kernels without
// openat2 are walked one name at a time, no name followed.
int open_without_links(const fs::path& canon) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, canon.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  base::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : canon.relative_path()) {
    if (!at) return -1;
    if (part.empty()) continue;
    at = base::UniqueFd(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at ? at.release() : -1;
}

}  // namespace

std::expected<std::string, std::string> create_folder(const fs::path& parent, std::string_view name) {
  if (auto ok = safe_name(name); !ok) return std::unexpected(ok.error());
  auto canon = resolve(parent);
  if (!canon) return std::unexpected(canon.error());
  if (!is_folder(*canon)) return std::unexpected(std::string(kFolderUnavailable));
  // The parent as the user chose it (links in it are the user's) is resolved
  // to its canonical path, which has no links; that path is opened without
  // following any, so a link put in place of one of its folders meanwhile
  // is refused, and the new folder is made inside what was opened. The new
  // name itself is never followed (an entry of that name, a link too, fails
  // as existing), and a link found there afterwards is refused.
  if (detail::before_parent_opened) detail::before_parent_opened(*canon);
  base::UniqueFd at(open_without_links(*canon));
  if (!at) {
    if (errno == ENOTDIR) return std::unexpected(std::string(kFolderUnavailable));
    if (errno == ELOOP) return std::unexpected(std::string(base::kSymlinkNotSupported));
    return std::unexpected(base::last_os_error());
  }
  const std::string leaf(name);
  if (::mkdirat(at.get(), leaf.c_str(), 0777) != 0) return std::unexpected(base::last_os_error());
  if (detail::after_folder_made) detail::after_folder_made(*canon / leaf);
  base::UniqueFd made(::openat(at.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(at.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(std::string(base::kSymlinkNotSupported));
    return std::unexpected(base::os_error(error));
  }
  return base::path_text(*canon / fs::path(std::string(name)));
}

std::expected<FolderRename, std::string> rename_folder_paths(const fs::path& folder, std::string_view name) {
  if (auto ok = safe_name(name); !ok) return std::unexpected(ok.error());
  if (base::has_nul(folder.native())) return std::unexpected(std::string(base::kNulPathText));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(base::kSymlinkNotSupported));
  auto canon = resolve(folder);
  if (!canon) return std::unexpected(canon.error());
  if (is_protected(*canon) || !is_folder(*canon)) return std::unexpected(std::string(kProtectedFolder));
  auto parent = parent_of(*canon);
  if (!parent) return std::unexpected(std::string(base::kInvalidPath));
  fs::path target = *parent / fs::path(std::string(name));
  if (same_components(target, *canon)) return FolderRename{*canon, *canon};
  struct stat taken {};
  if (::stat(target.c_str(), &taken) == 0) return std::unexpected(std::string(kFolderNameExists));
  if (auto r = base::rename_exclusive(*canon, target); !r) return std::unexpected(r.error());
  return FolderRename{*canon, target};
}

base::OJson folder_access(const fs::path& folder) {
  bool renameable = false, writable = false;
  if (auto canon = resolve(folder)) {
    writable = ::access(canon->c_str(), W_OK) == 0;
    auto parent = parent_of(*canon);
    renameable = !is_protected(*canon) && parent && ::access(parent->c_str(), W_OK) == 0;
  }
  base::OJson j = base::OJson::object();
  j["renameable"] = renameable;
  j["writable"] = writable;
  return j;
}

}  // namespace transfer
