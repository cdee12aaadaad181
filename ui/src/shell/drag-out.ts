// Drags of photos out of the contact sheet (transfer/drag-out.ts), wired to
// the window, the core's "photo-drag" events and the transfer panel.

import { useEffect, useMemo } from "preact/hooks";

import type { HostBridge, Invoke } from "../host-bridge";
import { DragOut, FOLDER_ATTRIBUTE, type DragEvent, type DragOutInputs } from "../transfer/drag-out";

export function useDragOut(bridge: HostBridge | null, invoke: Invoke, inputs: DragOutInputs): DragOut {
  const drag = useMemo(
    () =>
      new DragOut(
        {
          beginDrag: (args) => invoke("drag_begin", args),
          discardDrag: (token) => invoke("drag_discard", { token }),
          elementAt: (x, y) => document.elementFromPoint(x, y),
          folderBoxes: () => [...document.querySelectorAll(`[${FOLDER_ATTRIBUTE}]`)].map((el) => el.getBoundingClientRect()),
          viewport: () => ({ width: window.innerWidth, height: window.innerHeight }),
          later: (fn, ms) => void window.setTimeout(fn, ms),
        },
        inputs,
      ),
    [],
  );
  drag.inputs = inputs;
  useEffect(() => {
    const move = (e: MouseEvent) => drag.move(e);
    const release = () => drag.release();
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", release);
    window.addEventListener("blur", release);
    const unlisten = bridge ? bridge.listen<DragEvent>("photo-drag", (e) => drag.event(e.payload)) : null;
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", release);
      window.removeEventListener("blur", release);
      void unlisten?.then((f) => f()).catch(() => {});
      drag.clearHighlight();
    };
  }, [drag, bridge]);
  return drag;
}
