#include "commands/codes.hpp"
#include "commands/dispatcher.hpp"
#include "sync/xmp.hpp"

namespace commands {

namespace {

Reply row_reply(const xmp::Result<xmp::Row>& r) {
  return from(r, [](const xmp::Row& row) { return xmp::to_json(row); });
}

}  // namespace

std::vector<Command> xmp_commands() {
  return {
      {"metadata_inspect", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string path = c.args.text("path");
         auto script = xmp::metadata_tool(c.ctx.host);
         if (!script) return fail(script.error());
         return row_reply(xmp::inspect(c.ctx.state->catalog, *script, path));
       }},
      {"metadata_apply", Frame::Async, [](Call& c) -> std::optional<Reply> {
         auto row = c.args.record<xmp::Row>("row", xmp::row_from_json);
         const std::string direction = c.args.text("direction");
         const bool allow_embedded = c.args.flag("allowEmbedded");
         // Rewriting a photo file itself needs the user's explicit consent.
         if (direction == "write" && row.kind == "embedded" && !allow_embedded)
           return fail(kEmbeddedConsentRequired);
         auto script = xmp::metadata_tool(c.ctx.host);
         if (!script) return fail(script.error());
         return row_reply(xmp::apply(c.ctx.state->catalog, *script, row, direction));
       }},
      {"metadata_restore", Frame::Async, [](Call& c) -> std::optional<Reply> {
         auto row = c.args.record<xmp::Row>("row", xmp::row_from_json);
         auto script = xmp::metadata_tool(c.ctx.host);
         if (!script) return fail(script.error());
         return row_reply(xmp::restore(c.ctx.state->catalog, *script, row));
       }},
  };
}

}  // namespace commands
