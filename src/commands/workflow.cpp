#include "commands/dispatcher.hpp"
#include "handoff/workflow.hpp"
#include "handoff/jobs.hpp"
#include "commands/codes.hpp"
#include "sync/xmp.hpp"

namespace commands {

std::vector<Command> workflow_commands() {
  return {
      {"workflow_prepare", Frame::Async, [](Call& c) -> std::optional<Reply> {
         auto paths = c.args.texts("paths");
         auto scope = c.args.text("scope");
         auto target = c.args.record<workflow::Target>("target", workflow::read_target);
         // The metadata dialog's leave to write inside JPEG, TIFF and DNG
         // photos; a page that does not send it gives none. Without it, or
         // for a target nothing is written inside for, the photos are not
         // read there (nor ExifTool looked for); without ExifTool they cannot
         // be, and the plan goes as without leave.
         const bool allow_embedded = c.args.optional_record<bool>("allowEmbedded", base::fields::flag).value_or(false);
         std::optional<workflow::EmbeddedAccess> embedded;
         if (allow_embedded && workflow::writes_inside(target))
           if (auto script = xmp::metadata_tool(c.ctx.host)) embedded = workflow::EmbeddedAccess{*script};
         return from(workflow_commands::workflow_prepare(c.ctx.state->catalog, paths, scope, target, embedded),
                     [](const workflow::Plan& p) { return workflow::to_json(p); });
       }},
      {"workflow_execute", Frame::Async, [](Call& c) -> std::optional<Reply> {
         auto id = c.args.text("id");
         const bool write_xmp = c.args.flag("writeXmp");
         // Written inside only when the plan was prepared with it too.
         const bool allow_embedded = c.args.optional_record<bool>("allowEmbedded", base::fields::flag).value_or(false);
         if (!c.args.flag("confirmed")) return fail(kWorkflowConfirmationRequired);
         return from(workflow_commands::workflow_execute(c.ctx.host, c.ctx.state->catalog, id, write_xmp, allow_embedded),
                     [](const workflow::Receipt& r) { return workflow::to_json(r); });
       }},
      {"workflow_apps", Frame::Async, [](Call&) -> std::optional<Reply> {
         return from(workflow_commands::applications(), [](const std::vector<workflow::Application>& apps) {
           base::OJson list = base::OJson::array();
           for (const auto& a : apps) list.push_back(workflow::to_json(a));
           return list;
         });
       }},
  };
}

}  // namespace commands
