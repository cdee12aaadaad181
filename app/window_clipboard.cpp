// The window's clipboard: the CLIPBOARD selection of the display, owned by
// this program while it holds our copy. A copy offers the files as
// "text/uri-list", "x-special/gnome-copied-files" and plain text; a paste
// reads the GNOME file-manager format (which tells a cut from a copy), else
// the URI list and, beside it, KDE's cut mark; the items that are not on
// this computer are kept apart by name.
//
// The change count is ours: it moves on every copy of ours, when another
// owner takes the clipboard from us, and on every owner change seen while
// the clipboard is not ours. Everything GTK runs on the main thread; the
// callers (pool threads) wait for it with a time-out.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "transfer/clipboard.hpp"
#include "window_host.hpp"

namespace window {

namespace {

const char kFailed[] = "CLIPBOARD_FAILED";
// A clipboard owner that does not answer (a hung application) fails the
// command instead of holding a pool thread for ever.
constexpr auto kClipboardTimeout = std::chrono::seconds(30);

enum Info : guint { kUriList = 1, kCopiedFiles = 2, kText = 3 };

// What one copy offers; owned by the clipboard while it is ours.
struct Offer {
  std::string uri_list, copied_files, text;
};

// Main thread only.
struct State {
  GtkClipboard* clipboard = nullptr;
  const Offer* ours = nullptr;  // the offer the clipboard holds, while it is ours
  std::int64_t changes = 0;
};
State& state() {
  static State s;
  return s;
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer) {
  // Our own copies are counted when they are made; their notices come later.
  if (!state().ours) ++state().changes;
}

GtkClipboard* clipboard() {
  State& s = state();
  if (!s.clipboard) {
    s.clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_signal_connect(s.clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
  }
  return s.clipboard;
}

void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
  const auto* offer = static_cast<const Offer*>(p);
  auto set_bytes = [&](const std::string& bytes) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
  };
  switch (info) {
    case kUriList: set_bytes(offer->uri_list); break;
    case kCopiedFiles: set_bytes(offer->copied_files); break;
    default: gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  }
}

void offer_clear(GtkClipboard*, gpointer p) {
  auto* offer = static_cast<Offer*>(p);
  State& s = state();
  if (s.ours == offer) {
    s.ours = nullptr;
    ++s.changes;  // the clipboard is no longer our copy
  }
  delete offer;
}

std::expected<std::int64_t, std::string> write_on_main(const std::vector<std::string>& paths) {
  auto* offer = new Offer{transfer::uri_list(paths), transfer::copied_files(paths),
                          base::lossy_utf8(transfer::plain_text(paths))};
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string(transfer::kUriListTarget), 0, kUriList);
  gtk_target_list_add(list, gdk_atom_intern_static_string(transfer::kCopiedFilesTarget), 0, kCopiedFiles);
  gtk_target_list_add_text_targets(list, kText);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  bool owned = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(n), offer_get, offer_clear, offer);
  gtk_target_table_free(targets, n);
  if (!owned) {
    delete offer;
    return std::unexpected(std::string(kFailed));
  }
  State& s = state();
  s.ours = offer;
  return ++s.changes;
}

// One answer from the main thread to a waiting pool thread.
template <class T>
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<T, std::string>> result;

  void settle(std::expected<T, std::string> r) {
    std::lock_guard lk(m);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  std::expected<T, std::string> wait() {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, kClipboardTimeout, [&] { return result.has_value(); }))
      return std::unexpected(std::string(kFailed));
    return std::move(*result);
  }
};

using ReadWaiter = Waiter<host::ClipboardFiles>;

// Carries the waiter through the GTK callbacks of one read.
struct ReadJob {
  std::shared_ptr<ReadWaiter> waiter;
  GdkAtom target = GDK_NONE;
  bool has_uri_list = false;  // to fall back on when the file-manager format is unreadable
  bool has_kde_cut = false;
  transfer::FileList list;  // the URI list read, while KDE's cut mark is asked for
};

void finish_read(ReadJob* job, std::vector<std::string> paths, bool cut = false, std::vector<std::string> remote = {}) {
  paths.insert(paths.end(), remote.begin(), remote.end());
  job->waiter->settle(host::ClipboardFiles{state().changes, std::move(paths), cut});
  delete job;
}

void on_kde_cut(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  auto* job = static_cast<ReadJob*>(p);
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  bool cut = length > 0 && transfer::kde_cut(std::string_view(
                               reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), std::size_t(length)));
  finish_read(job, std::move(job->list.paths), cut, std::move(job->list.remote));
}

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  auto* job = static_cast<ReadJob*>(p);
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  const GdkAtom uri_list = gdk_atom_intern_static_string(transfer::kUriListTarget);
  if (length < 0 && job->target != uri_list && job->has_uri_list) {
    job->target = uri_list;
    gtk_clipboard_request_contents(clipboard(), job->target, on_contents, job);
    return;
  }
  if (length < 0) {
    job->waiter->settle(std::unexpected(std::string(kFailed)));
    delete job;
    return;
  }
  std::string_view bytes(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                         static_cast<std::size_t>(length));
  if (job->target == uri_list) {
    job->list = transfer::read_uri_list(bytes);
    if (!job->has_kde_cut) return finish_read(job, std::move(job->list.paths), false, std::move(job->list.remote));
    gtk_clipboard_request_contents(clipboard(), gdk_atom_intern_static_string(transfer::kKdeCutTarget), on_kde_cut, job);
    return;
  }
  if (auto read = transfer::read_copied_files(bytes))
    return finish_read(job, std::move(read->paths), read->cut, std::move(read->remote));
  if (!job->has_uri_list) return finish_read(job, {});
  job->target = uri_list;
  gtk_clipboard_request_contents(clipboard(), job->target, on_contents, job);
}

void on_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer p) {
  auto* job = static_cast<ReadJob*>(p);
  GdkAtom uri_list = gdk_atom_intern_static_string(transfer::kUriListTarget);
  GdkAtom copied = gdk_atom_intern_static_string(transfer::kCopiedFilesTarget);
  GdkAtom kde_cut = gdk_atom_intern_static_string(transfer::kKdeCutTarget);
  bool has_uri_list = false, has_copied = false, has_kde_cut = false;
  for (gint i = 0; atoms && i < n; ++i) {
    has_uri_list = has_uri_list || atoms[i] == uri_list;
    has_copied = has_copied || atoms[i] == copied;
    has_kde_cut = has_kde_cut || atoms[i] == kde_cut;
  }
  if (!has_uri_list && !has_copied) return finish_read(job, {});  // no files on the clipboard
  job->has_uri_list = has_uri_list;
  job->has_kde_cut = has_kde_cut;
  job->target = has_copied ? copied : uri_list;
  gtk_clipboard_request_contents(cb, job->target, on_contents, job);
}

}  // namespace

std::expected<std::int64_t, std::string> WindowHost::clipboard_write(const std::vector<std::string>& paths) {
  if (on_main_thread()) return write_on_main(paths);
  auto waiter = std::make_shared<Waiter<std::int64_t>>();
  post_main([waiter, paths] { waiter->settle(write_on_main(paths)); });
  return waiter->wait();
}

std::expected<host::ClipboardFiles, std::string> WindowHost::clipboard_read() {
  // The answer comes through the main loop, which this thread would block.
  if (on_main_thread()) return std::unexpected(std::string(kFailed));
  auto waiter = std::make_shared<ReadWaiter>();
  post_main([waiter] {
    auto* job = new ReadJob;
    job->waiter = waiter;
    gtk_clipboard_request_targets(clipboard(), on_targets, job);
  });
  return waiter->wait();
}

}  // namespace window
