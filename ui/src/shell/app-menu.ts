// The window's application menu, built again when the language changes and
// released when the page goes away. Menu actions that touch the page wait
// until it is ready.

import { useEffect, useMemo } from "preact/hooks";

import type { HostBridge } from "../host-bridge";
import type { Messages } from "../messages";
import { AppMenu, menuEntries } from "../settings/app-menu";
import { useLatest } from "./latest";

export interface MenuCommands {
  openPreferences: () => void;
  openAbout: () => void;
  pickFolder: () => Promise<void>;
  undo: () => void;
  selectAll: () => void;
  toggleFullscreen: () => Promise<void>;
  // Waits for pending writes, then ends the program.
  quit: () => Promise<void>;
}

// Whether the page takes edits from the menu's Undo classification and
// Select all and from the window's copy and paste events: only once it is
// ready and while "Open in…" is closed.
export function pageTakesEdits(ready: boolean, handoffOpen: boolean): boolean {
  return ready && !handoffOpen;
}

export function useAppMenu(deps: {
  bridge: HostBridge | null;
  t: Messages;
  lang: string;
  readyRef: { readonly current: boolean };
  handoffOpen: () => boolean;
  reportError: (e: unknown) => void;
  commands: MenuCommands;
}): void {
  const { bridge, t, lang, readyRef, reportError } = deps;
  const commands = useLatest(deps.commands);
  const handoffOpen = useLatest(deps.handoffOpen);
  const edits = () => pageTakesEdits(readyRef.current, handoffOpen.current());
  const appMenu = useMemo(() => (bridge ? new AppMenu(bridge, reportError) : null), [bridge]);
  useEffect(() => {
    if (!appMenu) return;
    void appMenu.build(
      menuEntries(t, {
        preferences: () => commands.current.openPreferences(),
        quit: () => void commands.current.quit(),
        open: () => {
          if (readyRef.current) void commands.current.pickFolder();
        },
        undo: () => {
          if (edits()) commands.current.undo();
        },
        selectAll: () => {
          if (edits()) commands.current.selectAll();
        },
        fullscreen: () => void commands.current.toggleFullscreen(),
        about: () => commands.current.openAbout(),
      }),
    );
  }, [appMenu, lang]);
  useEffect(() => {
    const hook = (window as unknown as { __kavroTest?: Record<string, unknown> }).__kavroTest;
    if (hook) hook.releaseMenu = () => appMenu?.release();
    return () => void appMenu?.release();
  }, [appMenu]);
}
