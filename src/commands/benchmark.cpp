#include "previews/benchmark.hpp"
#include "commands/dispatcher.hpp"

namespace commands {

std::vector<Command> benchmark_commands() {
  return {
      {"benchmark_run", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto limit = c.args.u64("limit");
         auto r = benchmark::run_and_save(*c.ctx.state, c.ctx.host, path, limit);
         if (!r) return fail(r.error());
         return ok(*r);
       }},
      {"benchmark_cancel", Frame::Quick,
       [](Call&) -> std::optional<Reply> {
         benchmark::CANCEL.exchange(true);
         return ok_null();
       }},
  };
}

}  // namespace commands
