// The window around the page: the program's version and full screen.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import type { HostBridge } from "../host-bridge";

export interface WindowState {
  version: string; // empty until the host answered
  setVersion: (v: string) => void;
  fullscreen: boolean;
  toggleFullscreen: () => Promise<void>;
}

export function useWindowState(bridge: HostBridge | null, reportError: (e: unknown) => void): WindowState {
  const [version, setVersion] = useState("");
  const [fullscreen, setFullscreen] = useState(false);
  const toggleFullscreen = useCallback(async () => {
    if (!bridge) return;
    try {
      const next = !fullscreenRef.current;
      await bridge.setFullscreen(next);
      fullscreenRef.current = next;
      setFullscreen(next);
    } catch (e) {
      reportError(e);
    }
  }, [bridge]);
  const fullscreenRef = useRef(fullscreen);
  fullscreenRef.current = fullscreen;
  // The window manager may end full screen itself (its own key, a tiling
  // layout): the page follows what the window reports.
  useEffect(() => {
    if (!bridge) return;
    const unlisten = bridge.onFullscreenChanged((on) => {
      fullscreenRef.current = on;
      setFullscreen(on);
    });
    return () => void unlisten.then((f) => f()).catch(() => {});
  }, [bridge]);
  return { version, setVersion, fullscreen, toggleFullscreen };
}

// Below this width the side panels fold away: each opens over the contact
// sheet when asked for and leaves the sheet the window's width.
export const NARROW_QUERY = "(max-width: 1000px)";

export function useNarrow(): boolean {
  const query = typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(NARROW_QUERY) : null;
  const [narrow, setNarrow] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const change = () => setNarrow(query.matches);
    change();
    query.addEventListener?.("change", change);
    return () => query.removeEventListener?.("change", change);
  }, []);
  return narrow;
}
