/*
 * Waits for metadata writers by holding their shared lock until return.
 */
#include "xmp.hpp"

namespace xmp {

base::PoisonMutex LOCK;

void wait_idle() { auto guard = LOCK.lock_anyway(); }

}  // namespace xmp
