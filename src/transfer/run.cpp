// Transfer runs and requests: the exclusive task, the run id and its
// bookkeeping in "<data folder>/transfers", the request gate and the saved
// result, the two engine variants, the catalogue carry-over, the final
// journal and the closing events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <map>
#include <set>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/publish.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "library/store.hpp"
#include "transfer/bookkeeping.hpp"
#include "transfer/codes.hpp"
#include "transfer/engine.hpp"
#include "transfer/engine_internal.hpp"

namespace transfer {

namespace {

using Clock = std::chrono::steady_clock;

// Stores 0 into a flag on every way out.
struct Release {
  std::atomic<std::uint8_t>& flag;
  ~Release() { flag.store(0); }
};

using detail::exists_entry;
using detail::exists_following;

// Opens (creating when missing) `name` inside the open folder `parent`
// without following a symbolic link at it: a link put there is refused
// (ELOOP or ENOTDIR), never followed.
std::expected<base::UniqueFd, std::string> open_private_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return std::unexpected(base::last_os_error());
  base::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error());
  return fd;
}

Report fresh_report(std::size_t selected) {
  Report r;
  r.id = base::uuid_v4();
  r.selected = selected;
  return r;
}

// The last name of a path as a reader sees it: trailing separators and "."
// do not count; a path ending in ".." or a bare root has none.
std::string last_name(const fs::path& p) {
  std::string last;
  bool first = true;
  for (const auto& c : p) {
    std::string s = c.native();
    bool leading = first;
    first = false;
    if (s.empty() || s == "/" || (s == "." && !leading)) continue;
    last = s;
  }
  if (last == ".." || last == ".") return {};
  return last;
}

Report run_variant(host::Host* host, const RunRequest& request, const fs::path& base, bool resumable) {
  auto start = Clock::now();
  Report report = fresh_report(request.paths.size());
  if (request.moving && !request.confirmed) {
    report.errors.push_back(kMoveConfirmationRequired);
    return report;
  }
  std::uint8_t idle = 0;
  if (!TRANSFER.compare_exchange_strong(idle, 1)) {
    report.errors.push_back(kTransferBusy);
    return report;
  }
  Release engine{TRANSFER};
  RunHolders holders;
  holders.stage = "preflight";
  holders.current = fs::path(request.destination);

  RunInput in;
  in.host = host;
  in.destination = request.destination;
  in.sources = request.paths;
  in.base = base;
  in.resumable = resumable;
  in.moving = request.moving;
  in.include_jpeg = request.include_jpeg;
  // A request's own flag is checked by both variants: a cancel sent before
  // the run began reaches it.
  in.cancel_flag = request.cancel_flag;
  if (!resumable) in.promised = request.promised;
  in.before_removal = request.before_removal;
  in.leave_source = request.leave_source;
  in.trace = request.trace;
  in.start = start;
  auto r = run_impl(in, report, holders);
  if (!r) {
    if (r.error() == kTransferCancelled)
      report.cancelled = true;
    else
      report.errors.push_back(error_line(holders.current, holders.stage, r.error()));
  }
  report.duration_ms = whole_ms(Clock::now() - start);
  return report;
}

}  // namespace

std::optional<std::string> parse_request_id(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen) {
        if (body[i] != '-') return std::nullopt;
      } else {
        digits.push_back(body[i]);
      }
    }
  } else if (body.size() == 32 && text.size() == 32) {
    digits = std::string(body);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = base::hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

std::string request_record(const std::vector<std::string>& paths, const std::string& destination, bool include_jpeg,
                           bool moving) {
  base::OJson a = base::OJson::array();
  base::OJson p = base::OJson::array();
  for (const auto& s : paths) p.push_back(s);
  a.push_back(std::move(p));
  a.push_back(destination);
  a.push_back(include_jpeg);
  a.push_back(moving);
  return base::dump(a);
}

std::string error_line(const std::optional<fs::path>& current, const std::string& stage, const std::string& cause) {
  if (!current) return "Stage: " + stage + " | Cause: " + cause;
  std::string name = error_name(base::lossy_utf8(last_name(*current)), kErrorNameLimit);
  return "File: " + name + " | Stage: " + stage + " | Cause: " + cause;
}

base::Status request_gate(const fs::path& base, const std::string& record, bool moving) {
  fs::path request = bookkeeping_path(base, "request.json");
  if (!exists_following(request)) return base::private_create(request, record);
  if (auto r = regular(request); !r) return std::unexpected(r.error());
  auto stored = base::read_file(request);
  if (!stored) return std::unexpected(stored.error());
  if (*stored != record) {
    // A record that is empty or no JSON at all was cut short when it was
    // written (the data folder was full, the run died): it names no input,
    // so it cannot name a different one. It is written afresh.
    if (!stored->empty() && base::Json::accept(*stored)) return std::unexpected(kRequestIdReusedWithDifferentInput);
    if (::unlink(request.c_str()) != 0) return std::unexpected(base::last_os_error());
    if (auto w = base::private_create(request, record); !w) return w;
  }
  if (exists_following(bookkeeping_path(base, "result.json"))) return {};
  // An earlier attempt that died before it wrote anything (no plan, no
  // marker of a begun copy, no journal) leaves nothing to review: the id
  // starts afresh.
  bool begun = false;
  for (const char* trace : {"plan.json", detail::kStartedMarker, "verified.json", "complete.json"})
    begun = begun || exists_entry(bookkeeping_path(base, trace));
  if (!begun) return {};
  if (moving) return std::unexpected(kMoveResumeRequiresReview);
  if (exists_following(bookkeeping_path(base, "plan.json"))) return {};
  return std::unexpected(kCopyResumeRequiresReview);
}

std::expected<std::optional<Report>, std::string> saved_result(const fs::path& base) {
  fs::path result = bookkeeping_path(base, "result.json");
  if (!exists_following(result)) return std::optional<Report>{};
  if (auto r = regular(result); !r) return std::unexpected(r.error());
  auto text = base::read_file(result);
  if (!text) return std::unexpected(text.error());
  auto report = read_report(*text);
  if (!report) return std::unexpected(report.error());
  return std::optional<Report>(std::move(*report));
}

base::Status save_result(const fs::path& base, const Report& report) {
  if (!report.errors.empty() || report.cancelled) return {};
  return base::private_create(bookkeeping_path(base, "result.json"), write_report(report));
}

Report run_resumable(host::Host* host, const RunRequest& request, const fs::path& base) {
  return run_variant(host, request, base, true);
}

Report run_mapped_controlled(host::Host* host, const RunRequest& request, const fs::path& base) {
  return run_variant(host, request, base, false);
}

namespace {

// What stands at a noted removal's source now: nothing, the very file that
// was to be removed (so it never was), or another file that took its name.
struct SourceNow {
  bool present = false;
  bool same = false;
};
SourceNow source_now(const Removal& r) {
  struct ::stat st {};
  if (::stat(r.source.c_str(), &st) != 0) return {};
  // A record of an older version knows no identity: a file there is taken
  // for the one it names.
  return {true, !r.identity || *r.identity == file_identity(st)};
}

// Lets the rows under each source a dead run removed follow its copy, all
// in one transaction (one by one should that fail); returns the removals
// that could not be settled. A source whose name still holds the file that
// was to be removed was not removed: its rows stay. One whose name another
// file has taken since keeps that file's rows, and loses only those that
// are still the removed photo's.
std::vector<Removal> settle_removals(const fs::path& catalog, const std::vector<Removal>& removals) {
  std::vector<store::Removed> gone;
  std::vector<const Removal*> noted;
  for (const auto& r : removals) {
    const auto now = source_now(r);
    if (now.same) continue;
    store::Removed one;
    one.keys = r.keys;
    if (std::ranges::find(one.keys, r.source) == one.keys.end()) one.keys.push_back(r.source);
    one.destination = r.destination_key.empty() ? r.destination : r.destination_key;
    one.rows = r.rows;
    one.replaced = now.present;
    one.since = r.since;
    one.done = r.done;
    gone.push_back(std::move(one));
    noted.push_back(&r);
  }
  if (gone.empty() || store::forget_removed(catalog, gone)) return {};
  std::vector<Removal> left;
  for (std::size_t k = 0; k < gone.size(); ++k)
    if (!store::forget_removed(catalog, std::span(&gone[k], 1))) left.push_back(*noted[k]);
  return left;
}

// Gives each copy a dead run made the marks of the source it read, as that
// run would have done had it lived, finding them under the keys it noted;
// returns the copies that could not be settled. A copy that is not there
// (never published, or deleted since) has nothing to settle; nor has one
// whose source is gone (a move removed it, after its rows followed or with
// its removal noted, even when another file has taken its name since). A
// source noted for removal that is still there was not removed.
std::map<std::string, std::string> settle_copies(
    const fs::path& catalog, const std::map<std::string, std::string>& copies,
    const std::map<std::string, std::pair<std::vector<std::string>, std::string>>& keys,
    const std::vector<Removal>& removals) {
  std::set<std::string> removed;
  for (const auto& r : removals)
    if (!source_now(r).same) removed.insert(r.destination);
  std::vector<store::Removed> made;
  std::map<std::string, std::string> present;
  for (const auto& [to, from] : copies) {
    if (removed.contains(to) || !exists_following(fs::path(to)) || !exists_following(fs::path(from))) continue;
    store::Removed one;
    if (auto it = keys.find(to); it != keys.end()) {
      one.keys = it->second.first;
      one.destination = it->second.second;
    }
    if (std::ranges::find(one.keys, from) == one.keys.end()) one.keys.push_back(from);
    if (one.destination.empty()) one.destination = to;
    made.push_back(std::move(one));
    present.emplace(to, from);
  }
  if (made.empty() || store::carry_noted(catalog, made)) return {};
  return present;
}

}  // namespace

void settle_dead_runs(const fs::path& transfers, const fs::path& catalog) {
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(transfers, ec), end; !ec && !any && it != end; it.increment(ec))
    any = it->path().filename().native().ends_with(".made");
  if (!any) return;  // nothing any run left: nothing is written either
  auto trace = RunTrace::open(transfers / (base::uuid_v4() + ".json"));
  if (!trace) return;
  auto dead = trace->adopt(transfers);
  auto copies = settle_copies(catalog, dead.copies, trace->copy_keys(), dead.removals);
  trace->leave_unsettled(transfers, copies, settle_removals(catalog, dead.removals));
}

std::expected<Report, std::string> execute_transfer_requested(host::Host& host, const fs::path& catalog,
                                                              const RunRequest& request) {
  // The duration a report gives covers the whole request, its planning included.
  const auto began = Clock::now();
  std::uint8_t free_slot = 0;
  if (!TRANSFER_TASK.compare_exchange_strong(free_slot, 1)) return std::unexpected(kTransferBusy);
  Release task{TRANSFER_TASK};

  auto data = host.data_dir();
  if (auto elsewhere = bookkeeping_folder()) data = *elsewhere;
  if (!data) return std::unexpected(data.error());
  // The data folder as the host names it (or where the user's session keeps its records), then "transfers" inside it, each
  // opened without following a link; every bookkeeping path then goes
  // through the open folder, so swapping a name for a link later changes
  // nothing.
  std::error_code ec;
  fs::create_directories(*data, ec);
  if (ec) return std::unexpected(base::os_error(ec));
  base::UniqueFd data_fd(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_fd) return std::unexpected(base::last_os_error());
  auto transfers_fd = open_private_folder(data_fd.get(), "transfers");
  if (!transfers_fd) return std::unexpected(transfers_fd.error());
  const fs::path transfers = "/proc/self/fd/" + std::to_string(transfers_fd->get());

  std::string id;
  if (request.request_id) {
    auto parsed = parse_request_id(*request.request_id);
    if (!parsed) return std::unexpected(kInvalidRequestId);
    id = *parsed;
  } else {
    id = base::uuid_v4();
  }
  fs::path base = transfers / (id + ".json");

  if (request.request_id) {
    std::string record = request_record(request.paths, request.destination, request.include_jpeg, request.moving);
    if (auto gate = request_gate(base, record, request.moving); !gate) return std::unexpected(gate.error());
    auto saved = saved_result(base);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) return std::move(**saved);
  }

  // What runs that died left (their temporary files, their empty claims)
  // goes first; then this run leaves a trace of its own while it writes.
  clear_dead_runs(transfers);
  auto trace = RunTrace::open(base);
  if (!trace) return std::unexpected(trace.error());
  trace->record_copies(request.catalogue);

  auto source_aliases = store::transfer_aliases(request.paths);
  std::vector<std::string> destination_only{request.destination};
  auto destination_aliases = store::transfer_aliases(destination_only);

  // A move carries the classifications over before it removes any source,
  // so a run that dies during removal strands none of them; then, right
  // before each source goes, what was written under it since follows it and
  // its old rows are forgotten, under the catalogue's write lock.
  RunRequest run = request;
  run.trace = &*trace;
  bool carried = false;
  // What runs that died made before their marks were settled, settled now
  // as they would have done: a copy one of them made gets its source's
  // marks, and a source one removed has its rows follow its copy.
  std::map<std::string, std::string> copies_left;
  std::vector<Removal> removals_left;
  if (request.catalogue) {
    auto dead = trace->adopt(transfers);
    copies_left = settle_copies(catalog, dead.copies, trace->copy_keys(), dead.removals);
    removals_left = settle_removals(catalog, dead.removals);
  }
  store::MoveCarrier carrier(catalog, source_aliases, destination_aliases);
  // The keys each copy's marks are under, noted with it.
  const store::KeyFinder key_finder(source_aliases, destination_aliases);
  trace->keys_with([&key_finder](const fs::path& source, const fs::path& destination) {
    return std::pair(key_finder.source_keys(source), key_finder.destination_key(destination));
  });
  // What the sources held when their rows were carried: later, only what
  // changed at a source since follows it, never over a mark its copy got.
  store::CarrySnapshot snapshot;
  std::vector<std::string> late_errors;  // catalogue failures that did not stop the run
  const auto carried_item = [](const Item& i) {
    return store::Carried{fs::path(i.source), fs::path(i.destination), i.already_present};
  };
  const auto carried_items = [&](const std::vector<Item>& items) {
    std::vector<store::Carried> all;
    all.reserve(items.size());
    for (const auto& i : items) all.push_back(carried_item(i));
    return all;
  };
  if (request.catalogue) {
    run.before_removal = [&](const Report& r) -> base::Status {
      const auto all = carried_items(r.items);
      if (auto c = store::carry_classifications(catalog, all, source_aliases, destination_aliases, &snapshot); !c)
        return std::unexpected("CLASSIFICATIONS: " + c.error());
      carried = true;
      if (auto o = carrier.open(all, &snapshot); !o) return std::unexpected("CLASSIFICATIONS: " + o.error());
      return {};
    };
    run.leave_source = [&](const Item& item, const std::function<base::Status()>& unlink) -> base::Status {
      // Noted before anything goes: should the run die after the removal,
      // the next one still knows where the photo went, every key of its
      // rows whatever the page called it, the rows it had, and the file it
      // was, so that a file that takes its name later keeps its own.
      struct ::stat st {};
      if (::stat(item.source.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
      const auto note = [&](const store::Removed& noted) -> base::Status {
        Removal removal;
        removal.source = base::path_text(fs::path(item.source));
        removal.destination = base::path_text(fs::path(item.destination));
        removal.keys = noted.keys;
        removal.destination_key = noted.destination;
        removal.rows = noted.rows;
        removal.identity = file_identity(st);
        removal.since = noted.since;
        if (auto r = trace->note_removal(std::move(removal)); !r) return std::unexpected(r.error());
        return {};
      };
      std::optional<base::Status> unlinked;
      auto r = carrier.leave(
          carried_item(item),
          [&] {
            unlinked = unlink();
            if (*unlinked) detail::fault_point("source-unlinked");
            return *unlinked;
          },
          note);
      if (r) {
        trace->note_removal_done(base::path_text(fs::path(item.source)));
        return r;
      }
      if (!unlinked) return std::unexpected("CLASSIFICATIONS: " + r.error());
      if (!*unlinked) return *unlinked;  // the source stays, with its rows
      // The source is gone but its rows did not follow: the photo is moved,
      // and the removal stays noted for the next run to settle.
      late_errors.push_back("CLASSIFICATIONS: " + r.error());
      return {};
    };
  }
#ifdef KAVRO_FAULT_HOOKS
  // A user rating every chosen photo while the run goes on, through this
  // process or (KAVRO_TEST_MARK_BY=other) a second instance.
  detail::set_fault_marker([&] {
    const char* by = std::getenv("KAVRO_TEST_MARK_BY");
    const char* rating = std::getenv("KAVRO_TEST_MARK_RATING");
    // KAVRO_TEST_MARK_COPIES: the copies the photos get in the destination are rated instead.
    const bool copies = std::getenv("KAVRO_TEST_MARK_COPIES") != nullptr;
    std::vector<store::Mark> marks;
    for (const auto& p : request.paths)
      marks.push_back(store::Mark{copies ? (fs::path(request.destination) / fs::path(p).filename()).string() : p,
                                  static_cast<std::uint8_t>(rating ? std::atoi(rating) : 5), "green", 1});
    if (by && std::string_view(by) == "other") {
      base::OJson list = base::OJson::array();
      for (const auto& m : marks) list.push_back(store::to_json(m));
      base::OJson line = base::OJson::object();
      line["id"] = 1;
      line["cmd"] = "save_marks";
      line["args"] = base::OJson::object();
      line["args"]["marks"] = std::move(list);
      base::RunLimits limits;
      limits.input = base::dump(line) + "\n";
      limits.out = base::Stream::Discard;
      limits.err = base::Stream::Discard;
      (void)base::run({"/proc/self/exe", "--headless"}, limits);
    } else {
      (void)store::save(catalog, marks);
    }
  });
#endif
  detail::fault_hold("before-run", request.cancel_flag);
  Report report = request.request_id ? run_resumable(&host, run, base) : run_mapped_controlled(&host, run, base);
#ifdef KAVRO_FAULT_HOOKS
  detail::set_fault_marker(nullptr);
#endif
  // What follows the engine (catalogue, journal) cannot be cancelled.
  requests::release(request.cancel_flag);
  report.errors.insert(report.errors.end(), late_errors.begin(), late_errors.end());

  std::set<std::string> keys;
  for (const auto& item : report.items) keys.insert(photo_key(fs::path(item.source)).native());
  const std::uint64_t groups = keys.size();

  auto classify_clock = Clock::now();
  detail::send_phase(&host, "classifications", 0, groups);
  if (request.moving && report.errors.empty() && !report.cancelled) {
    for (const auto& [from, to] : report.folders) {
      if (exists_following(from)) continue;
      if (auto r = store::rename_paths(catalog, from, to); !r) report.errors.push_back("CLASSIFICATIONS: " + r.error());
      // Rows carried over before the sources went have twins there now.
      else if (auto d = store::drop_carried(catalog, from, to); !d)
        report.errors.push_back("CLASSIFICATIONS: " + d.error());
    }
  }
  if (request.catalogue && !carried)
    if (auto r = store::carry_classifications(catalog, carried_items(report.items), source_aliases,
                                              destination_aliases);
        !r)
      report.errors.push_back("CLASSIFICATIONS: " + r.error());
  if (request.catalogue) {
    // A moved photo's rows live at its new path only: the ones left under
    // the path it left would show on any file that later takes that name.
    std::vector<store::Carried> moved;
    for (const auto& item : report.items)
      if (item.moved) moved.push_back(carried_item(item));
    if (auto r = store::forget_sources(catalog, moved, source_aliases, destination_aliases, carried ? &snapshot : nullptr);
        !r)
      report.errors.push_back("CLASSIFICATIONS: " + r.error());
    // What is still to settle waits for the next run.
    const bool settled = std::ranges::none_of(
        report.errors, [](const std::string& e) { return e.starts_with("CLASSIFICATIONS: "); });
    auto copies = copies_left;
    for (const auto& [to, from] : trace->copies()) copies[to] = from;
    auto removals = removals_left;
    if (settled) {
      for (const auto& item : report.items) copies.erase(item.destination);
      // A copy that is not there (its publishing failed, or it was deleted)
      // has nothing to settle.
      std::erase_if(copies, [](const auto& c) { return !exists_following(fs::path(c.first)); });
    } else {
      removals.insert(removals.end(), trace->removals().begin(), trace->removals().end());
    }
    trace->leave_unsettled(transfers, copies, removals);
  }
  report.phase_ms["classifications"] = whole_ms(Clock::now() - classify_clock);
  report.duration_ms = whole_ms(Clock::now() - began);

  std::string phase = "complete";
  if (exists_following(bookkeeping_path(base, "complete.json"))) phase = "complete-" + base::uuid_v4();
  if (auto r = write_journal(base, report, phase); !r) report.errors.push_back("JOURNAL: " + r.error());

  if (request.request_id)
    if (auto r = save_result(base, report); !r) report.errors.push_back("RECOVERY: " + r.error());

  bool partial = !report.errors.empty() || report.cancelled;
  detail::send_phase(&host, partial ? "partial" : "complete", groups, report.selected);
  return report;
}

}  // namespace transfer
