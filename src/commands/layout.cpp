#include "commands/dispatcher.hpp"
#include "layout/codes.hpp"
#include "layout/jobs.hpp"

namespace commands {

std::vector<Command> layout_commands() {
  return {
      {"layout_review", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string id = c.args.text("id");
         auto options = c.args.record<layout_export::Options>("options", layout_export::read_options);
         return from(::layout_commands::layout_review(*c.ctx.state, id, options),
                     [](const layout_export::Review& r) { return layout_export::to_json(r); });
       }},
      {"layout_execute", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string id = c.args.text("id");
         const bool confirmed = c.args.flag("confirmed");
         const bool allow_low = c.args.flag("allowLow");
         if (!confirmed) return fail(layout_export::kLayoutConfirmationRequired);
         host::Host& host = c.ctx.host;
         auto sink = [&host](const layout_export::Progress& p) {
           host.emit("layout-progress", base::dump(layout_export::to_json(p)));
         };
         return from(::layout_commands::layout_execute(*c.ctx.state, id, allow_low, sink),
                     [](const layout_export::Report& r) { return layout_export::to_json(r); });
       }},
      {"layout_handoff", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string id = c.args.text("id");
         return from(::layout_commands::layout_handoff(*c.ctx.state, id),
                     [](const workflow::Plan& p) { return workflow::to_json(p); });
       }},
      {"layout_cancel", Frame::Quick, [](Call&) -> std::optional<Reply> {
         layout_export::STOP.store(true);
         return ok_null();
       }},
  };
}

}  // namespace commands
