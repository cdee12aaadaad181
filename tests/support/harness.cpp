#include "support/harness.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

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
