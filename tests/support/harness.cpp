#include "support/harness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/fs.hpp"

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("kavro-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::optional<std::string> attribute(const fs::path& p, const char* name) {
  char v[256];
  const ssize_t n = ::getxattr(p.c_str(), name, v, sizeof v);
  if (n < 0) return std::nullopt;
  return std::string(v, static_cast<std::size_t>(n));
}

std::string shared_access_list(unsigned uid) {
  std::string out;
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le(2, 4);  // the format's version
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // (tag, permissions, id) in the kernel's order: owner, users, group, mask, others.
  const std::uint32_t entries[][3] = {{0x01, 6, kNone}, {0x02, 6, uid}, {0x04, 4, kNone}, {0x10, 6, kNone}, {0x20, 4, kNone}};
  for (const auto& e : entries) {
    le(e[0], 2);
    le(e[1], 2);
    le(e[2], 4);
  }
  return out;
}

bool share_with(const fs::path& p, unsigned uid) {
  const std::string list = shared_access_list(uid);
  if (::setxattr(p.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) return false;
  (void)::setxattr(p.c_str(), "trusted.kavro.origin", "card-2", 6, 0);  // root only
  return true;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take write permission away).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write(const fs::path& p, const std::string& data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string slurp(const fs::path& p) { return base::read_file(p).value_or(std::string()); }

unsigned mode_of(const fs::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool dead(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

Ran run_in_home(const std::vector<std::string>& argv, const fs::path& home, const std::string& input,
                const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_", 0) != 0) env.push_back(v);
  }
  for (std::string v : {"HOME=" + home.native(), "XDG_DATA_HOME=" + (home / "data").native(),
                        "XDG_CACHE_HOME=" + (home / "cache").native(),
                        "XDG_DOWNLOAD_DIR=" + (home / "Downloads").native()})
    env.push_back(v);
  for (const auto& v : extra_env) env.push_back(v);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Feed the input from a thread so a chatty child never blocks on a full pipe.
  std::thread feeder([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

Harness::Harness(std::optional<fs::path> resources) {
  auto home = tmp_.path();
  fs::create_directories(home / "Downloads");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);
  host::HeadlessHost::Folders f;
  f.resources = resources ? *resources : fs::path(KAVRO_BUILD_DIR);
  host_ = std::make_unique<host::HeadlessHost>(f);
  auto st = app::setup(*host_);
  if (!st) throw std::runtime_error(app::setup_failure_text(st.error()));
  state_ = *st;
  dispatcher_ = std::make_unique<commands::Dispatcher>(*host_, state_);
}

Harness::~Harness() = default;

commands::Reply Harness::call(const std::string& name, const base::Json& args) {
  std::optional<commands::Reply> got;
  bool handled = dispatcher_->dispatch(name, args, [&](commands::Reply r) { got = std::move(r); });
  if (!handled) return commands::fail(commands::not_found_text(name));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got && std::chrono::steady_clock::now() < deadline) host_->run_once(std::chrono::milliseconds(20));
  if (!got) throw std::runtime_error("no reply from " + name);
  return *got;
}

}  // namespace testing_support
