#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "commands/codes.hpp"
#include "commands/dispatcher.hpp"
#include "library/store.hpp"
#include "library/store_health.hpp"
#include "transfer/codes.hpp"
#include "transfer/transfer.hpp"
#include "updates/codes.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;

// folder_reveal: the canonical folder, opened with the desktop's handler.
Reply reveal(host::Host& host, const std::string& path) {
  if (base::has_nul(path)) return fail(base::kNulPathText);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(base::last_os_error());
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(transfer::kFolderUnavailable);
  if (!host.open_external(canonical)) return fail(kFolderOpenFailed);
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
      // Async: the opener is given a moment to report that it found no handler.
      {"folder_reveal", Frame::Async,
       [](Call& c) -> std::optional<Reply> { return reveal(c.ctx.host, c.args.text("path")); }},
      {"favorites", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto kept = store::favorites(c.ctx.state->catalog);
         // Going on without saving: a catalogue that cannot be read has none.
         if (!kept && store::unsaved(c.ctx.state->catalog)) return ok(Json::array());
         return from(kept, [](const std::vector<std::string>& paths) {
           return Json(paths);
         });
       }},
      {"favorite", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto add = c.args.flag("add");
         if (store::unsaved(c.ctx.state->catalog)) return fail(kCatalogUnsaved);
         return from(store::favorite(c.ctx.state->catalog, path, add));
       }},
  };
}

// ---- diagnostic export, feedback, restart, quit ----

// Writes all of `data` to `fd`.
bool write_all(int fd, std::string_view data) { return base::write_all(fd, data.data(), data.size()) == 0; }

// A small JSON file naming the program and its update channel, written into
// the Downloads folder under a fresh name; the reply is the file name.
Reply export_diagnostic(host::Host& host, const std::string& channel) {
  if (channel != "stable" && channel != "beta") return fail(updates::kUpdateChannelInvalid);
  auto downloads = host.downloads_dir();
  // A Downloads folder named in the user's settings but since removed is as
  // missing as one never named: the page then says what to do about it.
  std::error_code ec;
  if (!downloads || fs::symlink_status(*downloads, ec).type() == fs::file_type::not_found)
    return fail(kDiagnosticFolderUnavailable);

  const std::string name = "kavro-sorvin-diagnostic-" + base::uuid_v4() + ".json";
  const fs::path target = *downloads / name;
  // A free-form map: keys in ascending order, two-space indent, one line feed.
  base::Json doc{{"product", "KAVRO Sorvin"}, {"schema", 1}, {"updateChannel", channel}, {"version", host.version()}};
  const std::string text = doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";

  std::string temp = (*downloads / ".tmpXXXXXX").native();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(kDiagnosticExportFailed);
  bool written = write_all(fd, text);
  if (::close(fd) != 0) written = false;
  if (!written || !base::rename_exclusive(temp, target)) {
    ::unlink(temp.c_str());
    return fail(kDiagnosticExportFailed);
  }
  return ok_text(base::lossy_utf8(name));
}

// Opens a link with the desktop's handler; waits only for the opener to say
// whether it found one.
base::Status open_external_url(host::Host& host, const std::string& link) {
  if (!host.open_external(link)) return std::unexpected(std::string(kUrlOpenFailed));
  return {};
}

Reply open_feedback(host::Host& host, const std::string& kind) {
  const char* subject = nullptr;
  if (kind == "feature") subject = "KAVRO%20Sorvin%20%2F%20Suggestion";
  else if (kind == "issue") subject = "KAVRO%20Sorvin%20%2F%20Problem";
  else return fail(kFeedbackKindInvalid);
  return from(open_external_url(host, std::string("mailto:") + KAVRO_FEEDBACK_MAILBOX + "?subject=" + subject));
}

}  // namespace

std::vector<Command> shell_commands() {
  std::vector<Command> all = folder_commands();
  std::vector<Command> rest = {
      // ---- diagnostic export, feedback, restart, quit ----
      {"export_diagnostic", Frame::Quick,
       [](Call& c) -> std::optional<Reply> { return export_diagnostic(c.ctx.host, c.args.text("channel")); }},
      {"open_feedback", Frame::Async,
       [](Call& c) -> std::optional<Reply> { return open_feedback(c.ctx.host, c.args.text("kind")); }},
      {"restart_app", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         // The host starts the installed program anew and ends this one: no reply.
         c.ctx.host.restart();
         return std::nullopt;
       }},
      {"quit_app", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         // Runs on the blocking pool. A failed wait still ends the program.
         try {
           app::wait_for_quit(app::quit_waits());
         } catch (...) {
         }
         c.ctx.host.exit(0);
         return ok_null();
       }},
  };
  for (auto& c : rest) all.push_back(std::move(c));
  return all;
}

}  // namespace commands
