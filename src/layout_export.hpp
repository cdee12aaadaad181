// Layout working copies: colour-managed JPEG copies for album layout.
#pragma once
#include <atomic>

#include "base/sync.hpp"

namespace layout_export {

// Held by a running layout export.
extern base::PoisonMutex LOCK;
// Asks a running export to stop after the photo in progress; cleared by an
// export when it starts.
extern std::atomic<bool> CANCEL;

// Asks a running export to stop (CANCEL stays set), then returns once none
// runs: takes LOCK (broken or not) and releases it at once.
void wait_idle();

}  // namespace layout_export
