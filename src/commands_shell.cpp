#include <cstdlib>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "commands.hpp"
#include "store.hpp"
#include "transfer.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;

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

// folder_rename: the folder, then the catalogue rows stored under the path as
// sent. When the catalogue cannot follow, the folder gets its old name back so
// that disk and catalogue still agree.
Reply rename(const fs::path& catalog, const std::string& path, const std::string& name) {
  auto renamed = transfer::rename_folder_paths(path, name);
  if (!renamed) return fail(renamed.error());
  const std::string new_path = base::path_text(renamed->to);
  if (auto rewrite = store::rename_paths(catalog, path, new_path); !rewrite) {
    if (renamed->from != renamed->to) (void)base::rename_exclusive(renamed->to, renamed->from);
    return fail(rewrite.error());
  }
  return ok_text(new_path);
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
      {"folder_rename", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto name = c.args.text("name");
         return rename(c.ctx.state->catalog, path, name);
       }},
      {"folder_reveal", Frame::Quick,
       [](Call& c) -> std::optional<Reply> { return reveal(c.ctx.host, c.args.text("path")); }},
      {"favorites", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         return from(store::favorites(c.ctx.state->catalog), [](const std::vector<std::string>& paths) {
           return Json(paths);
         });
       }},
      {"favorite", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto add = c.args.flag("add");
         return from(store::favorite(c.ctx.state->catalog, path, add));
       }},
  };
}

}  // namespace

std::vector<Command> shell_commands() {
  std::vector<Command> all = folder_commands();
  return all;
}

}  // namespace commands
