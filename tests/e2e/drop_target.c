/* A stand-in receiving application for the end-to-end tests: one window at
 * a given place that accepts "text/uri-list" drops and copies every local
 * file it receives into a folder, as a file manager would.
 *
 *     drop_target OUTPUT_FOLDER X Y WIDTH HEIGHT
 *
 * Prints "ready" once the window is shown, then "received N" after each drop
 * (N files copied) or "failed TEXT"; stops after 120 s or on SIGTERM.
 *
 *     drop_target --peek OUTPUT_FOLDER X Y WIDTH HEIGHT
 *
 * The same, but it asks for the files already while a drag passes over it,
 * as file managers do, and prints "peeked N" with the number of local files
 * in what it was given ("peeked 0" for an empty or unparsable list, which
 * crashes some of them); at the drop it asks again.
 *
 *     drop_target --vanish OUTPUT_FOLDER X Y WIDTH HEIGHT
 *
 * A receiver that dies at the drop: prints "vanished" and exits without
 * answering, as a crashing file manager does.
 *
 *     drop_target --clipboard URI_LIST_FILE COPIED_FILES_FILE [KDE_CUT_FILE]
 *
 * Another application's copy: owns the clipboard and offers the bytes of the
 * files as "text/uri-list", "x-special/gnome-copied-files" and
 * "application/x-kde-cutselection" ("-" or absent: not offered). Prints
 * "ready" once it owns the clipboard. */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const char *output;
static gboolean peek_mode, peeking, vanish_mode;
static GdkDragContext *peeked;  /* the drag already asked for its files */
static GBytes *offered[3];

/* Peek mode only (the window then handles motion itself). */
static gboolean on_motion(GtkWidget *w, GdkDragContext *context, gint x, gint y, guint time, gpointer p) {
  (void)x, (void)y, (void)p;
  if (peeked != context) {
    peeked = context;
    peeking = TRUE;
    gtk_drag_get_data(w, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

static void offer_get(GtkClipboard *cb, GtkSelectionData *data, guint info, gpointer p) {
  (void)cb, (void)p;
  gsize size = 0;
  const guchar *bytes = g_bytes_get_data(offered[info], &size);
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes, (gint)size);
}

static int clipboard_owner(const char *uri_list, const char *copied, const char *kde_cut) {
  GtkTargetEntry targets[3];
  guint n = 0;
  const char *files[3] = {uri_list, copied, kde_cut};
  const char *names[3] = {"text/uri-list", "x-special/gnome-copied-files", "application/x-kde-cutselection"};
  for (guint i = 0; i < 3; ++i) {
    gchar *text = NULL;
    gsize size = 0;
    if (g_strcmp0(files[i], "-") == 0) continue;
    if (!g_file_get_contents(files[i], &text, &size, NULL)) return 2;
    offered[i] = g_bytes_new_take(text, size);
    targets[n].target = (gchar *)names[i];
    targets[n].flags = 0;
    targets[n].info = i;
    ++n;
  }
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, n, offer_get, NULL, NULL))
    return 1;
  printf("ready\n");
  fflush(stdout);
  g_timeout_add_seconds(120, (GSourceFunc)gtk_main_quit, NULL);
  gtk_main();
  return 0;
}

/* Peek mode: the drop asks for the files again (the first answer was only
 * a look), and the copy's end finishes the drop. */
static gboolean on_peek_drop(GtkWidget *w, GdkDragContext *context, gint x, gint y, guint time, gpointer p) {
  (void)x, (void)y, (void)p;
  gtk_drag_get_data(w, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

/* Vanish mode: the drop kills the receiver before it answers. */
static gboolean on_drop(GtkWidget *w, GdkDragContext *context, gint x, gint y, guint time, gpointer p) {
  (void)w, (void)context, (void)x, (void)y, (void)time, (void)p;
  printf("vanished\n");
  fflush(stdout);
  _exit(0);
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer p) {
  (void)w, (void)e, (void)p;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

static void on_received(GtkWidget *w, GdkDragContext *context, gint x, gint y, GtkSelectionData *data, guint info,
                        guint time, gpointer p) {
  (void)w, (void)x, (void)y, (void)info, (void)p;
  if (peeking) {
    gchar **got = gtk_selection_data_get_uris(data);
    guint local = 0;
    for (gchar **u = got; u && *u; ++u) {
      gchar *path = g_filename_from_uri(*u, NULL, NULL);
      if (path) ++local;
      g_free(path);
    }
    printf("peeked %u\n", local);
    fflush(stdout);
    g_strfreev(got);
    peeking = FALSE;
    return;
  }
  gchar **uris = gtk_selection_data_get_uris(data);
  int copied = 0;
  gboolean ok = uris != NULL && uris[0] != NULL;
  for (gchar **u = uris; ok && u && *u; ++u) {
    GFile *source = g_file_new_for_uri(*u);
    gchar *name = g_file_get_basename(source);
    gchar *target_path = g_build_filename(output, name, NULL);
    GFile *target = g_file_new_for_path(target_path);
    GError *error = NULL;
    if (g_file_is_native(source) && g_file_copy(source, target, G_FILE_COPY_NONE, NULL, NULL, NULL, &error)) {
      ++copied;
    } else {
      printf("failed %s\n", error ? error->message : *u);
      ok = FALSE;
    }
    g_clear_error(&error);
    g_object_unref(target);
    g_free(target_path);
    g_free(name);
    g_object_unref(source);
  }
  g_strfreev(uris);
  if (ok) printf("received %d\n", copied);
  else if (!uris) printf("failed no files\n");
  fflush(stdout);
  gtk_drag_finish(context, ok, FALSE, time);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if ((argc == 4 || argc == 5) && g_strcmp0(argv[1], "--clipboard") == 0)
    return clipboard_owner(argv[2], argv[3], argc == 5 ? argv[4] : "-");
  if (argc == 7 && (g_strcmp0(argv[1], "--peek") == 0 || g_strcmp0(argv[1], "--vanish") == 0)) {
    peek_mode = g_strcmp0(argv[1], "--peek") == 0;
    vanish_mode = !peek_mode;
    ++argv;
    --argc;
  }
  if (argc != 6) {
    fprintf(stderr, "usage: drop_target OUTPUT_FOLDER X Y WIDTH HEIGHT\n");
    return 2;
  }
  output = argv[1];
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop target");
  gtk_window_move(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[4]), atoi(argv[5]));
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("drop here"));
  static const GtkTargetEntry targets[] = {{(gchar *)"text/uri-list", 0, 0}};
  /* In peek mode nothing is left to GTK, which would finish the drop at the
   * first answer, the look during the hover. */
  gtk_drag_dest_set(window, peek_mode ? 0 : GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
  if (peek_mode) g_signal_connect(window, "drag-drop", G_CALLBACK(on_peek_drop), NULL);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), NULL);
  if (peek_mode) g_signal_connect(window, "drag-motion", G_CALLBACK(on_motion), NULL);
  if (vanish_mode) g_signal_connect(window, "drag-drop", G_CALLBACK(on_drop), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_timeout_add_seconds(120, (GSourceFunc)gtk_main_quit, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
