// The window's dialog for a catalogue it cannot use (see startup_failure.cpp).
#pragma once
#include <gtk/gtk.h>

#include "commands/lifecycle.hpp"

namespace window {

enum class Recovery { Quit, Restore, WithoutSaving };

// Shows why the catalogue cannot be used (at start-up, or `running` when it
// turned out damaged later) and asks what to do: restore the backup (a
// damaged catalogue only), go on without saving marks, or quit.
Recovery ask_recovery(GtkWidget* parent, const app::SetupFailure& failure, bool running = false);

// Restores the damaged catalogue from its newest backup (or puts it aside);
// a failure is shown and gives false.
bool restore_catalog(GtkWidget* parent, const app::SetupFailure& failure);

}  // namespace window
