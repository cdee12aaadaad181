// The application menu: the page describes it ("plugin:menu|new"), the host
// builds a GTK menu bar with its accelerators and keeps it by a resource id
// until the page shows it above the page ("plugin:menu|set_as_app_menu") or
// releases it ("plugin:resources|close"). A custom item chosen reaches the
// page as the event "window:menu" with the item's id; predefined items act
// in the window themselves. Everything here runs on the main thread.
#include "window_host.hpp"

namespace window {

namespace {

void drop(GtkWidget* bar, GtkAccelGroup* accel) {
  g_object_unref(bar);
  g_object_unref(accel);
}

}  // namespace

void WindowHost::menu_new(const OperationArgs& args, Answer answer) {
  auto items = bridge::parse_menu(args.value("items"));
  if (!items) return answer(commands::fail(items.error()));
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : *items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_item(item, accel));
  // Held by the host while it is not shown; the window's box takes a
  // reference of its own while it is.
  g_object_ref_sink(bar);
  int rid = next_rid_++;
  menus_[rid] = Menu{bar, accel};
  answer(commands::ok(base::Json(rid)));
}

void WindowHost::menu_set_as_app_menu(const OperationArgs& args, Answer answer) {
  auto rid = args.integer("rid");
  if (!rid || !menus_.count(*rid)) return answer(commands::fail("resource id not found"));
  set_menu(*rid);
  answer(commands::ok_null());
}

void WindowHost::resources_close(const OperationArgs& args, Answer answer) {
  // Menus are the only resources the host hands out.
  auto rid = args.integer("rid");
  if (!rid || !menus_.count(*rid)) return answer(commands::fail("resource id not found"));
  if (menu_rid_ == *rid) set_menu(0);
  auto m = menus_[*rid];
  menus_.erase(*rid);
  drop(m.bar, m.accel);
  answer(commands::ok_null());
}

void WindowHost::release_menus() {
  for (auto& [rid, m] : menus_) drop(m.bar, m.accel);
  menus_.clear();
}

GtkWidget* WindowHost::build_menu_item(const bridge::MenuItem& item, GtkAccelGroup* accel) {
  using bridge::MenuItem;
  if (item.kind == MenuItem::Submenu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& sub : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_menu_item(sub, accel));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), menu);
    return mi;
  }
  if (item.kind == MenuItem::Custom) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    auto* id = new std::string(item.id);
    g_signal_connect_data(
        mi, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
          auto* host = static_cast<WindowHost*>(g_object_get_data(G_OBJECT(w), "host"));
          host->push_event(bridge::kMenuChosen, base::quote(*static_cast<std::string*>(data)));
        }),
        id, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    g_object_set_data(G_OBJECT(mi), "host", this);
    if (!item.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    return mi;
  }
  // Predefined items.
  const std::string& p = item.predefined;
  if (p == "Separator") return gtk_separator_menu_item_new();
  std::string label = item.text;
  if (label.empty()) label = p == "CloseWindow" ? "Close Window" : p;
  GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
  g_object_set_data(G_OBJECT(mi), "host", this);
  g_object_set_data_full(G_OBJECT(mi), "kind", g_strdup(p.c_str()), g_free);
  g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer) {
                     auto* host = static_cast<WindowHost*>(g_object_get_data(G_OBJECT(w), "host"));
                     std::string kind = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kind"));
                     WebKitWebView* view = host->view();
                     // The editing commands fire the page's own copy, cut and paste handlers.
                     if (kind == "Copy" && view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
                     else if (kind == "Cut" && view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
                     else if (kind == "Paste" && view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
                     else if (kind == "CloseWindow") host->close_request();
                     else if ((kind == "Minimize" || kind == "Maximize") && host->main_window()) {
                       GtkWindow* top = GTK_WINDOW(host->main_window());
                       if (kind == "Minimize") gtk_window_iconify(top);
                       else if (gtk_window_is_maximized(top)) gtk_window_unmaximize(top);
                       else gtk_window_maximize(top);
                     }
                   }),
                   nullptr);
  // Copy, Cut and Paste show their keys but leave them to the web view, so
  // the keys reach the page as keys.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(mi));
  if (GTK_IS_ACCEL_LABEL(child)) {
    if (p == "Copy") gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), GDK_KEY_c, GDK_CONTROL_MASK);
    if (p == "Cut") gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), GDK_KEY_x, GDK_CONTROL_MASK);
    if (p == "Paste") gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), GDK_KEY_v, GDK_CONTROL_MASK);
  }
  if (p == "CloseWindow") gtk_widget_add_accelerator(mi, "activate", accel, GDK_KEY_w, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  return mi;
}

void WindowHost::set_menu(int rid) {
  if (!window_) return;
  if (menubar_) {
    auto old = menus_.find(menu_rid_);
    if (old != menus_.end()) gtk_window_remove_accel_group(GTK_WINDOW(window_), old->second.accel);
    gtk_container_remove(GTK_CONTAINER(box_), menubar_);
    menubar_ = nullptr;
    menu_rid_ = 0;
  }
  auto it = menus_.find(rid);
  if (it == menus_.end()) return;
  menubar_ = it->second.bar;
  menu_rid_ = rid;
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_window_add_accel_group(GTK_WINDOW(window_), it->second.accel);
  gtk_widget_show_all(menubar_);
  if (fullscreen_) gtk_widget_hide(menubar_);
}

}  // namespace window
