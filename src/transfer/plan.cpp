// Transfer planning: which files travel together, what each copy is called in
// the destination, and how chosen folders are reproduced.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "base/codes.hpp"
#include "base/text.hpp"
#include "library/formats.hpp"
#include "transfer/codes.hpp"
#include "transfer/files.hpp"
#include "transfer/transfer.hpp"

namespace transfer {

namespace {

using Error = std::unexpected<std::string>;

Error fail(std::string text) { return std::unexpected(std::move(text)); }



// Position of the "." that starts a name's extension; npos when there is
// none (no ".", or only a leading one).
std::size_t extension_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

std::string_view stem_of(std::string_view name) {
  std::size_t dot = extension_dot(name);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view extension_of(std::string_view name) {
  std::size_t dot = extension_dot(name);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Names are grouped and matched by the full Unicode lower case of their text.
std::string lower_name(std::string_view name) { return base::unicode_lower(base::lossy_utf8(name)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::expected<Dir, std::string> open_folder(const fs::path& p) {
  Dir d(::opendir(p.c_str()));  // opened close-on-exec
  if (!d) return fail(base::last_os_error());
  return d;
}

// The next entry other than "." and ".."; nullptr at the end, an error text
// when the listing cannot be read.
std::expected<const dirent*, std::string> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(base::last_os_error());
      return nullptr;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

// A folder's entries filed under their lower-cased stems, in listing order.
using Listing = std::unordered_map<std::string, std::vector<fs::path>>;

std::expected<Listing, std::string> list_by_stem(const fs::path& folder) {
  auto d = open_folder(folder);
  if (!d) return fail(d.error());
  Listing out;
  for (;;) {
    auto e = next_entry(d->get());
    if (!e) return fail(e.error());
    if (!*e) break;
    std::string name = (*e)->d_name;
    out[lower_name(stem_of(name))].push_back(folder / name);
  }
  return out;
}

// What planning hashes to find copies already at the destination: the
// cancel is seen between files and between the pieces of each file, and
// progress counts the files looked at.
struct Checker {
  const Cancel* cancel = nullptr;
  const PlanProgress* progress = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool cancelled() const { return cancel && *cancel && (*cancel)(); }
  void reach(std::uint64_t n) {
    n = std::min(n, total);
    if (n <= done) return;
    done = n;
    if (progress && *progress) (*progress)(done, total);
  }
  void step() { reach(done + 1); }
};

// The entry `target` (status `st`, not followed) is a regular file other
// than `source` holding the same bytes. Only a cancel is an error: a file
// that cannot be read is not the same.
std::expected<bool, std::string> identical(const fs::path& source, const fs::path& target, const struct stat& st,
                                           Checker& check) {
  auto s = regular(source);
  if (!S_ISREG(st.st_mode) || !s || s->st_size != st.st_size) return false;
  if (s->st_dev == st.st_dev && s->st_ino == st.st_ino) return false;  // the source itself
  std::function<bool()> cancelled = [&check] { return check.cancelled(); };
  auto a = hash(source, cancelled);
  if (!a && a.error() == kTransferCancelled) return fail(kTransferCancelled);
  if (!a) return false;
  auto b = hash(target, cancelled);
  if (!b && b.error() == kTransferCancelled) return fail(kTransferCancelled);
  return b && *a == *b;
}

// Regular files under a folder (not followed), run temporary files left out.
std::uint64_t count_files(const fs::path& folder) {
  auto d = open_folder(folder);
  if (!d) return 0;
  std::uint64_t n = 0;
  for (;;) {
    auto e = next_entry(d->get());
    if (!e || !*e) return n;
    const std::string name = (*e)->d_name;
    if (name.starts_with(kTransferTempPrefix)) continue;
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += count_files(folder / name);
    else if (S_ISREG(st.st_mode)) ++n;
  }
}

// How a namesake folder in the destination compares with a chosen folder's
// tree.
struct Likeness {
  bool foreign = false;       // something there differs from its namesake in the source
  std::uint64_t same = 0;     // files byte-identical to the source's
  std::uint64_t gone = 0;     // entries whose namesake is no longer in the source
  std::uint64_t missing = 0;  // source entries it lacks
};

// Compares `copy` (a folder, not followed) with the folder `source`. Only a
// cancel is an error. Temporary files of a run are not counted.
base::Status compare_tree(const fs::path& source, const fs::path& copy, Likeness& like, Checker& check) {
  auto d = open_folder(copy);
  if (!d) {
    like.foreign = true;
    return {};
  }
  for (;;) {
    if (check.cancelled()) return fail(kTransferCancelled);
    auto e = next_entry(d->get());
    if (!e) {
      like.foreign = true;
      return {};
    }
    if (!*e) break;
    const std::string name = (*e)->d_name;
    if (name.starts_with(kTransferTempPrefix)) continue;
    struct stat mine {}, theirs {};
    if (::lstat((copy / name).c_str(), &mine) != 0) {
      like.foreign = true;
      return {};
    }
    if (::lstat((source / name).c_str(), &theirs) != 0) {
      if (errno != ENOENT) like.foreign = true;
      ++like.gone;
      if (S_ISREG(mine.st_mode)) check.step();
      continue;
    }
    if (S_ISDIR(mine.st_mode)) {
      if (!S_ISDIR(theirs.st_mode)) {
        like.foreign = true;
        return {};
      }
      if (auto r = compare_tree(source / name, copy / name, like, check); !r) return r;
    } else {
      std::expected<bool, std::string> same = false;
      if (S_ISREG(theirs.st_mode)) same = identical(source / name, copy / name, mine, check);
      if (!same) return fail(same.error());
      check.step();
      if (!*same) {
        like.foreign = true;
        return {};
      }
      ++like.same;
    }
    if (like.foreign) return {};
  }
  // What the source holds that the copy lacks.
  auto s = open_folder(source);
  if (!s) {
    like.foreign = true;
    return {};
  }
  for (;;) {
    auto e = next_entry(s->get());
    if (!e) {
      like.foreign = true;
      return {};
    }
    if (!*e) return {};
    const std::string name = (*e)->d_name;
    if (name.starts_with(kTransferTempPrefix)) continue;
    struct stat there {};
    if (::lstat((copy / name).c_str(), &there) != 0) ++like.missing;
  }
}

// `copy` is what a copy or move of the folder `source` left when it died
// (or an earlier copy): every file there byte-identical to its namesake in
// the source, and either nothing more than part of the source's tree (a
// copy cut short), or, besides, files whose sources are gone while every
// source still there has its copy (a move cut short while it removed the
// sources).
std::expected<bool, std::string> unfinished_copy_of(const fs::path& source, const fs::path& copy, Checker& check) {
  Likeness like;
  if (auto r = compare_tree(source, copy, like, check); !r) return fail(r.error());
  return !like.foreign && like.same > 0 && (like.gone == 0 || like.missing == 0);
}

// The files chosen from one folder under one lower-cased stem.
struct Group {
  fs::path parent;
  std::string key;  // lower-cased stem
  std::vector<fs::path> members;
};

struct Planner {
  fs::path destination;
  bool include_jpeg = false;
  Plan out;
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  std::unordered_map<std::string, Listing> listings;
  std::unordered_set<std::string> planned_destinations;
  Checker check;

  base::Status add_file(const fs::path& c) {
    if (auto r = regular(c); !r) return fail(r.error());
    if (!formats::candidate(c) && formats::lower_extension(c) != std::optional<std::string>("xmp"))
      return fail(kUnsupportedTransferFile);
    auto name = formats::file_name(c);
    if (!c.has_parent_path() || !name || stem_of(*name).empty()) return fail(base::kInvalidPath);
    fs::path parent = c.parent_path();
    std::string key = lower_name(stem_of(*name));
    std::string index_key = parent.native() + '\0' + key;  // a NUL never occurs in a path
    auto [it, fresh] = group_index.emplace(index_key, groups.size());
    if (fresh) groups.push_back(Group{parent, key, {}});
    groups[it->second].members.push_back(c);
    return {};
  }

  std::expected<const Listing*, std::string> listing(const fs::path& folder) {
    auto it = listings.find(folder.native());
    if (it == listings.end()) {
      auto read = list_by_stem(folder);
      if (!read) return fail(read.error());
      it = listings.emplace(folder.native(), std::move(*read)).first;
    }
    return &it->second;
  }

  // A group's companions (sidecars, JPEG twins) join its members.
  base::Status gather(Group& g) {
    const bool twins = include_jpeg && std::any_of(g.members.begin(), g.members.end(),
                                                   [](const fs::path& m) { return formats::is_raw(m); });
    auto list = listing(g.parent);
    if (!list) return fail(list.error());

    // Candidates: entries with the group's stem, then entries named after a
    // member's whole name plus one more extension.
    std::vector<fs::path> candidates;
    auto take = [&](const std::string& stem_key) {
      if (auto it = (*list)->find(stem_key); it != (*list)->end())
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    };
    take(g.key);
    for (const auto& m : g.members) take(lower_name(m.filename().native()));

    std::vector<std::string> member_names;
    for (const auto& m : g.members) member_names.push_back(lower_name(m.filename().native()));
    for (const auto& x : candidates) {
      const std::string name = lower_name(x.filename().native());
      const std::string_view ext = extension_of(name);
      const std::string_view stem = stem_of(name);
      bool companion = false;
      if (ext == "xmp") {
        companion = stem == g.key || std::any_of(member_names.begin(), member_names.end(),
                                                 [&](const std::string& m) { return name == m + ".xmp"; });
      } else if (twins && formats::is_jpeg(x) && stem == g.key) {
        companion = true;
      }
      if (!companion) continue;
      if (auto r = regular(x); !r) return fail(r.error());
      g.members.push_back(x);
      member_names.push_back(name);
    }

    std::sort(g.members.begin(), g.members.end());
    g.members.erase(std::unique(g.members.begin(), g.members.end()), g.members.end());
    return {};
  }

  base::Status name_group(Group& g) {
    const std::string group_stem(stem_of(g.members.front().filename().native()));
    const std::uint64_t checked_before = check.done;
    // Every member keeps the part of its name after the group stem.
    const std::size_t stem_bytes = group_stem.size();
    std::vector<std::string> tails;
    for (const auto& m : g.members) {
      const std::string name = m.filename().native();
      if (name.size() < stem_bytes) return fail(kInvalidPairName);
      if (!base::utf8_boundary(name, stem_bytes)) return fail(kInvalidPairName);
      // The cut must fall where the member's own stem ends: a member matched
      // without regard to case whose stem has another byte length (a Kelvin
      // sign for a "k") would otherwise lose part of its extension.
      if (lower_name(std::string_view(name).substr(0, stem_bytes)) != g.key) return fail(kInvalidPairName);
      tails.push_back(name.substr(stem_bytes));
    }

    for (unsigned n = 0; n <= 99999; ++n) {
      const std::string stem = n == 0 ? group_stem : group_stem + " (" + std::to_string(n) + ")";
      std::vector<fs::path> targets;
      std::vector<bool> present;
      bool taken = false;
      for (std::size_t k = 0; k < tails.size(); ++k) {
        fs::path target = destination / (stem + tails[k]);
        // Any entry takes the name, a dangling symbolic link included: it
        // is never followed, so nothing can be written through it. Only a
        // file with the member's very bytes gives way (a run that died, or
        // the same copy made twice): taking it as done leaves no duplicate.
        struct stat st {};
        bool here = false;
        if (!planned_destinations.contains(target.native()) && ::lstat(target.c_str(), &st) == 0) {
          auto same = identical(g.members[k], target, st, check);
          if (!same) return fail(same.error());
          here = *same;
        }
        if (n == 0) check.reach(checked_before + k + 1);
        if (planned_destinations.contains(target.native()) || (!here && ::lstat(target.c_str(), &st) == 0)) {
          taken = true;
          break;
        }
        targets.push_back(std::move(target));
        present.push_back(here);
      }
      if (taken) continue;
      check.reach(checked_before + tails.size());
      for (std::size_t k = 0; k < targets.size(); ++k) {
        planned_destinations.insert(targets[k].native());
        out.planned.push_back(Planned{g.members[k], std::move(targets[k]), present[k]});
      }
      return {};
    }
    // Leaving the group out would report a run as complete while files the
    // user chose were never copied.
    return fail(kTooManyNameConflicts);
  }
};

}  // namespace

base::Status tree(const fs::path& source, const fs::path& destination, std::vector<Planned>& planned,
                  std::vector<fs::path>& source_folders, const Cancel& cancel) {
  source_folders.push_back(source);
  auto d = open_folder(source);
  if (!d) return fail(d.error());
  for (;;) {
    if (cancel && cancel()) return fail(kTransferCancelled);
    auto e = next_entry(d->get());
    if (!e) return fail(e.error());
    if (!*e) return {};
    const std::string name = (*e)->d_name;
    // A run's temporary file (a probe a killed process left) is no photo.
    if (name.starts_with(kTransferTempPrefix)) continue;
    const fs::path entry = source / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return fail(base::last_os_error());
    fs::path target = destination / name;
    // Walking into a folder an interrupted run left (see plan), entries are
    // there already: a folder is entered, a file is planned as present (its
    // bytes are checked again before it is taken as done).
    struct stat there {};
    const bool exists = ::lstat(target.c_str(), &there) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (!(exists && S_ISDIR(there.st_mode)) && ::mkdir(target.c_str(), 0777) != 0)
        return fail(base::last_os_error());
      if (auto r = tree(entry, target, planned, source_folders, cancel); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      return fail(kTransferSymlinkOrSpecialFile);
    } else {
      if (auto r = regular(entry); !r) return fail(r.error());
      planned.push_back(Planned{entry, std::move(target), exists && S_ISREG(there.st_mode)});
    }
  }
}

std::expected<Plan, std::string> plan(const std::vector<fs::path>& sources, const fs::path& destination,
                                      bool include_jpeg, const Cancel& cancel, const PlanProgress& progress,
                                      fs::path* failed_at) {
  // Which source a refusal is about, so its text names that file rather
  // than the destination.
  auto at = [&](const fs::path& p) {
    if (failed_at) *failed_at = p;
  };
  // 1. Sources: examined without following a link, then made canonical.
  std::vector<fs::path> chosen;
  for (const auto& p : sources) {
    at(p);
    if (base::has_nul(p.native())) return fail(base::kNulPathText);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(base::last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(base::kSymlinkNotSupported);
    auto c = resolve(p);
    if (!c) return fail(c.error());
    if (is_protected(*c)) return fail(kProtectedFolder);
    chosen.push_back(std::move(*c));
  }
  if (failed_at) failed_at->clear();

  std::vector<bool> folder(chosen.size());
  std::vector<std::size_t> folders;  // only folders can cover other chosen paths
  for (std::size_t k = 0; k < chosen.size(); ++k)
    if ((folder[k] = is_folder(chosen[k]))) folders.push_back(k);

  Planner planner;
  planner.destination = destination;
  planner.include_jpeg = include_jpeg;
  planner.check.cancel = &cancel;
  planner.check.progress = &progress;
  std::unordered_set<std::string> taken;

  // 2. Selection: the chosen folders in order, the chosen files into their
  // groups. Nothing is created yet.
  struct FolderSource {
    fs::path path;
    std::string name;
  };
  std::vector<FolderSource> folder_sources;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const fs::path& c = chosen[k];
    bool covered = false;
    for (std::size_t j : folders)
      if ((covered = !same_components(chosen[j], c) && within(c, chosen[j]))) break;
    if (covered) continue;
    if (!taken.insert(c.native()).second) continue;

    at(c);
    if (folder[k]) {
      if (within(destination, c)) return fail(kDestinationInsideSource);
      auto name = formats::file_name(c);
      if (!name || !base::valid_utf8(*name)) return fail(base::kInvalidPath);
      folder_sources.push_back(FolderSource{c, *name});
    } else {
      if (auto r = planner.add_file(c); !r) return fail(r.error());
    }
  }
  for (auto& g : planner.groups) {
    at(g.members.front());
    if (auto r = planner.gather(g); !r) return fail(r.error());
  }
  if (failed_at) failed_at->clear();

  // What may have to be read to find copies already there: the files of
  // namesake folders, and every chosen file with its companions.
  for (const auto& f : folder_sources) {
    struct stat there {};
    const fs::path namesake = destination / f.name;
    if (::lstat(namesake.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) planner.check.total += count_files(namesake);
  }
  for (const auto& g : planner.groups) planner.check.total += g.members.size();

  // 3. Folder sources.
  std::unordered_set<std::string> made_here;  // folders this plan created or took
  for (const auto& f : folder_sources) {
    const std::uint64_t checked_before = planner.check.done;
    // A namesake folder that holds what a run of this very folder left (see
    // unfinished_copy_of) is where the copy goes on, instead of starting a
    // duplicate beside it.
    std::expected<fs::path, std::string> made = destination / f.name;
    struct stat there {};
    bool enter = false;
    if (::lstat(made->c_str(), &there) == 0 && S_ISDIR(there.st_mode) && !made_here.contains(made->native())) {
      auto unfinished = unfinished_copy_of(f.path, *made, planner.check);
      if (!unfinished) return fail(unfinished.error());
      enter = *unfinished;
      planner.check.reach(checked_before + count_files(*made));
    }
    if (!enter) made = unique_dir(destination, f.name);
    if (!made) return fail(made.error());
    made_here.insert(made->native());
    planner.out.folder_pairs.emplace_back(f.path, *made);
    if (auto r = tree(f.path, *made, planner.out.planned, planner.out.source_folders, cancel); !r)
      return fail(r.error());
  }

  // 4. File groups, in the order they were first chosen.
  for (auto& g : planner.groups)
    if (auto r = planner.name_group(g); !r) return fail(r.error());

  // 5. A file reached twice travels once, under the name it received first.
  std::unordered_set<std::string> seen;
  std::erase_if(planner.out.planned, [&](const Planned& p) { return !seen.insert(p.source.native()).second; });
  return std::move(planner.out);
}

std::expected<std::vector<std::string>, std::string> clipboard_paths(const std::vector<std::string>& paths,
                                                                     bool include_jpeg) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(base::os_error(ec));
  std::string pattern = (temp / "kavro-clipboard-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return fail(base::last_os_error());
  const fs::path scratch(pattern);
  // The scratch folder goes on every outcome; it is ours alone.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } cleanup{scratch};

  std::vector<fs::path> files;
  for (const auto& p : paths)
    if (base::has_nul(p) || !is_folder(p)) files.emplace_back(p);
  auto planned = plan(files, scratch, include_jpeg);
  if (!planned) return fail(planned.error());

  std::vector<std::string> out;
  for (const auto& p : planned->planned) out.push_back(base::path_text(p.source));
  for (const auto& p : paths) {
    if (base::has_nul(p) || !is_folder(p)) continue;
    auto c = resolve(p);
    if (!c) return fail(c.error());
    if (is_protected(*c)) return fail(kProtectedFolder);
    out.push_back(base::path_text(*c));
  }
  return out;
}

}  // namespace transfer
