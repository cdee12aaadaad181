// The window's answer to a catalogue it cannot use: instead of vanishing with
// a line on standard error, it says what happened in the user's language
// (damaged catalogue, read-only or full data folder, read-only catalogue),
// offers to restore the newest backup of a damaged one, and to go on without
// saving marks.
#include "startup_failure.hpp"

#include <cstdio>

namespace window {

namespace {

// The user's language as the desktop gives it ("ro_RO.UTF-8", "en_GB", ...).
std::string desktop_language() {
  const gchar* const* names = g_get_language_names();
  return names && names[0] ? names[0] : "en";
}

enum Answer { kRestore = 1, kQuit = 2, kWithout = 3 };

}  // namespace

Recovery ask_recovery(GtkWidget* parent, const app::SetupFailure& failure, bool running) {
  const auto text = app::setup_failure_text(failure, desktop_language(), running);
  std::fprintf(stderr, "%s\n",
               running ? ("kavro-sorvin: the catalogue is damaged: " + failure.error).c_str()
                       : app::setup_failure_text(failure.error).c_str());
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "KAVRO Sorvin");
  gtk_dialog_add_button(GTK_DIALOG(dialog), text.quit.c_str(), kQuit);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text.without.c_str(), kWithout);
  if (!text.restore.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), text.restore.c_str(), kRestore);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), text.restore.empty() ? kQuit : kRestore);
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (answer == kRestore) return Recovery::Restore;
  if (answer == kWithout) return Recovery::WithoutSaving;
  return Recovery::Quit;
}

bool restore_catalog(GtkWidget* parent, const app::SetupFailure& failure) {
  auto r = app::recover_catalog(failure);
  if (r) return true;
  std::fprintf(stderr, "restoring the catalogue failed: %s\n", r.error().c_str());
  const auto text = app::setup_failure_text(failure, desktop_language());
  GtkWidget* again = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(again), "%s", r.error().c_str());
  gtk_dialog_add_button(GTK_DIALOG(again), text.quit.c_str(), kQuit);
  gtk_dialog_run(GTK_DIALOG(again));
  gtk_widget_destroy(again);
  return false;
}

}  // namespace window
