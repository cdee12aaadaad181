#include "updates/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "updates/codes.hpp"
#include "updates/plist.hpp"
#include "updates/semver.hpp"

extern char** environ;

namespace updates {

using base::Json;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts `argv` (no shell) in its own process group, standard input from
// /dev/null, standard output piped, standard error discarded.
std::optional<Child> start(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return Child{pid, fds[0]};
}

// Exit status, or nothing when the wait fails.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Reads up to `cap` + 1 bytes; false on a read failure.
bool read_capped(int fd, std::string& out, std::size_t cap) {
  char buf[65536];
  while (out.size() <= cap) {
    size_t want = std::min(sizeof buf, cap + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::expected<std::string, std::string> libc_version() { return std::string(gnu_get_libc_version()); }

std::expected<std::string, std::string> sw_vers_version() {
  auto child = start({"/usr/bin/sw_vers", "-productVersion"});
  if (!child) return std::unexpected(std::string(kUpdateOsInvalid));
  std::string out;
  bool ok = read_capped(child->out, out, 65536);
  ::close(child->out);
  if (!ok || out.size() > 65536) ::kill(-child->pid, SIGKILL);
  if (!wait_child(child->pid) || !ok) return std::unexpected(std::string(kUpdateOsInvalid));
  std::string text = base::lossy_utf8(out);
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::string();
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

const BundleProfile MACOS_PROFILE{"macos", "KAVRO Sorvin.app/Contents/Info.plist",
                                  "KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin", native_macho_architecture,
                                  sw_vers_version};
const BundleProfile LINUX_PROFILE{"linux", "KAVRO Sorvin.app/Contents/Info.plist",
                                  "KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin", native_elf_architecture, libc_version};

bool native_macho_architecture(std::string_view b) {
  static constexpr unsigned char magic[8] = {0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01};
  return b.size() >= 8 && std::memcmp(b.data(), magic, 8) == 0;
}

bool native_elf_architecture(std::string_view b) {
  // "\x7fELF", 64-bit, little-endian, version 1; e_machine (offset 18) = x86-64 (62).
  static constexpr unsigned char ident[7] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  return b.size() >= 20 && std::memcmp(b.data(), ident, 7) == 0 && static_cast<unsigned char>(b[18]) == 62 &&
         static_cast<unsigned char>(b[19]) == 0;
}

std::expected<std::string, std::string> member(const fs::path& archive, const std::string& member_path) {
  const std::size_t cap = member_path.ends_with("Info.plist") ? kMaxInfoPlist : kMaxMember;
  auto child = start({"/usr/bin/tar", "-xOf", archive.native(), member_path});
  if (!child) return std::unexpected(std::string(kUpdateArchiveInvalid));
  std::string out;
  bool ok = read_capped(child->out, out, cap);
  ::close(child->out);
  if (!ok || out.size() > cap) {
    ::kill(-child->pid, SIGKILL);  // tar and a decompressor it may have started
    wait_child(child->pid);
    return std::unexpected(std::string(kUpdateArchiveTooLarge));
  }
  auto status = wait_child(child->pid);
  if (!status || *status != 0) return std::unexpected(std::string(kUpdateArchiveInvalid));
  return out;
}

base::Status validate_profile_info(const Json& profile, const std::string& requested, const std::string& running,
                                   bool executable_ok) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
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
  if (!short_version || *short_version != requested || !executable_ok) return fail(kUpdateIncompatibleBundle);
  auto minimum_text = text("LSMinimumSystemVersion");
  if (!minimum_text) return fail(kUpdateOsInvalid);
  auto minimum = version(*minimum_text);
  if (!minimum) return fail(kUpdateOsInvalid);
  auto system = version(running);
  if (!system) return fail(kUpdateOsInvalid);
  if (!not_newer(*minimum, *system)) return fail(kUpdateIncompatibleSystemOrCatalog);
  auto reader = profile.find("KavroMinimumCatalogReader");
  if (reader == profile.end() || !reader->is_number_integer() || reader->get<std::int64_t>() != 1)
    return fail(kUpdateIncompatibleSystemOrCatalog);
  return {};
}

base::Status validate_archive(std::string_view bytes, const std::string& requested, const BundleProfile& profile) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) return fail(kUpdateTempUnavailable);
  TempFile temp;
  std::string name = (folder / "kavro-update-XXXXXX").native();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(kUpdateTempUnavailable);
  temp.path = name;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(kUpdateTempUnavailable);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(kUpdateTempUnavailable);

  auto info = member(temp.path, profile.info_member);
  if (!info) return std::unexpected(info.error());
  auto plist = plist_json(*info);
  if (!plist) return fail(kUpdateArchiveInvalid);
  auto executable = member(temp.path, profile.executable_member);
  if (!executable) return std::unexpected(executable.error());
  bool executable_ok = profile.executable_test(*executable);
  auto running = profile.system_version();
  if (!running) return fail(kUpdateOsInvalid);
  return validate_profile_info(*plist, requested, *running, executable_ok);
}

}  // namespace updates
