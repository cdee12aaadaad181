#include "library/catalog.hpp"
#include "commands/dispatcher.hpp"
#include "library/formats.hpp"

namespace commands {

std::vector<Command> browse_commands() {
  return {
      {"roots", Frame::Quick,
       [](Call&) -> std::optional<Reply> { return ok(catalog::to_json(catalog::roots())); }},
      {"folders", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto r = catalog::list(path, true);
         if (!r) return fail(r.error());
         return Reply{true, catalog::json_text(*r)};
       }},
      {"photos", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto r = catalog::list(path, false);
         if (!r) return fail(r.error());
         return Reply{true, catalog::json_text(*r)};
       }},
      {"source_available", Frame::Async,
       [](Call& c) -> std::optional<Reply> { return ok_bool(catalog::source_available(c.args.text("path"))); },
       ok_bool(false)},
      {"identify_photo", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         return from(formats::detect(path), [](const auto& d) { return formats::to_json(d); });
       }},
  };
}

}  // namespace commands
