// Start-up: the version, the close guard (the window waits for pending
// writes), then the saved workspace. Without a host the page is ready at once.

import { useEffect, useRef } from "preact/hooks";

import { guardClose } from "../close-guard";
import type { ViewedTracker } from "../filter";
import type { HostBridge, Unlisten } from "../host-bridge";
import type { MarksStore } from "../marks/store";

// Returns the close guard's removal (a test session replaces the guard).
export function useStartup(deps: {
  bridge: HostBridge | null;
  store: MarksStore;
  tracker: ViewedTracker;
  setVersion: (v: string) => void;
  setReady: (on: boolean) => void;
  restore: () => Promise<void>;
  // Writes the workspace not yet saved: a close asks for it first.
  flushWorkspace: () => void;
}): { readonly current: Promise<Unlisten> | null } {
  const { bridge, store, tracker, setVersion, setReady, restore, flushWorkspace } = deps;
  const closeListener = useRef<Promise<Unlisten> | null>(null);
  useEffect(() => {
    if (!bridge) {
      setReady(true);
      return;
    }
    bridge.version().then(setVersion, () => setVersion(""));
    const unlisten = (closeListener.current = guardClose(
      bridge,
      () => {
        flushWorkspace();
        return store.getSnapshot().pending > 0 || tracker.pending() > 0;
      },
      async () => {
        await store.settled();
        await tracker.settled();
      },
    ));
    void restore();
    return () => {
      void unlisten.then((u) => u());
    };
  }, [bridge]);
  return closeListener;
}
