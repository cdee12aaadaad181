#include "commands/dispatcher.hpp"
#include "commands/lifecycle.hpp"
#include "transfer/drag.hpp"

namespace commands {

std::vector<Command> drag_commands() {
  return {
      {"drag_begin", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto paths = c.args.texts("paths");
         bool include_jpeg = c.args.flag("includeJpeg");
         auto targets = c.args.records<drag::DropTarget>("targets", drag::read_target);
         auto token = drag::drag_begin(c.ctx.host, app::transfer_catalog(*c.ctx.state, /*moving=*/false), paths, include_jpeg, targets);
         return token ? ok_text(*token) : fail(token.error());
       }},
      {"drag_drop", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto token = c.args.text("token");
         auto destination = c.args.text("destination");
         bool moving = c.args.flag("moving");
         bool confirmed = c.args.flag("confirmed");
         auto report = drag::drag_drop(token, destination, moving, confirmed);
         return from(report, [](const transfer::Report& r) { return transfer::to_json(r); });
       }},
      {"drag_accept", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto token = c.args.text("token");
         bool accepted = c.args.flag("accepted");
         return from(drag::drag_accept(c.ctx.host, token, accepted));
       }},
      {"drag_discard", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         drag::drag_discard(c.args.text("token"));
         return ok_null();
       }},
  };
}

}  // namespace commands
