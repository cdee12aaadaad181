#include "commands/dispatcher.hpp"
#include "updates/updates.hpp"

namespace commands {

std::vector<Command> update_commands() {
  return {
      {"update_configured", Frame::Quick,
       [](Call&) -> std::optional<Reply> {
         auto config = app::parse_release_config(app::release_config_text());
         return ok_bool(config && updates::configured(*config));
       }},
      {"update_status", Frame::Async, [](Call&) -> std::optional<Reply> { return ok(updates::status()); }},
      {"update_check", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         return from(updates::check(c.args.text("channel")), [](const base::Json& j) { return j; });
       }},
      {"update_install", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto channel = c.args.text("channel");
         auto version = c.args.text("version");
         return from(updates::install(*c.ctx.state, channel, version));
       }},
  };
}

}  // namespace commands
