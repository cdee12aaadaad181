#include "commands/dispatcher.hpp"
#include "transfer/drag.hpp"
#include "transfer/engine.hpp"

namespace commands {

namespace {

// The request id a transfer call names, when it names one as text.
std::optional<std::string> named_id(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("requestId");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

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
         // The flag registered when the call arrived: a cancel sent since
         // then is waiting in it.
         request.cancel_flag = transfer::requests::claim(transfer::requests::key_of(request.request_id));
         struct Release {
           transfer::CancelFlag flag;
           ~Release() { transfer::requests::release(flag); }
         } release{request.cancel_flag};
         auto report = transfer::execute_transfer_requested(c.ctx.host, c.ctx.state->catalog, request);
         return from(report, [](const transfer::Report& r) { return transfer::to_json(r); });
       },
       std::nullopt,
       [](const Json& args) { transfer::requests::receive(transfer::requests::key_of(named_id(args))); }},
      // With "requestId": cancels that request only, whether its run has
      // begun or not. Without: every transfer and drag. Answers whether it
      // reached a transfer that can still stop.
      {"transfer_cancel", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto id = c.args.optional_text("requestId");
         if (id) return ok_bool(transfer::requests::cancel(transfer::requests::key_of(id)));
         drag::cancel();
         bool reached = transfer::requests::cancel(std::nullopt);
         std::uint8_t running = 1;
         reached = transfer::TRANSFER.compare_exchange_strong(running, 2) || running == 2 || reached;
         return ok_bool(reached);
       }},
  };
}

}  // namespace commands
