// The native dialogs the page opens: the file or folder picker
// ("plugin:dialog|open") and the message box ("plugin:dialog|message").
//
// Both are modal to the window but shown without a nested main loop
// (gtk_widget_show, not gtk_dialog_run): the page keeps its calls and events
// going while a dialog is open, and the operation answers from the dialog's
// "response", when it closes.
#include "window_host.hpp"

namespace window {

namespace {

GtkWindow* parent_of(GtkWidget* window) { return window ? GTK_WINDOW(window) : nullptr; }

GtkMessageType message_type(MessageOptions::Kind kind) {
  switch (kind) {
    case MessageOptions::Warning: return GTK_MESSAGE_WARNING;
    case MessageOptions::Error: return GTK_MESSAGE_ERROR;
    case MessageOptions::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// The paths chosen in a picker, as UTF-8 texts for the page.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    out.push_back(base::lossy_utf8(static_cast<char*>(f->data)));
    g_free(f->data);
  }
  g_slist_free(files);
  return out;
}

}  // namespace

void WindowHost::dialog_open(const OperationArgs& args, Answer answer) {
  const OpenOptions options = open_options(args);
  // The page's labels follow its language; a folder is "selected", not opened.
  const std::string cancel = options.cancel_label.empty() ? "_Cancel" : options.cancel_label;
  const std::string accept =
      !options.accept_label.empty() ? options.accept_label : options.directory ? "_Select" : "_Open";
  GtkWidget* dlg = gtk_file_chooser_dialog_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent_of(window_),
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, cancel.c_str(),
      GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), options.multiple);
  // Opens where the photographer is, not in the toolkit's recent files.
  if (!options.folder.empty() && g_file_test(options.folder.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), options.folder.c_str());
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  struct Pending {
    Answer answer;
    bool multiple;
  };
  auto* pending = new Pending{std::move(answer), options.multiple};
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_paths(GTK_FILE_CHOOSER(d));
        p->answer(commands::ok(open_answer(chosen, p->multiple)));
        p->answer = [](commands::Reply) {};  // lets the page's reply go now; a later response answers nothing
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_widget_show(dlg);
}

void WindowHost::dialog_message(const OperationArgs& args, Answer answer) {
  const MessageOptions options = message_options(args);
  GtkWidget* dlg = gtk_message_dialog_new(parent_of(window_), GTK_DIALOG_MODAL, message_type(options.kind),
                                          GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), options.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dlg), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dlg), options.ok_label.c_str(), GTK_RESPONSE_OK);
  struct Pending {
    Answer answer;
    std::string ok, cancel;
  };
  auto* pending = new Pending{std::move(answer), options.ok_label, options.cancel_label};
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->answer(commands::ok_text(response == GTK_RESPONSE_OK ? p->ok : p->cancel));
        p->answer = [](commands::Reply) {};  // lets the page's reply go now; a later response answers nothing
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_widget_show(dlg);
}

}  // namespace window
