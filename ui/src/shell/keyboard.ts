// The window's keyboard shortcuts. Quiet until the page is ready, while one
// of its dialogs or a native dialog is open, and while typing.

import { useEffect } from "preact/hooks";

import type { HostBridge } from "../host-bridge";
import type { Patch } from "../marks/store";
import { handleKey, type ShortcutMap } from "../shortcuts";
import type { PreviewCommand } from "../components/PreviewView";
import { useLatest } from "./latest";

export interface KeyActions {
  previewOpen: boolean;
  hasFocus: boolean;
  bindings: ShortcutMap;
  columns: () => number;
  copy: () => void;
  paste: () => void;
  issue: (action: PreviewCommand["action"]) => void;
  selectAll: () => void;
  undo: () => void;
  escape: () => void;
  togglePreview: () => void;
  moveFocus: (step: number) => void;
  classify: (patch: Patch) => void;
  toggleCompare: () => void;
}

export function useKeyboard(deps: {
  bridge: HostBridge | null;
  readyRef: { readonly current: boolean };
  dialogOpen: { readonly current: boolean };
  actions: KeyActions;
}): void {
  const { bridge, readyRef, dialogOpen } = deps;
  const latest = useLatest(deps.actions);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) =>
      handleKey(e, {
        silent: () => !readyRef.current || dialogOpen.current || (bridge?.nativeDialogOpen() ?? false),
        previewOpen: () => latest.current.previewOpen,
        hasFocus: () => latest.current.hasFocus,
        columns: () => latest.current.columns(),
        bindings: () => latest.current.bindings,
        copy: () => latest.current.copy(),
        paste: () => latest.current.paste(),
        zoom: (action) => latest.current.issue(action),
        selectAll: () => latest.current.selectAll(),
        undo: () => latest.current.undo(),
        escape: () => latest.current.escape(),
        togglePreview: () => latest.current.togglePreview(),
        moveFocus: (d) => latest.current.moveFocus(d),
        classify: (p) => latest.current.classify(p),
        previewCommand: (action) => latest.current.issue(action),
        toggleCompare: () => latest.current.toggleCompare(),
      });
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [bridge]);
}
