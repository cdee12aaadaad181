#include "layout_export.hpp"

namespace layout_export {

base::PoisonMutex LOCK;
std::atomic<bool> CANCEL{false};

void wait_idle() {
  CANCEL.exchange(true);
  auto guard = LOCK.lock_anyway();
}

}  // namespace layout_export
