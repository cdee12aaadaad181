// Clipboard commands: copy a selection of photos to the system clipboard as
// files, paste the files on it. Both run on the blocking pool, since the
// host's clipboard waits for the main thread.
#include "commands/dispatcher.hpp"
#include "transfer/clipboard.hpp"

namespace commands {

std::vector<Command> clipboard_commands() {
  return {
      {"clipboard_set", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto paths = c.args.texts("paths");
         bool include_jpeg = c.args.flag("includeJpeg");
         return from(transfer::clipboard_set(c.ctx.host, paths, include_jpeg),
                     [](std::size_t n) { return Json(static_cast<std::uint64_t>(n)); });
       }},
      {"clipboard_get", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         return from(transfer::clipboard_get(c.ctx.host), [](const transfer::Pasted& pasted) {
           Json paths = Json::array(), skipped = Json::array();
           for (const auto& p : pasted.paths) paths.push_back(base::lossy_utf8(p));
           for (const auto& p : pasted.skipped) skipped.push_back(base::lossy_utf8(p));
           return Json{{"paths", std::move(paths)}, {"skipped", std::move(skipped)}, {"cut", pasted.cut}};
         });
       }},
  };
}

}  // namespace commands
