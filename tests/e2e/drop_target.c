/* A stand-in receiving application for the end-to-end tests: one window at
 * a given place that accepts "text/uri-list" drops and copies every local
 * file it receives into a folder, as a file manager would.
 *
 *     drop_target OUTPUT_FOLDER X Y WIDTH HEIGHT
 *
 * Prints "ready" once the window is shown, then "received N" after each drop
 * (N files copied) or "failed TEXT"; stops after 120 s or on SIGTERM. */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static const char *output;

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer p) {
  (void)w, (void)e, (void)p;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

static void on_received(GtkWidget *w, GdkDragContext *context, gint x, gint y, GtkSelectionData *data, guint info,
                        guint time, gpointer p) {
  (void)w, (void)x, (void)y, (void)info, (void)p;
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
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_timeout_add_seconds(120, (GSourceFunc)gtk_main_quit, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
