import type { HostBridge, Unlisten } from "./host-bridge";

// Holds the window's close while classification or viewed writes are
// pending, then closes it; with nothing pending the close goes ahead.
export function guardClose(bridge: HostBridge, pending: () => boolean, settle: () => Promise<void>): Promise<Unlisten> {
  return bridge.onCloseRequested(async (e) => {
    if (!pending()) return;
    e.preventDefault();
    await settle();
    await bridge.close();
  });
}
