// Dragging photos out of the contact sheet. The page recognises the gesture
// itself (the card's own HTML drag is off), asks the core for a native drag
// with the photos and the on-screen boxes of the window's folders, and
// follows the core's "photo-drag" events: the folder under the pointer is
// highlighted, and a drop on it copies the photos there through the
// transfer panel. A drop inside the window always copies.

import type { DropTarget } from "../wire";

export const DRAG_THRESHOLD = 7; // px from the press before a drag starts
export const SUPPRESS_MS = 150; // the click that ends a drag is swallowed this long
export const HIGHLIGHT_CLASS = "transfer-drop-target";
export const FOLDER_ATTRIBUTE = "data-transfer-folder";

export interface DragEvent {
  kind: string;
  token: string;
  x: number;
  y: number;
  moving?: boolean;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface Press {
  path: string;
  x: number;
  y: number;
}

// True once the pointer lies at least the threshold away from the press.
export function beyondThreshold(press: { x: number; y: number }, x: number, y: number): boolean {
  return Math.hypot(x - press.x, y - press.y) >= DRAG_THRESHOLD;
}

// The boxes that show in the viewport, clipped to it, in their order.
export function visibleTargets(boxes: Iterable<Box>, viewWidth: number, viewHeight: number): DropTarget[] {
  const out: DropTarget[] = [];
  for (const b of boxes) {
    if (!(b.width > 0 && b.height > 0 && b.right > 0 && b.bottom > 0 && b.left < viewWidth && b.top < viewHeight)) continue;
    const x = Math.max(0, b.left);
    const y = Math.max(0, b.top);
    out.push({ x, y, width: Math.min(viewWidth, b.right) - x, height: Math.min(viewHeight, b.bottom) - y });
  }
  return out;
}

// The nearest element, itself included, that names a folder of the window.
export function folderElement(at: Element | null): Element | null {
  return at?.closest?.(`[${FOLDER_ATTRIBUTE}]`) ?? null;
}

// What the gesture needs of the page and the core.
export interface DragOutHost {
  beginDrag: (args: { paths: string[]; includeJpeg: boolean; targets: DropTarget[] }) => Promise<unknown>;
  discardDrag: (token: string) => Promise<unknown>; // the core forgets a drag that copies nothing
  elementAt: (x: number, y: number) => Element | null;
  folderBoxes: () => Iterable<Box>; // every folder element, in document order
  viewport: () => { width: number; height: number };
  later: (fn: () => void, ms: number) => void;
}

// The page shell's current values, read when they are needed.
export interface DragOutInputs {
  selected: readonly string[];
  select: (path: string) => void;
  before: () => Promise<void>;
  includeJpeg: boolean;
  drop: (token: string, folder: string) => Promise<void>;
  fail: (error: unknown) => void;
  canStart: () => boolean;
}

interface PointerLike {
  button?: number;
  buttons?: number;
  clientX: number;
  clientY: number;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  preventDefault?: () => void;
  stopPropagation?: () => void;
}

export class DragOut {
  pending: Press | null = null;
  suppress = false;
  highlighted: Element | null = null;

  constructor(
    private readonly host: DragOutHost,
    public inputs: DragOutInputs,
  ) {}

  // The card's mouse-down.
  start(path: string, e: PointerLike): void {
    if (!this.inputs.canStart() || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
    e.preventDefault?.();
    this.pending = { path, x: e.clientX, y: e.clientY };
  }

  // The card's click, in the capture phase: the click ending a drag is swallowed.
  click(e: PointerLike): void {
    if (!this.suppress) return;
    e.preventDefault?.();
    e.stopPropagation?.();
  }

  // The window's mouse move.
  move(e: PointerLike): void {
    const press = this.pending;
    if (!press || ((e.buttons ?? 0) & 1) === 0 || !beyondThreshold(press, e.clientX, e.clientY)) return;
    this.pending = null;
    this.suppress = true;
    if (!this.inputs.canStart()) {
      this.suppress = false;
      return;
    }
    const { selected, select } = this.inputs;
    let paths: string[];
    if (selected.includes(press.path)) {
      paths = [...selected];
    } else {
      paths = [press.path];
      select(press.path);
    }
    void this.begin(paths);
  }

  private async begin(paths: string[]): Promise<void> {
    try {
      await this.inputs.before();
      if (!this.inputs.canStart()) return;
      const { width, height } = this.host.viewport();
      const targets = visibleTargets(this.host.folderBoxes(), width, height);
      await this.host.beginDrag({ paths, includeJpeg: this.inputs.includeJpeg, targets });
    } catch (e) {
      this.suppress = false;
      this.inputs.fail(e);
    }
  }

  // The window's mouse-up and blur.
  release(): void {
    this.pending = null;
    this.host.later(() => (this.suppress = false), SUPPRESS_MS);
  }

  // A "photo-drag" event of the core.
  event(e: DragEvent | null | undefined): void {
    if (!e || typeof e !== "object") return;
    switch (e.kind) {
      case "hover": {
        const folder = folderElement(this.host.elementAt(e.x, e.y));
        if (folder !== this.highlighted) {
          this.highlighted?.classList.remove(HIGHLIGHT_CLASS);
          folder?.classList.add(HIGHLIGHT_CLASS);
          this.highlighted = folder;
        }
        return;
      }
      case "drop": {
        const folder = folderElement(this.host.elementAt(e.x, e.y))?.getAttribute(FOLDER_ATTRIBUTE) ?? "";
        this.clearHighlight();
        // No folder there: the core frees the drag now, or the next one
        // would be told busy until the session expires.
        if (folder) void this.inputs.drop(e.token, folder);
        else void this.host.discardDrag(e.token).catch(() => {});
        return;
      }
      case "end":
      case "expire":
        this.pending = null;
        this.clearHighlight();
        this.host.later(() => (this.suppress = false), SUPPRESS_MS);
        return;
      default:
        return;
    }
  }

  clearHighlight(): void {
    this.highlighted?.classList.remove(HIGHLIGHT_CLASS);
    this.highlighted = null;
  }
}
