#include "commands/dispatcher.hpp"
#include "commands/lifecycle.hpp"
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

// Holds a transfer call's cancel flag and releases it when dropped: when
// the handler ends, also when it refuses its arguments, and when a call never
// runs, so a later request with the same id starts with a fresh flag.
struct Release {
  transfer::CancelFlag flag;
  ~Release() { transfer::requests::release(flag); }
};

}  // namespace

std::vector<Command> transfer_commands() {
  return {
      {"transfer_run", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         // This call's own flag, registered when it arrived: a cancel sent
         // since then is waiting in it.
         transfer::CancelFlag flag;
         if (auto* received = static_cast<Release*>(c.receipt.get())) flag = received->flag;
         if (!flag) {
           const Json* id = c.args.optional_value("requestId");
           flag = transfer::requests::claim(
               transfer::requests::key_of(id && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt));
         }
         Release release{flag};
         transfer::RunRequest request;
         request.cancel_flag = flag;
         request.paths = c.args.texts("paths");
         request.destination = c.args.text("destination");
         request.include_jpeg = c.args.flag("includeJpeg");
         request.moving = c.args.flag("moving");
         request.confirmed = c.args.flag("confirmed");
         request.request_id = c.args.optional_text("requestId");
         auto report = transfer::execute_transfer_requested(c.ctx.host, app::transfer_catalog(*c.ctx.state, request.moving), request);
         return from(report, [](const transfer::Report& r) { return transfer::to_json(r); });
       },
       std::nullopt,
       [](const Json& args) -> std::shared_ptr<void> {
         return std::make_shared<Release>(transfer::requests::receive(transfer::requests::key_of(named_id(args))));
       }},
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
