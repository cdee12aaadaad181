// The window's keyboard shortcuts. Quiet until the page is ready, while one
// of its dialogs or a native dialog is open, and while typing.

import { useEffect } from "preact/hooks";

import type { HostBridge } from "../host-bridge";
import type { Patch } from "../marks/store";
import { keysRead } from "../close-guard";
import { RepeatGate, handleKey, keyboardOwner, type ShortcutMap } from "../shortcuts";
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
  // Rows of photos the view shows at once.
  pageRows: () => number;
  toggleFullscreen: () => void;
  // A navigation key is held (true) or was released (false).
  setHeld: (held: boolean) => void;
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
    const gate = new RepeatGate((run) => requestAnimationFrame(() => run()));
    // Keys down now: a second press of one is a repeat even where the
    // platform does not mark it so.
    const down = new Set<string>();
    let held = false;
    const release = () => {
      down.clear();
      gate.release();
      if (held) latest.current.setHeld((held = false));
    };
    const onKeyUp = (e: KeyboardEvent) => {
      down.delete(e.code || e.key);
      gate.release();
      if (held) latest.current.setHeld((held = false));
    };
    const onKey = (e: KeyboardEvent) => {
      const id = e.code || e.key;
      const repeat = e.repeat || (e.isTrusted && down.has(id));
      down.add(id);
      handleKey(
        {
          key: e.key,
          code: e.code,
          shiftKey: e.shiftKey,
          altKey: e.altKey,
          metaKey: e.metaKey,
          ctrlKey: e.ctrlKey,
          repeat,
          target: e.target,
          preventDefault: () => e.preventDefault(),
        },
        {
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
        moveFocus: (d, isHeld) => {
          if (isHeld && !held) latest.current.setHeld((held = true));
          latest.current.moveFocus(d);
        },
        repeatStep: (step) => gate.repeat(step),
        pageRows: () => latest.current.pageRows(),
        toggleFullscreen: () => latest.current.toggleFullscreen(),
        pointerUsed: (target) => keyboardOwner.pointerUsed(target),
        release: (target) => (target as { blur?: () => void } | null)?.blur?.(),
        classify: (p) => latest.current.classify(p),
        previewCommand: (action) => latest.current.issue(action),
        toggleCompare: () => latest.current.toggleCompare(),
        },
      );
    };
    const onPointer = (e: Event) => keyboardOwner.pointer(e.target);
    const onAnyKey = () => {
      keysRead.read();
      keyboardOwner.key();
    };
    const onFocus = (e: FocusEvent) => keyboardOwner.focused(e.target);
    window.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("mousedown", onPointer, true);
    window.addEventListener("keydown", onAnyKey, true);
    window.addEventListener("focusin", onFocus, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("blur", release);
    return () => {
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("mousedown", onPointer, true);
      window.removeEventListener("keydown", onAnyKey, true);
      window.removeEventListener("focusin", onFocus, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("blur", release);
    };
  }, [bridge]);
}
