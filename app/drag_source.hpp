// The window's drag source for photos dragged out of the page: GTK drag and
// drop standing in for file promises. Registers itself as the core's native
// drag layer (drag::register_native).
#pragma once
#include <gtk/gtk.h>

#include "host/host.hpp"

namespace drag_source {

// Connects the drag signals of `view` and registers the native layer.
void install(host::Host& host, GtkWidget* view);

}  // namespace drag_source
