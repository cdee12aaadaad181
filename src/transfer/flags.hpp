// Process-wide flags of the transfer engine and the exclusive-task slot.
#pragma once
#include <atomic>
#include <cstdint>

namespace transfer {
// 0 idle, 1 a transfer runs, 2 the running transfer was asked to cancel.
inline std::atomic<std::uint8_t> TRANSFER{0};
}  // namespace transfer

// 1 while a transfer request or an update install holds the exclusive slot.
inline std::atomic<std::uint8_t> TRANSFER_TASK{0};
