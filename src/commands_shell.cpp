#include <cstdlib>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "commands.hpp"
#include "transfer.hpp"

namespace commands {

namespace {

// folder_reveal: the canonical folder, opened with the desktop's handler.
Reply reveal(host::Host& host, const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(base::last_os_error());
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("FOLDER_UNAVAILABLE");
  if (!host.open_external(canonical)) return fail("FOLDER_OPEN_FAILED");
  return ok_null();
}

std::vector<Command> folder_commands() {
  return {
      {"folder_access", Frame::Quick,
       [](Call& c) -> std::optional<Reply> { return ok(transfer::folder_access(c.args.text("path"))); }},
      {"folder_create", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto parent = c.args.text("parent");
         auto name = c.args.text("name");
         auto r = transfer::create_folder(parent, name);
         return r ? ok_text(*r) : fail(r.error());
       }},
      {"folder_reveal", Frame::Quick,
       [](Call& c) -> std::optional<Reply> { return reveal(c.ctx.host, c.args.text("path")); }},
  };
}

}  // namespace

std::vector<Command> shell_commands() {
  std::vector<Command> all = folder_commands();
  return all;
}

}  // namespace commands
