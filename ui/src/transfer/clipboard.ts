// Photos on the system clipboard as file references. Copy hands the visible
// selection to the core, which adds each photo's sidecars (and paired JPEGs
// when asked); paste reads the clipboard's paths and copies them into a
// folder with the verified transfer, so a paste has progress, a report and
// resume like any other copy.

import { errorText } from "../errors";
import type { Invoke } from "../host-bridge";
import { lastSegment } from "./context-menu";
import type { TransferController } from "./controller";
import { countText, errorLineText } from "./report";

// A key press may reach the page both as Cmd/Ctrl+C and as the window's copy
// event; the second one within this window is the same request.
export const REPEAT_MS = 150;

export interface ClipboardEnv {
  invoke: Invoke;
  // True while a native dialog is open.
  nativeDialogOpen(): boolean;
  // The focused element, or null.
  focused(): EventTarget | null;
  // The web view's own copy or paste command on the focused element.
  execCommand(command: "copy" | "paste"): void;
  // A monotonic clock in milliseconds.
  now(): number;
}

// True for an input, a text area or an element inside contenteditable="true".
export function isEditable(target: EventTarget | null): boolean {
  const el = target as { closest?: (s: string) => unknown } | null;
  if (!el || typeof el.closest !== "function") return false;
  return Boolean(el.closest('input, textarea, [contenteditable="true"]'));
}

export interface ClipboardEventLike {
  type: string;
  target: EventTarget | null;
  preventDefault(): void;
}

type Kind = "" | "copy" | "paste";

export class PageClipboard {
  private last: { kind: Kind; time: number } = { kind: "", time: 0 };
  private lastCopy: Promise<void> = Promise.resolve();

  constructor(
    private readonly transfer: TransferController,
    private readonly env: ClipboardEnv,
  ) {}

  // Puts the photos on the clipboard; never rejects.
  async copy(paths: string[] = this.transfer.inputs.selected): Promise<void> {
    const c = this.transfer;
    c.closeMenu();
    if (paths.length === 0) return;
    const t = c.inputs.t;
    try {
      await c.inputs.before();
      const files = await this.env.invoke("clipboard_set", { paths, includeJpeg: c.state.includeJpeg });
      c.setMessage(`${t.clipboardReady}: ${paths.length} · ${countText(t, files, "file")}`);
    } catch (e) {
      c.setMessage(`${t.transferError}: ${errorText(e)}`);
    }
  }

  // Copies the clipboard's files into the folder; never rejects.
  async paste(folder: string = this.transfer.inputs.folder): Promise<void> {
    const c = this.transfer;
    if (c.gate.active) return;
    c.closeMenu();
    if (!folder) return;
    const t = c.inputs.t;
    let pasted: unknown;
    try {
      pasted = await this.env.invoke("clipboard_get", {});
    } catch (e) {
      c.setMessage(`${t.transferError}: ${errorLineText(t, errorText(e))}`);
      return;
    }
    const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string" && p !== "") : []);
    const board = (pasted ?? {}) as {
      paths?: unknown;
      skipped?: unknown;
      cut?: unknown;
      missing?: unknown;
      remote?: unknown;
      unreadable?: unknown;
      folders?: unknown;
      links?: unknown;
      inaccessible?: unknown;
      invalid?: unknown;
    };
    const list = texts(board.paths);
    // What is left out is named (files that are no photos, files no longer
    // there, items on another computer, links, items that cannot be read,
    // broken addresses); the photos still paste.
    const leftOut = [
      [t.pasteLeftOut, texts(board.skipped).map(lastSegment)],
      [t.pasteMissing, texts(board.missing).map(lastSegment)],
      [t.pasteRemote, texts(board.remote)],
      [t.pasteUnreadable, texts(board.unreadable).map(lastSegment)],
      [t.pasteLink, texts(board.links).map(lastSegment)],
      [t.pasteNoAccess, texts(board.inaccessible).map(lastSegment)],
      [t.pasteInvalid, texts(board.invalid)],
    ]
      .filter(([, names]) => names.length > 0)
      .map(([label, names]) => `${label}: ${(names as string[]).join(", ")}`)
      .join(" · ");
    if (list.length === 0) {
      c.setMessage(leftOut ? `${t.clipboardEmpty} · ${leftOut}` : t.clipboardEmpty);
      return;
    }
    // A file manager's cut moves the files, after the same confirmation as Move to….
    const cut = board.cut === true;
    const report = await c.runTransfer(list, folder, cut, null, undefined, texts(board.folders));
    // A cut that was moved is not offered again: the clipboard is emptied,
    // as file managers do after pasting their own cut, unless it holds
    // something else by now (the core compares).
    if (cut && report && !report.cancelled && !report.errors?.length && report.items?.some((i) => i.moved))
      await this.env.invoke("clipboard_set", { paths: [], includeJpeg: false, pastedCut: true }).catch(() => {});
    if (leftOut) c.setMessage(c.state.message ? `${c.state.message} · ${leftOut}` : leftOut);
  }

  keyboardCopy(): void {
    if (!this.accept("copy")) return;
    this.lastCopy = this.copy();
  }

  keyboardPaste(): void {
    if (!this.accept("paste")) return;
    void this.lastCopy.then(() => this.paste());
  }

  // The window's copy and paste events: taken over only while the page
  // handles keys at all and the event is not aimed at a text field.
  windowEvent(e: ClipboardEventLike, handling: boolean): void {
    if (e.type !== "copy" && e.type !== "paste") return;
    if (!handling || this.env.nativeDialogOpen() || isEditable(e.target)) return;
    e.preventDefault();
    if (e.type === "copy") this.keyboardCopy();
    else this.keyboardPaste();
  }

  private accept(kind: "copy" | "paste"): boolean {
    if (this.env.nativeDialogOpen()) return false;
    if (isEditable(this.env.focused())) {
      this.env.execCommand(kind);
      return false;
    }
    const now = this.env.now();
    if (this.last.kind === kind && now - this.last.time < REPEAT_MS) return false;
    this.last = { kind, time: now };
    return true;
  }
}
