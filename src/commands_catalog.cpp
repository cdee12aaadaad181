// Catalogue commands: marks, viewed flags, crop guides and backups. Each runs
// its store function on the blocking pool with the catalogue path and passes
// the result or error text through unchanged.
#include "commands.hpp"
#include "store.hpp"

namespace commands {

namespace {

// A browser entry as the page sends it back: all six keys, each of its type.
struct PhotoEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
};

std::expected<PhotoEntry, std::string> photo_entry(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + Args::describe(v) + ", expected struct Entry");
  auto field = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  for (const char* key : {"path", "name", "directory", "bytes", "modified", "companions"})
    if (!field(key)) return std::unexpected(std::string("missing field `") + key + "`");
  for (const char* key : {"path", "name"})
    if (!field(key)->is_string())
      return std::unexpected("invalid type: " + Args::describe(*field(key)) + ", expected a string");
  if (!field("directory")->is_boolean())
    return std::unexpected("invalid type: " + Args::describe(*field("directory")) + ", expected a boolean");
  for (const char* key : {"bytes", "modified"}) {
    const Json& n = *field(key);
    if (n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0)) continue;
    if (n.is_number_integer()) return std::unexpected("invalid value: " + Args::describe(n) + ", expected u64");
    return std::unexpected("invalid type: " + Args::describe(n) + ", expected u64");
  }
  const Json& companions = *field("companions");
  if (!companions.is_array())
    return std::unexpected("invalid type: " + Args::describe(companions) + ", expected a sequence");
  for (const auto& c : companions)
    if (!c.is_string()) return std::unexpected("invalid type: " + Args::describe(c) + ", expected a string");
  return PhotoEntry{field("path")->get<std::string>(), field("bytes")->get<std::uint64_t>(),
                    field("modified")->get<std::uint64_t>()};
}

}  // namespace

std::vector<Command> catalog_commands() {
  return {
      {"load_marks", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto paths = c.args.texts("paths");
         return from(store::load(c.ctx.state->catalog, paths), [](const std::vector<store::Mark>& marks) {
           OJson a = OJson::array();
           for (const auto& m : marks) a.push_back(store::to_json(m));
           return a;
         });
       }},
      {"save_marks", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto marks = c.args.records<store::Mark>("marks", store::mark_from_json);
         return from(store::save(c.ctx.state->catalog, marks));
       }},
      {"viewed_list", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto photos = c.args.records<PhotoEntry>("photos", photo_entry);
         return from(store::viewed(c.ctx.state->catalog, photos), [](const std::vector<std::string>& paths) {
           OJson a = OJson::array();
           for (const auto& p : paths) a.push_back(base::lossy_utf8(p));
           return a;
         });
       }},
      {"viewed_mark", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         return from(store::mark_viewed(c.ctx.state->catalog, path));
       }},
      {"load_crop", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         return from(store::load_crop(c.ctx.state->catalog, path), [](const std::optional<store::Crop>& crop) {
           return crop ? store::to_json(*crop) : OJson(nullptr);
         });
       }},
      {"save_crop", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto crop = c.args.optional_record<store::Crop>("crop", store::crop_from_json);
         return from(store::save_crop(c.ctx.state->catalog, path, crop));
       }},
      {"catalog_backup", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto r = store::backup_catalog(c.ctx.state->catalog, false);
         return r ? ok_text(*r) : fail(r.error());
       }},
  };
}

}  // namespace commands
