// The window around the page: the program's version and full screen.

import { useCallback, useRef, useState } from "preact/hooks";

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
      await bridge.setFullscreen(!fullscreenRef.current);
      setFullscreen(!fullscreenRef.current);
    } catch (e) {
      reportError(e);
    }
  }, [bridge]);
  const fullscreenRef = useRef(fullscreen);
  fullscreenRef.current = fullscreen;
  return { version, setVersion, fullscreen, toggleFullscreen };
}
