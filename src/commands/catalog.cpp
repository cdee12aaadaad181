// Catalogue commands: marks, viewed flags, crop guides and backups. Each runs
// its store function on the blocking pool with the catalogue path and passes
// the result or error text through unchanged.
#include "library/catalog.hpp"
#include "commands/codes.hpp"
#include "commands/dispatcher.hpp"
#include "library/store.hpp"
#include "library/store_health.hpp"
#include "previews/preview.hpp"

namespace commands {

namespace {

// Without saving (the user's choice at a catalogue that cannot be written):
// writes are refused with one code, and a read that fails gives nothing
// rather than an error, since the page already says why.
bool unsaved(const Call& c) { return store::unsaved(c.ctx.state->catalog).has_value(); }

}  // namespace

std::vector<Command> catalog_commands() {
  return {
      {"catalog_status", Frame::Quick,
       [](Call& c) -> std::optional<Reply> {
         auto why = store::unsaved(c.ctx.state->catalog);
         if (!why) return ok(OJson(nullptr));
         OJson o = OJson::object();
         o["problem"] = why->problem;
         o["detail"] = why->detail;
         return ok(o);
       }},
      {"load_marks", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto paths = c.args.texts("paths");
         std::vector<store::BadRow> bad;
         auto marks = store::load(c.ctx.state->catalog, paths, &bad);
         // The other photos' marks are returned; each damaged row is noted in
         // the diagnostics log, which names the photo.
         for (const auto& row : bad)
           preview::log(c.ctx.state->diagnostics_log, "catalogue row of " + base::quote(row.path) + " is damaged: " + row.reason);
         if (!marks && unsaved(c)) return ok(OJson::array());
         return from(std::move(marks), [](const std::vector<store::Mark>& loaded) {
           OJson a = OJson::array();
           for (const auto& m : loaded) a.push_back(store::to_json(m));
           return a;
         });
       }},
      {"save_marks", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto marks = c.args.records<store::Mark>("marks", store::mark_from_json);
         if (unsaved(c)) return fail(kCatalogUnsaved);
         return from(store::save(c.ctx.state->catalog, marks));
       }},
      {"viewed_list", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto photos = c.args.records<catalog::Entry>("photos", catalog::entry_from_json);
         auto seen = store::viewed(c.ctx.state->catalog, photos);
         if (!seen && unsaved(c)) return ok(OJson::array());
         return from(seen, [](const std::vector<std::string>& paths) {
           OJson a = OJson::array();
           for (const auto& p : paths) a.push_back(base::lossy_utf8(p));
           return a;
         });
       }},
      {"viewed_mark", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         if (unsaved(c)) return ok_null();  // a viewed flag is no decision of the user's
         return from(store::mark_viewed(c.ctx.state->catalog, path));
       }},
      {"load_crop", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto guide = store::load_crop(c.ctx.state->catalog, path);
         if (!guide && unsaved(c)) return ok(OJson(nullptr));
         return from(guide, [](const std::optional<store::Crop>& crop) {
           return crop ? store::to_json(*crop) : OJson(nullptr);
         });
       }},
      {"save_crop", Frame::Async,
       [](Call& c) -> std::optional<Reply> {
         auto path = c.args.text("path");
         auto crop = c.args.optional_record<store::Crop>("crop", store::crop_from_json);
         if (unsaved(c)) return fail(kCatalogUnsaved);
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
