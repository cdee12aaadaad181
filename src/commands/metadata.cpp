#include "previews/analysis.hpp"
#include "commands/dispatcher.hpp"
#include "previews/metadata.hpp"

namespace commands {

std::vector<Command> metadata_commands() {
  return {
      {"photo_metadata", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string path = c.args.text("path");
         const auto& state = *c.ctx.state;
         return from(metadata::read(path, state.cache, state.preview_tool),
                     [](const metadata::Metadata& m) { return metadata::to_json(m); });
       }},
      {"capture_dates", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const auto paths = c.args.texts("paths");
         const auto& state = *c.ctx.state;
         OJson a = OJson::array();
         for (const auto& t : metadata::capture_times(paths, state.cache, state.preview_tool)) a.push_back(t);
         return ok(std::move(a));
       }},
      {"preview_analysis", Frame::Async, [](Call& c) -> std::optional<Reply> {
         const std::string path = c.args.text("path");
         const std::uint32_t size = c.args.u32("size");
         const std::uint8_t high = c.args.u8("high");
         const std::uint8_t low = c.args.u8("low");
         return from(analysis::analyze(path, c.ctx.state->cache, size, high, low),
                     [](const analysis::Analysis& a) { return analysis::to_json(a); });
       }},
  };
}

}  // namespace commands
