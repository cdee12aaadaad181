// Commands that exist only in test builds driven by WebDriver: they let the
// end-to-end test exercise both command frames and an event from a worker
// thread without depending on any feature's command.
#include <unistd.h>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "window_host.hpp"

namespace window {

using namespace commands;

std::vector<Command> probe_commands() {
  return {
      // Quick: answers with its `value`, or rejects with `reject` (a text or an object).
      {"e2e_echo", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         if (const Json* r = c.args.optional_value("reject")) return r->is_string() ? fail(r->get<std::string>()) : fail_object(*r);
         const Json* v = c.args.optional_value("value");
         return ok(Json{{"value", v ? *v : Json()}, {"mainThread", on_main_thread()}, {"pid", ::getpid()}});
       }},
      // Asynchronous: emits `event` with `payload` from the worker, then answers.
      {"e2e_emit", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto event = c.args.text("event");
         const Json& payload = c.args.value("payload");
         c.ctx.host.emit(event, base::dump(payload));
         return ok(Json{{"emitted", event}, {"mainThread", on_main_thread()}});
       }},
  };
}

}  // namespace window
