#include "commands/dispatcher.hpp"
#include "transfer/drag.hpp"
#include "transfer/engine.hpp"

namespace commands {

std::vector<Command> transfer_commands() {
  return {
      {"transfer_run", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         transfer::RunRequest request;
         request.paths = c.args.texts("paths");
         request.destination = c.args.text("destination");
         request.include_jpeg = c.args.flag("includeJpeg");
         request.moving = c.args.flag("moving");
         request.confirmed = c.args.flag("confirmed");
         request.request_id = c.args.optional_text("requestId");
         auto report = transfer::execute_transfer_requested(c.ctx.host, c.ctx.state->catalog, request);
         return from(report, [](const transfer::Report& r) { return transfer::to_json(r); });
       }},
      {"transfer_cancel", Frame::Quick,
       [](Call&) -> std::optional<Reply> {
         drag::cancel();
         std::uint8_t running = 1;
         transfer::TRANSFER.compare_exchange_strong(running, 2);
         return ok_null();
       }},
  };
}

}  // namespace commands
