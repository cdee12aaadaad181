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
         // After a cut was moved: empty the clipboard only while it still holds that cut.
         bool only_pasted_cut = c.args.optional_record<bool>("pastedCut", base::fields::flag).value_or(false);
         return from(transfer::clipboard_set(c.ctx.host, paths, include_jpeg, only_pasted_cut),
                     [](std::size_t n) { return Json(static_cast<std::uint64_t>(n)); });
       }},
      {"clipboard_get", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         return from(transfer::clipboard_get(c.ctx.host), [](const transfer::Pasted& pasted) {
           auto texts = [](const std::vector<std::string>& list) {
             Json out = Json::array();
             for (const auto& p : list) out.push_back(base::lossy_utf8(p));
             return out;
           };
           return Json{{"paths", texts(pasted.paths)},     {"skipped", texts(pasted.skipped)},
                       {"cut", pasted.cut},                 {"missing", texts(pasted.missing)},
                       {"remote", texts(pasted.remote)},   {"unreadable", texts(pasted.unreadable)},
                       {"folders", texts(pasted.folders)}, {"links", texts(pasted.links)},
                       {"inaccessible", texts(pasted.inaccessible)}, {"invalid", texts(pasted.invalid)}};
         });
       }},
  };
}

}  // namespace commands
