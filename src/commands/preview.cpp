#include "commands/dispatcher.hpp"
#include "previews/preview.hpp"

namespace commands {

std::vector<Command> preview_commands() {
  return {
      {"thumbnail", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto size = c.args.u32("size");
         try {
           auto r = preview::thumbnail(*c.ctx.state, path, size);
           if (!r) return fail_object(preview::to_json(r.error()));
           return ok_text(base::path_text(*r));
         } catch (const std::exception& e) {
           // The only command that rejects with an object, even for a fault.
           return fail_object(preview::to_json(preview::PreviewError::from_text(panic_text(c.task, std::string(e.what())))));
         } catch (...) {
           return fail_object(preview::to_json(preview::PreviewError::from_text(panic_text(c.task, std::nullopt))));
         }
       }},
      {"preview_info", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto size = c.args.u32("size");
         auto r = preview::info(path, c.ctx.state->cache, size);
         if (!r) return fail(r.error());
         return Reply{true, preview::to_json(*r)};
       }},
  };
}

}  // namespace commands
