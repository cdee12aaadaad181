#include "commands/dispatcher.hpp"
#include "previews/preview.hpp"

namespace commands {

std::vector<Command> preview_commands() {
  return {
      {"thumbnail", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto size = c.args.u32("size");
         // A thumbnail waiting for a slot holds no pool thread: the reply is
         // sent by whichever thread runs the work.
         preview::thumbnail_async(
             *c.ctx.state, path, size,
             [respond = c.respond, task = c.task, state = c.ctx.state](
                 std::expected<preview::fs::path, preview::PreviewError> r, std::exception_ptr fault) {
               if (fault) {
                 // The only command that rejects with an object, even for a fault.
                 std::optional<std::string> what;
                 try {
                   std::rethrow_exception(fault);
                 } catch (const std::exception& e) {
                   what = e.what();
                 } catch (...) {
                 }
                 respond(fail_object(preview::to_json(preview::PreviewError::from_text(panic_text(task, what)))));
               } else if (!r) {
                 respond(fail_object(preview::to_json(r.error())));
               } else {
                 respond(ok_text(base::path_text(*r)));
               }
             },
             c.gone);
         return std::nullopt;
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
