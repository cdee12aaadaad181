#include "updates/install.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "updates/codes.hpp"
#include "updates/detail.hpp"

namespace updates {

using detail::split;

namespace {

using Parts = std::vector<std::string>;

std::string describe(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The components of an archive path; absolute paths and ".." are refused.
std::expected<Parts, std::string> components(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty member path"));
  if (path[0] == '/') return std::unexpected("absolute member path: " + base::lossy_utf8(path));
  Parts out;
  for (auto p : split(path, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::unexpected("member path with \"..\": " + base::lossy_utf8(path));
    out.emplace_back(p);
  }
  return out;
}

// Opens the folder `parts[0, count)` below `root`, creating what is missing,
// never following a link.
std::expected<base::UniqueFd, std::string> open_folder(int root, const Parts& parts, size_t count, bool create) {
  base::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(base::last_os_error());
  for (size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(cur.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(describe(parts) + ": " + base::last_os_error());
    base::UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(describe(parts) + ": " + base::last_os_error());
    cur = std::move(next);
  }
  return cur;
}

// The link stays inside the bundle when read as a path from its own folder.
bool link_stays_inside(const Parts& link, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  Parts at(link.begin(), link.end() - 1);
  for (auto p : split(target, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.emplace_back(p);
    }
  }
  return true;
}

std::string too_large(std::uint64_t limit) {
  return "the bundle expands to more than " + std::to_string(limit) + " bytes";
}

// Writes the member's data; what it adds to `total` may not take it beyond
// `limit`.
base::Status write_entry_data(archive* a, int fd, std::uint64_t& total, std::uint64_t limit) {
  std::uint64_t end = 0;  // the furthest byte written so far
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(a) ? archive_error_string(a) : "read error"));
    if (offset < 0) return std::unexpected(std::string("read error"));
    const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
    if (block_end > end) {
      if (block_end - end > limit - total) return std::unexpected(too_large(limit));
      total += block_end - end;
      end = block_end;
    }
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(base::last_os_error());
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
}

}  // namespace

base::Status extract_bundle(std::string_view bytes, const fs::path& bundle, const BundleProfile& profile,
                            std::uint64_t limit) {
  if (::mkdir(bundle.c_str(), 0700) != 0) return std::unexpected(bundle.native() + ": " + base::last_os_error());
  base::UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(base::last_os_error());

  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get())));

  std::vector<std::pair<Parts, mode_t>> folders{{Parts{}, 0755}};
  std::vector<Parts> links;
  size_t extracted = 0;
  std::uint64_t total = 0;  // bytes the bundle's files take, as written and declared
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(a.get())));
    const char* name = archive_entry_pathname(e);
    auto parts = components(name ? name : "");
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty() || (*parts)[0] != profile.bundle_folder) continue;  // not part of the bundle
    parts->erase(parts->begin());
    const std::string what = describe(*parts);
    mode_t mode = archive_entry_perm(e);

    if (archive_entry_hardlink(e)) return std::unexpected("hard link in archive: " + what);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        auto dir = open_folder(root.get(), *parts, parts->size(), true);
        if (!dir) return std::unexpected(dir.error());
        folders.emplace_back(*parts, (mode & 0755) | 0700);
        break;
      }
      case AE_IFREG: {
        if (parts->empty()) return std::unexpected(std::string("the bundle is not a folder"));
        auto dir = open_folder(root.get(), *parts, parts->size() - 1, true);
        if (!dir) return std::unexpected(dir.error());
        base::UniqueFd file(::openat(dir->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return std::unexpected(what + ": " + base::last_os_error());
        const std::uint64_t before = total;
        if (auto w = write_entry_data(a.get(), file.get(), total, limit); !w)
          return std::unexpected(what + ": " + w.error());
        if (archive_entry_size_is_set(e)) {
          // A declared size beyond the data written counts too.
          const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
          if (declared > total - before) {
            if (declared - (total - before) > limit - total) return std::unexpected(what + ": " + too_large(limit));
            total = before + declared;
          }
          if (::ftruncate(file.get(), archive_entry_size(e)) != 0) return std::unexpected(what + ": " + base::last_os_error());
        }
        if (::fchmod(file.get(), mode & 0755) != 0) return std::unexpected(what + ": " + base::last_os_error());
        if (archive_entry_mtime_is_set(e)) {
          timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
          ::futimens(file.get(), times);
        }
        if (::fsync(file.get()) != 0) return std::unexpected(what + ": " + base::last_os_error());
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (parts->empty() || !target || !link_stays_inside(*parts, target))
          return std::unexpected("link leads out of the bundle: " + what);
        auto dir = open_folder(root.get(), *parts, parts->size() - 1, true);
        if (!dir) return std::unexpected(dir.error());
        if (::symlinkat(target, dir->get(), parts->back().c_str()) != 0)
          return std::unexpected(what + ": " + base::last_os_error());
        links.push_back(*parts);
        break;
      }
      default: return std::unexpected("special file in archive: " + what);
    }
    ++extracted;
  }
  if (extracted == 0) return std::unexpected(std::string("the archive holds no bundle"));

  // Links through links: each must still resolve inside the bundle, to
  // something the bundle holds.
  for (const auto& link : links) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root.get(), describe(link).c_str(), &how, sizeof how)));
    if (!fd && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
      return std::unexpected("link leads nowhere in the bundle: " + describe(link));
    if (!fd) return std::unexpected("link leads out of the bundle: " + describe(link));
  }
  // Folder modes last (a read-only folder must not stop its own extraction),
  // deepest first; then every folder is flushed.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [parts, mode] : folders) {
    auto dir = open_folder(root.get(), parts, parts.size(), false);
    if (!dir) return std::unexpected(dir.error());
    if (::fchmod(dir->get(), mode) != 0 || ::fsync(dir->get()) != 0) return std::unexpected(base::last_os_error());
  }
  return {};
}

// Only the bundle is replaced, the one unit an update owns: the desktop
// entry, icons, metainfo and manual page under <prefix>/share stay as they
// were installed (the launcher link points into the bundle and keeps working).
bool lock_leftover(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

base::Status install_bundle(std::string_view archive_bytes, const fs::path& install_folder,
                            const BundleProfile& profile, const Trial& trial) {
  std::error_code ec;
  fs::path installed = fs::canonical(install_folder, ec);
  if (ec) return std::unexpected(install_folder.native() + ": " + base::os_error(ec));
  if (!fs::is_directory(installed, ec)) return std::unexpected(installed.native() + ": not a folder");
  fs::path parent = installed.parent_path();

  std::string staging_name = (parent / ".kavro-update-XXXXXX").native();
  if (!::mkdtemp(staging_name.data())) return std::unexpected(parent.native() + ": " + base::last_os_error());
  const fs::path staging = staging_name;
  // Held until the folder is gone: a start-up sweep leaves a live install's
  // folder alone (it is declared before the clean-up, so it outlives it).
  base::UniqueFd lock(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      // Folders the archive made read-only are made writable again first.
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, e);
           it != fs::recursive_directory_iterator(); it.increment(e))
        if (it->is_directory(e) && !it->is_symlink(e))
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
      fs::remove_all(path, e);
    }
  } cleanup{staging};

  struct ::stat held {}, named {};
  if (!lock || !lock_leftover(lock.get()) || ::fstat(lock.get(), &held) != 0 || ::lstat(staging.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev)
    return std::unexpected(staging.native() + ": cannot hold the staging folder");

  const fs::path fresh = staging / profile.bundle_folder;
  if (auto r = extract_bundle(archive_bytes, fresh, profile); !r) return r;
  if (trial)
    if (auto r = trial(fresh); !r) return r;
  if (auto r = base::flush_folder(staging); !r) return r;
  if (int e = base::rename_exchange(fresh, installed); e != 0)
    return std::unexpected(installed.native() + ": " + base::os_error(e));
  base::flush_folder(parent);
  return {};  // the old tree, now in the staging folder, goes with it
}

namespace {

// A package holds `path`: `query -S path` finds it. The answer is kept for the
// rest of the run (the query reads every package's file list; a package
// installed over the bundle replaces this program anyway). A path dpkg would
// read as a pattern is not asked about: no package holds such a bundle.
bool held_by_package(const fs::path& path, const fs::path& query) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  const std::string key = query.native() + '\0' + path.native();
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  bool held = false;
  if (path.native().find_first_of("*?[]\\") == std::string::npos && ::access(query.c_str(), X_OK) == 0) {
    base::RunLimits limits;
    limits.timeout = std::chrono::seconds(30);
    limits.err = base::Stream::Discard;
    limits.out_keep = 4096;
    held = base::run({query.native(), "-S", path.native()}, limits).succeeded();
  }
  std::lock_guard lock(mutex);
  known[key] = held;
  return held;
}

}  // namespace

base::Status replaceable(const fs::path& install_folder, const fs::path& package_query) {
  std::error_code ec;
  const fs::path installed = fs::canonical(install_folder, ec);
  if (ec) return std::unexpected(install_folder.native() + ": " + base::os_error(ec));
  if (!fs::is_directory(installed, ec)) return std::unexpected(installed.native() + ": not a folder");
  const auto writable = [](const fs::path& folder) -> base::Status {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return std::unexpected(folder.native() + ": " + base::last_os_error());
    return {};
  };
  // The exchange writes the folder holding the bundle and the bundle's own
  // entry for its parent; removing the old tree writes every folder in it.
  if (auto r = writable(installed.parent_path()); !r) return r;
  if (auto r = writable(installed); !r) return r;
  for (auto it = fs::recursive_directory_iterator(installed, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      if (auto r = writable(it->path()); !r) return r;
  if (ec) return std::unexpected(installed.native() + ": " + base::os_error(ec));

  for (const auto& path : {install_folder, installed})
    if (held_by_package(path, package_query))
      return std::unexpected(path.native() + ": " + kHeldByPackage);
  return {};
}

namespace {

// Runs a program of the staged bundle; a loaded machine gets a wide margin.
base::RunResult trial_run(const std::vector<std::string>& argv) {
  base::RunLimits limits;
  limits.timeout = std::chrono::seconds(120);
  limits.out_keep = 1 << 16;
  limits.err_keep = 1 << 16;
  return base::run(argv, limits);
}

}  // namespace

base::Status trial_bundle(const fs::path& bundle, std::string_view version, const fs::path& loader) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  static constexpr const char* kPrograms[] = {"kavro-sorvin", "kavro-sorvin-window", "kavro-sorvin-headless",
                                              "native/tessary", "native/glimmet"};
  static constexpr const char* kScripts[] = {"exiftool/exiftool"};
  const auto executable = [&](const char* rel) {
    struct ::stat st {};
    const fs::path p = bundle / rel;
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  };
  for (const char* rel : kPrograms)
    if (!executable(rel)) return fail(kUpdateIncompatibleBundle);
  for (const char* rel : kScripts)
    if (!executable(rel)) return fail(kUpdateIncompatibleBundle);
  // The loader's list mode resolves every library without running the
  // program: one this system lacks reads "not found".
  for (const char* rel : kPrograms) {
    auto listed = trial_run({loader.native(), "--list", (bundle / rel).native()});
    if (!listed.succeeded() || listed.out.find("not found") != std::string::npos)
      return fail(kUpdateIncompatibleSystemOrCatalog);
  }
  // The program itself starts and is the offered version (another one would
  // be offered again after every restart).
  auto ran = trial_run({(bundle / "kavro-sorvin").native(), "--version"});
  if (!ran.succeeded()) return fail(kUpdateIncompatibleSystemOrCatalog);
  std::string_view said = ran.out;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.remove_suffix(1);
  if (said != "kavro-sorvin " + std::string(version)) return fail(kUpdateIncompatibleBundle);
  return {};
}

namespace {

// Removes `path` when no live install holds it; folders made read-only are
// made writable first.
bool remove_dead(const fs::path& path, bool folder) {
  base::UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !lock_leftover(fd.get())) return false;
  std::error_code e;
  if (folder)
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, e);
         it != fs::recursive_directory_iterator(); it.increment(e))
      if (it->is_directory(e) && !it->is_symlink(e))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
  return fs::remove_all(path, e) > 0 && !e;
}

// Names made by mkdtemp/mkostemp from `prefix` + "XXXXXX".
bool made_from(const std::string& name, std::string_view prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

}  // namespace

int sweep_leftovers(const std::optional<fs::path>& install_folder, const fs::path& temp_folder) {
  int removed = 0;
  std::error_code ec;
  const auto sweep = [&](const fs::path& folder, std::string_view prefix, bool folders) {
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      struct ::stat st {};
      if (!made_from(name, prefix) || ::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
      if (remove_dead(it->path(), folders)) ++removed;
    }
    ec.clear();
  };
  if (install_folder) {
    const fs::path installed = fs::canonical(*install_folder, ec);
    if (!ec) sweep(installed.parent_path(), ".kavro-update-", true);
    ec.clear();
  }
  if (!temp_folder.empty()) sweep(temp_folder, "kavro-update-", false);
  return removed;
}

std::optional<fs::path> installed_bundle(const fs::path& program) {
  fs::path folder = program.parent_path();
  struct ::stat st {};
  if (folder.empty() || ::lstat((folder / "bundle.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return folder;
}

}  // namespace updates
