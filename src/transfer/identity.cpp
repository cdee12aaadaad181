// Whether two folder paths name one folder. A second mount of a folder (a
// FUSE mirror, a network share mounted twice, a document portal) shows the
// same files under other device and inode numbers, so equal numbers prove
// sameness but unequal ones prove nothing: a probe file made through one
// path and looked for through the other tells.
#include <cerrno>
#include <map>
#include <sys/stat.h>

#include "base/codes.hpp"
#include "base/fs.hpp"
#include "base/publish.hpp"
#include "transfer/codes.hpp"
#include "transfer/files.hpp"
#include "transfer/transfer.hpp"

namespace transfer {

namespace {

// A probe made in `through` shows at its name in `seen_in`. The probe is a
// run's temporary file: removed at once, and swept like one if the process
// dies meanwhile.
std::expected<bool, std::string> probe_seen(const fs::path& through, const fs::path& seen_in) {
  // What a killed process left here goes first: a source folder is in no
  // run's record of folders to sweep.
  base::remove_stale_temporaries(through, kTransferTempPrefix);
  auto probe = base::TempFile::create(through, kTransferTempPrefix);
  if (!probe) return std::unexpected(probe.error());
  const fs::path there = seen_in / probe->path().filename();
  struct ::stat st {};
  if (::lstat(there.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return std::unexpected(base::last_os_error());
  return false;
}

}  // namespace

std::expected<bool, std::string> same_folder(const fs::path& a, const fs::path& b, bool probe) {
  struct ::stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(base::last_os_error());
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(base::last_os_error());
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (same_components(a, b)) return true;
  if (!probe) return false;
  // Both ways: a share that caches what it was asked before may answer late
  // in one direction.
  auto ab = probe_seen(a, b);
  if (!ab || *ab) return ab;
  return probe_seen(b, a);
}

base::Status not_into_own_folder(const std::vector<std::string>& sources, const fs::path& destination,
                                 bool moving) {
  std::map<std::string, bool> checked;  // folder -> is the destination
  auto is_destination = [&](const fs::path& folder) -> std::expected<bool, std::string> {
    if (auto it = checked.find(folder.native()); it != checked.end()) return it->second;
    auto same = same_folder(folder, destination, moving);
    if (!same) return std::unexpected(std::string(kMoveSecondCopyUnproven) + " (" + same.error() + ")");
    checked.emplace(folder.native(), *same);
    return *same;
  };
  for (const auto& s : sources) {
    if (base::has_nul(s)) continue;  // planning names the fault
    struct ::stat st {};
    if (::lstat(s.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    auto c = resolve(s);
    if (!c || !c->has_parent_path()) continue;
    if (is_folder(*c)) {
      auto inside = is_destination(*c);
      if (!inside) return std::unexpected(inside.error());
      if (*inside) return std::unexpected(kDestinationInsideSource);
    }
    auto own = is_destination(c->parent_path());
    if (!own) return std::unexpected(own.error());
    if (*own) return std::unexpected(kDestinationIsSourceFolder);
  }
  return {};
}

}  // namespace transfer
