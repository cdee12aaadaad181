/*
 * Checks an update archive held in memory before it is accepted. The bytes go into a locked
 * temporary file, from which tar extracts single members to memory. A profile names those members
 * and supplies the functions that read the manifest, test a program's architecture and give the
 * system version. The manifest's fields are renamed to one common set of keys, so the final
 * comparison with the requested version and the running system does not depend on the manifest's
 * format.
 */
#include "updates/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "updates/codes.hpp"
#include "updates/semver.hpp"

namespace updates {

using base::Json;

namespace {

// Runs `argv` (no shell) with standard error discarded; a child found to
// have written more than `cap` bytes is stopped (it and whatever it started).
base::RunResult capture(const std::vector<std::string>& argv, std::size_t cap) {
  base::RunLimits limits;
  limits.err = base::Stream::Discard;
  limits.out_keep = cap + 1;
  limits.out_stop = cap;
  return base::run(argv, limits);
}

// The C library loaded at run time, not the one compiled against, so on Linux the manifest's
// minimum system version is a glibc version.
std::expected<std::string, std::string> libc_version() { return std::string(gnu_get_libc_version()); }

// Removes the file by name on every return path. The path stays empty until the file exists, so an
// earlier return unlinks nothing.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The launcher "kavro-sorvin" execs one of these; a bundle without them
// would not start after the update.
constexpr const char* kLinuxPrograms[] = {"kavro-sorvin/kavro-sorvin-window", "kavro-sorvin/kavro-sorvin-headless",
                                          nullptr};

}  // namespace

// Initialised by position: the info member and the executable member are both plain strings, so
// swapping them would still compile.
const BundleProfile LINUX_PROFILE{"linux",
                                  "kavro-sorvin",
                                  "kavro-sorvin/bundle.json",
                                  "kavro-sorvin/kavro-sorvin",
                                  kLinuxPrograms,
                                  bundle_json_info,
                                  native_elf_architecture,
                                  libc_version};

// Only renames: types are not checked here, and an absent key stays absent for
// validate_profile_info to refuse.
std::expected<Json, std::string> bundle_json_info(std::string_view bytes) {
  if (!base::valid_utf8(bytes)) return std::unexpected(std::string("bundle.json is not UTF-8"));
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("bundle.json: ") + e.what());
  }
  if (!doc.is_object()) return std::unexpected(std::string("bundle.json is not an object"));
  static constexpr std::pair<const char*, const char*> keys[] = {
      {"distribution", "KavroDistribution"},
      {"identifier", "CFBundleIdentifier"},
      {"version", "CFBundleShortVersionString"},
      {"minimumSystemVersion", "LSMinimumSystemVersion"},
      {"minimumCatalogReader", "KavroMinimumCatalogReader"},
  };
  Json profile = Json::object();
  // For example, {"version": "1.4.0", "extra": 1} becomes {"CFBundleShortVersionString": "1.4.0"}.
  for (const auto& [from, to] : keys)
    if (auto it = doc.find(from); it != doc.end()) profile[to] = *it;
  return profile;
}

bool native_elf_architecture(std::string_view b) {
  // "\x7fELF", 64-bit, little-endian, version 1; e_machine (offset 18) = x86-64 (62).
  static constexpr unsigned char ident[7] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  // The length test must come first, since index 19 is read. The machine number is stored low byte
  // first, so 62 is the bytes 62, 0; 318 would be 62, 1 and fails on the second.
  return b.size() >= 20 && std::memcmp(b.data(), ident, 7) == 0 && static_cast<unsigned char>(b[18]) == 62 &&
         static_cast<unsigned char>(b[19]) == 0;
}

std::expected<std::string, std::string> member(const fs::path& archive, const std::string& member_path) {
  const std::size_t cap = member_path.ends_with("bundle.json") ? kMaxBundleInfo : kMaxMember;
  auto child = capture({"/usr/bin/tar", "-xOf", archive.native(), member_path}, cap);
  if (child.error != 0) return std::unexpected(std::string(kUpdateArchiveInvalid));
  // Stopped: tar and a decompressor it may have started.
  if (child.over_limit || child.out_total > cap) return std::unexpected(std::string(kUpdateArchiveTooLarge));
  // Tested after the size limit, because a child stopped for its size may also end with a failure
  // code and would then be reported as invalid instead of too large.
  if (child.exit_code != 0) return std::unexpected(std::string(kUpdateArchiveInvalid));
  return std::move(child.out);
}

// The first failed check decides the code, so the order of the checks is part of the result.
base::Status validate_profile_info(const Json& profile, const std::string& requested, const std::string& running,
                                   bool executable_ok) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  // Gives a pointer into `profile`, or null when the key is missing or not a string; a profile
  // that is no object therefore fails at the first check.
  const auto text = [&](const char* key) -> const std::string* {
    if (!profile.is_object()) return nullptr;
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  auto distribution = text("KavroDistribution");
  if (!distribution || *distribution != "COMMERCIAL") return fail(kUpdateDistributionMismatch);
  auto identifier = text("CFBundleIdentifier");
  if (!identifier || *identifier != "com.kavro.sorvin") return fail(kUpdateIncompatibleBundle);
  auto short_version = text("CFBundleShortVersionString");
  // Versions are compared as exact text here: "1.4" does not match "1.4.0".
  if (!short_version || *short_version != requested || !executable_ok) return fail(kUpdateIncompatibleBundle);
  auto minimum_text = text("LSMinimumSystemVersion");
  if (!minimum_text) return fail(kUpdateOsInvalid);
  auto minimum = version(*minimum_text);
  if (!minimum) return fail(kUpdateOsInvalid);
  auto system = version(running);
  if (!system) return fail(kUpdateOsInvalid);
  if (!not_newer(*minimum, *system)) return fail(kUpdateIncompatibleSystemOrCatalog);
  auto reader = profile.find("KavroMinimumCatalogReader");
  // The type is tested before the value is read, so "1" and 1.0 are both refused.
  if (reader == profile.end() || !reader->is_number_integer() || reader->get<std::int64_t>() != 1)
    return fail(kUpdateIncompatibleSystemOrCatalog);
  return {};
}

base::Status validate_archive(std::string_view bytes, const std::string& requested, const BundleProfile& profile) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) return fail(kUpdateTempUnavailable);
  // Locked while it lives (a start-up sweep removes only unlocked ones); the
  // descriptor is declared first so that the file goes before the lock.
  base::UniqueFd fd;
  TempFile temp;
  std::string name = (folder / "kavro-update-XXXXXX").native();
  fd = base::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(kUpdateTempUnavailable);
  temp.path = name;
  struct ::stat held {}, named {};
  // The file could be swept away between its creation and the lock. Matching device and inode
  // numbers show that the name still leads to the locked file, which matters because tar opens it
  // by name.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
      ::lstat(name.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev)
    return fail(kUpdateTempUnavailable);
  size_t off = 0;
  // A write may take only part: if 6 of 10 bytes go out, the next call starts at offset 6 and asks
  // for 4. A result of zero fails instead of looping forever.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kUpdateTempUnavailable);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(kUpdateTempUnavailable);

  auto info = member(temp.path, profile.info_member);
  if (!info) return std::unexpected(info.error());
  auto plist = profile.profile_info(*info);
  if (!plist) return fail(kUpdateArchiveInvalid);
  auto executable = member(temp.path, profile.executable_member);
  if (!executable) return std::unexpected(executable.error());
  bool executable_ok = profile.executable_test(*executable);
  // A program that cannot be extracted ends the check at once, while one that fails the test only
  // clears the flag, which is reported after the distribution and identifier checks. A null list
  // skips the loop.
  for (auto at = profile.program_members; at && *at; ++at) {
    auto program = member(temp.path, *at);
    if (!program) return std::unexpected(program.error());
    executable_ok = executable_ok && profile.executable_test(*program);
  }
  auto running = profile.system_version();
  if (!running) return fail(kUpdateOsInvalid);
  return validate_profile_info(*plist, requested, *running, executable_ok);
}

}  // namespace updates
