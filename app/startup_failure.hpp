// The window's dialog for a start that failed (see startup_failure.cpp).
#pragma once
#include <gtk/gtk.h>

#include "commands/lifecycle.hpp"

namespace window {

// Shows why start-up failed; true once the user chose to restore the
// catalogue and that worked (start-up may then be tried again).
bool offer_recovery(GtkWidget* parent, const app::SetupFailure& failure);

}  // namespace window
