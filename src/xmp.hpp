// Metadata sync: XMP rating and label in sidecars and embedded metadata.
#pragma once
#include "base/sync.hpp"

namespace xmp {

// The process-wide metadata write lock: held by every metadata write
// (apply, restore, hand-off metadata write).
extern base::PoisonMutex LOCK;

// Returns once no metadata write runs: takes LOCK (broken or not) and
// releases it at once. Never fails, no time limit.
void wait_idle();

}  // namespace xmp
