// Classification actions, key names, the shortcut map and the window-wide
// key handler.

import type { Patch } from "./marks/store";
import type { Label, PhotoEntry } from "./wire";

export const SHORTCUTS_KEY = "shortcuts";
export const AUTO_ADVANCE_KEY = "autoAdvance";

// Actions in editor order with their default keys.
export const DEFAULT_SHORTCUTS: Readonly<Record<string, string>> = {
  preview: "Space",
  next: "ArrowRight",
  previous: "ArrowLeft",
  down: "ArrowDown",
  up: "ArrowUp",
  rate0: "0",
  rate1: "1",
  rate2: "2",
  rate3: "3",
  rate4: "4",
  rate5: "5",
  accept: "p",
  reject: "x",
  unclassify: "u",
  colorNone: "Shift+0",
  colorRed: "Shift+1",
  colorOrange: "Shift+2",
  colorYellow: "Shift+3",
  colorGreen: "Shift+4",
  colorBlue: "Shift+5",
  colorPurple: "Shift+6",
  colorGray: "Shift+7",
  compare: "c",
  fit: "f",
  actual: "z",
};

export const ACTIONS: readonly string[] = Object.keys(DEFAULT_SHORTCUTS);

export type ShortcutMap = Record<string, string>;

// The classification an action makes, if it makes one.
export function actionPatch(action: string): Patch | null {
  const rate = /^rate([0-5])$/.exec(action);
  if (rate) return { rating: Number(rate[1]) };
  if (action === "accept") return { pick: 1 };
  if (action === "reject") return { pick: -1 };
  if (action === "unclassify") return { pick: 0 };
  if (action.startsWith("color") && action in DEFAULT_SHORTCUTS) {
    return { label: action.slice("color".length).toLowerCase() as Label };
  }
  return null;
}

export interface KeyLike {
  key: string;
  code: string;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
}

const MODIFIERS = new Set(["Shift", "Control", "Meta", "Alt"]);

// The name of a key press by the key's position for letters and digits;
// none while Alt, Cmd or Ctrl is held or for a modifier alone.
export function keyName(e: KeyLike): string | null {
  if (e.altKey || e.metaKey || e.ctrlKey || MODIFIERS.has(e.key)) return null;
  let base: string;
  if (e.code.startsWith("Digit")) base = e.code.slice("Digit".length);
  else if (/^Key[A-Z]$/.test(e.code)) base = e.code.slice(3).toLowerCase();
  else if (e.key.trim() === "" && e.key.length > 0) base = "Space";
  else if ([...e.key].length === 1) base = e.key.toLowerCase();
  else base = e.key;
  return e.shiftKey ? `Shift+${base}` : base;
}

const BINDABLE_BASE = /^([a-z0-9]|Space|ArrowRight|ArrowLeft|ArrowUp|ArrowDown|Home|End|PageUp|PageDown)$/;

export function isBindable(name: unknown): boolean {
  if (typeof name !== "string") return false;
  return BINDABLE_BASE.test(name.startsWith("Shift+") ? name.slice("Shift+".length) : name);
}

export function isValidMap(map: Record<string, unknown>): boolean {
  const values = Object.values(map);
  return values.every(isBindable) && new Set(values).size === values.length;
}

// The stored map laid over the defaults; anything unreadable or invalid
// gives the defaults.
export function loadShortcuts(stored: string | null): ShortcutMap {
  try {
    const parsed: unknown = stored === null ? {} : JSON.parse(stored);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { ...DEFAULT_SHORTCUTS };
    const map = { ...DEFAULT_SHORTCUTS, ...(parsed as Record<string, unknown>) };
    return isValidMap(map) ? (map as ShortcutMap) : { ...DEFAULT_SHORTCUTS };
  } catch {
    return { ...DEFAULT_SHORTCUTS };
  }
}

export function loadAutoAdvance(stored: string | null): boolean {
  return stored === "on";
}

export function actionFor(map: ShortcutMap, name: string | null): string | null {
  if (name === null) return null;
  return ACTIONS.find((a) => map[a] === name) ?? null;
}

// What a keydown on the capturing editor button does.
export type CaptureResult =
  | { kind: "end" }
  | { kind: "wait" }
  | { kind: "conflict" }
  | { kind: "bound"; map: ShortcutMap };

export function captureKey(map: ShortcutMap, action: string, e: KeyLike): CaptureResult {
  if (e.key === "Escape") return { kind: "end" };
  const name = keyName(e);
  if (name === null) return { kind: "wait" };
  const next = { ...map, [action]: name };
  return isValidMap(next) ? { kind: "bound", map: next } : { kind: "conflict" };
}

// ---- classification targets and auto-advance ----

export interface ClassifyState {
  previewOpen: boolean;
  selection: ReadonlySet<string>;
  focus: string;
}

export function classificationTargets(state: ClassifyState, explicit?: readonly string[]): string[] {
  if (explicit) return [...explicit];
  if (state.previewOpen) return state.focus ? [state.focus] : [];
  if (state.selection.size > 0) return [...state.selection];
  return state.focus ? [state.focus] : [];
}

// The photo auto-advance moves to: the one after the focus in the list as
// it stood before the change (the first when the focus is not in it).
export function advanceTarget(filtered: readonly PhotoEntry[], focus: string): string | null {
  const i = filtered.findIndex((p) => p.path === focus);
  if (i < 0) return filtered[0]?.path ?? null;
  return filtered[i + 1]?.path ?? null;
}

// ---- the window key handler ----

export interface KeyEventLike extends KeyLike {
  repeat: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

// Auto-repeat of a held navigation key, coalesced: a repeat only owes a
// step, and the step is taken at the next drawn frame, a later repeat
// replacing one not yet taken; the key's release drops what is owed. A
// repeat is handled at once and costs nothing, so the repeats that queue
// while the page is busy drain quickly and the release is read soon after
// it happens: a held arrow moves as fast as the page can show it and stops
// where it is released, however busy the page is. Event time stamps are not
// read (some platforms stamp every repeat with the time of the press).
export class RepeatGate {
  private owed: (() => void) | null = null;
  private framePending = false;

  constructor(private readonly nextFrame: (run: () => void) => void) {}

  repeat(step: () => void): void {
    this.owed = step;
    if (this.framePending) return;
    this.framePending = true;
    this.nextFrame(() => {
      this.framePending = false;
      const owed = this.owed;
      this.owed = null;
      owed?.();
    });
  }

  release(): void {
    this.owed = null;
  }
}

// How each control got the keyboard. A control the pointer used last (a
// select opened and closed, a check box clicked, a slider dragged) gives the
// culling keys back to the photos; a control reached with Tab keeps the keys
// it moves by.
const CONTROL = "input, select, textarea, button";
export class KeyboardOwner {
  private pointerLast = false;
  private readonly byPointer = new WeakSet<object>();

  pointer(target: EventTarget | null): void {
    this.pointerLast = true;
    const el = target as { closest?: (s: string) => object | null } | null;
    const control = el && typeof el.closest === "function" ? el.closest(CONTROL) : null;
    if (control) this.byPointer.add(control);
  }

  key(): void {
    this.pointerLast = false;
  }

  focused(target: EventTarget | null): void {
    if (!target) return;
    if (this.pointerLast) this.byPointer.add(target);
    else this.byPointer.delete(target);
  }

  // True when the pointer, not the keyboard, last gave this control focus.
  pointerUsed(target: EventTarget | null): boolean {
    const el = target as { closest?: (s: string) => object | null } | null;
    const control = el && typeof el.closest === "function" ? el.closest(CONTROL) : null;
    return control !== null && this.byPointer.has(control);
  }
}

export const keyboardOwner = new KeyboardOwner();

export interface KeyContext {
  silent(): boolean; // not ready, or a dialog of the page or a native dialog is open
  previewOpen(): boolean;
  hasFocus(): boolean;
  columns(): number;
  bindings(): ShortcutMap;
  copy(): void;
  paste(): void;
  zoom(command: "zoomIn" | "zoomOut"): void;
  selectAll(): void;
  undo(): void;
  escape(): void;
  togglePreview(): void;
  moveFocus(delta: number, held: boolean): void;
  // Rows of photos one page of the view shows.
  pageRows(): number;
  toggleFullscreen(): void;
  // Whether the pointer last gave this control focus (KeyboardOwner).
  pointerUsed(target: EventTarget | null): boolean;
  // Takes the focus from a control so the keys are the photos' again.
  release(target: EventTarget | null): void;
  classify(patch: Patch): void;
  previewCommand(command: "fit" | "actual"): void;
  toggleCompare(): void;
  // The step of a repeat of a held navigation key (RepeatGate).
  repeatStep(step: () => void): void;
}

// True for a text field, select, text area or editable element.
export function isTyping(target: EventTarget | null): boolean {
  const el = target as { closest?: (s: string) => unknown; isContentEditable?: boolean } | null;
  if (!el || typeof el.closest !== "function") return false;
  if (el.isContentEditable) return true;
  return Boolean(el.closest('input, select, textarea, [contenteditable="true"]'));
}

// Gives the keyboard back to culling: a text field, select or slider that
// has it lets it go (a click on the contact sheet, a choice made in a
// select). Other controls keep their focus.
export function releaseKeys(doc: { activeElement: Element | null } = document): void {
  const el = doc.activeElement as (Element & { blur?: () => void }) | null;
  if (el && isTyping(el) && typeof el.blur === "function") el.blur();
}

// A choice made in a select with the pointer gives the keyboard back to
// culling, so that a rating key then rates instead of picking another entry.
// A choice stepped to with the keys (the arrows change a closed select at
// once) keeps the focus there: the user is still choosing and leaves with Tab.
export function choiceMade(e: Event, owner: KeyboardOwner = keyboardOwner): void {
  const el = e.currentTarget as { blur?: () => void } | null;
  if (el && owner.pointerUsed(e.currentTarget) && typeof el.blur === "function") el.blur();
}

// The keys a slider moves by.
const SLIDER_KEYS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"]);

// True when the focused control keeps this key for itself: a text field,
// text area or editable element keeps every key; a select every key, a check
// box or radio button only the Space bar that ticks it, a slider only the
// keys that move it, so the other keys still classify, move on and close. A
// control the pointer used last keeps none: the keys are the photos' again.
export function keepsKey(target: EventTarget | null, key: string, byPointer = false): boolean {
  if (!isTyping(target)) return false;
  const el = target as unknown as { closest: (s: string) => unknown };
  const input = el.closest("input") as { type?: string } | null;
  if (input && (input.type === "checkbox" || input.type === "radio")) return !byPointer && key === " ";
  if (input && input.type === "range") return !byPointer && SLIDER_KEYS.has(key);
  if (!input && el.closest("select")) return !byPointer;
  return true;
}

// True for a control whose own action Enter and Space start.
function pressable(target: EventTarget | null): boolean {
  const el = target as { closest?: (s: string) => unknown } | null;
  return Boolean(el && typeof el.closest === "function" && el.closest('button, a[href], summary, [role="button"]'));
}

// The navigation actions and their direction (up and down move a row on the
// contact sheet).
const NAVIGATION: Readonly<Record<string, number>> = { next: 1, previous: -1, down: 1, up: -1 };

// Moves to the first and last photo and by a page of rows.
const JUMPS: Readonly<Record<string, number>> = { Home: -Infinity, End: Infinity, PageUp: -1, PageDown: 1 };

export function handleKey(event: KeyEventLike, ctx: KeyContext): void {
  if (ctx.silent()) return;
  const byPointer = ctx.pointerUsed(event.target);
  if (keepsKey(event.target, event.key, byPointer)) return;
  // A key the page takes from a control the pointer used last also takes
  // that control's focus, so that the next keys are the photos' too.
  const e: KeyEventLike = {
    ...event,
    preventDefault: () => {
      event.preventDefault();
      if (byPointer) ctx.release(event.target);
    },
  };
  const command = e.metaKey || e.ctrlKey;
  const key = e.key.toLowerCase();
  if (e.key === "F11" && !command && !e.altKey && !e.shiftKey) {
    e.preventDefault();
    if (!e.repeat) ctx.toggleFullscreen();
    return;
  }
  if (command && (key === "c" || key === "v")) {
    e.preventDefault();
    if (key === "c") ctx.copy();
    else ctx.paste();
    return;
  }
  if (ctx.previewOpen() && (e.key === "+" || e.key === "=" || e.key === "-")) {
    e.preventDefault();
    ctx.zoom(e.key === "-" ? "zoomOut" : "zoomIn");
    return;
  }
  if (command && key === "a") {
    e.preventDefault();
    ctx.selectAll();
    return;
  }
  // Only Ctrl+Z undoes: with Shift it is the usual redo, which this window
  // does not have, and undoing another step there would lose work.
  if (command && key === "z") {
    e.preventDefault();
    if (!e.shiftKey) ctx.undo();
    return;
  }
  if (e.key === "Escape") {
    e.preventDefault();
    ctx.escape();
    return;
  }
  const action = actionFor(ctx.bindings(), keyName(e));
  if (!action) {
    if (e.shiftKey || command || e.altKey) return;
    if (e.key === "Enter" && !(pressable(e.target) && !byPointer)) {
      e.preventDefault();
      if (!e.repeat && !ctx.previewOpen() && ctx.hasFocus()) ctx.togglePreview();
      return;
    }
    const jump = JUMPS[e.key];
    if (jump === undefined) return;
    e.preventDefault();
    // In Preview a page is one photo.
    const page = ctx.previewOpen() ? 1 : Math.max(1, ctx.pageRows()) * ctx.columns();
    const delta = Number.isFinite(jump) ? jump * page : jump > 0 ? Number.MAX_SAFE_INTEGER : -Number.MAX_SAFE_INTEGER;
    const move = () => ctx.moveFocus(delta, e.repeat);
    if (e.repeat) ctx.repeatStep(move);
    else move();
    return;
  }
  e.preventDefault();
  const step = NAVIGATION[action];
  if (step !== undefined) {
    // Repeats of a held key are thinned to one per drawn frame (RepeatGate)
    // rather than each taking a step: the focus stops where the key is let go.
    const rows = step * (ctx.previewOpen() ? 1 : ctx.columns());
    const delta = action === "down" || action === "up" ? rows : step;
    if (e.repeat) ctx.repeatStep(() => ctx.moveFocus(delta, true));
    else ctx.moveFocus(delta, false);
    return;
  }
  if (action === "preview") {
    if (ctx.hasFocus()) ctx.togglePreview();
    return;
  }
  if (e.repeat) return;
  if (action === "compare") ctx.toggleCompare();
  else if (action === "fit" || action === "actual") ctx.previewCommand(action);
  else {
    const patch = actionPatch(action);
    if (patch) ctx.classify(patch);
  }
}

export interface ClassifyContext extends ClassifyState {
  autoAdvance: boolean;
  filtered: readonly PhotoEntry[]; // the filtered list before the change
  apply(paths: string[], patch: Patch): void;
  selectOnly(path: string): void; // as a plain click selects a photo
  // False for a photo whose file its path cannot name (a name that is not
  // UTF-8): a mark for it would land on no file, or on another one.
  markable(path: string): boolean;
}

// Applies a classification to the photos an action targets and, in
// Preview with auto-advance on, moves on to the next photo of the list.
export function applyClassification(ctx: ClassifyContext, patch: Patch, explicit?: readonly string[]): void {
  const targets = classificationTargets(ctx, explicit).filter((p) => ctx.markable(p));
  if (targets.length === 0) return;
  ctx.apply(targets, patch);
  if (!ctx.previewOpen || !ctx.autoAdvance || !ctx.focus || !targets.includes(ctx.focus)) return;
  const next = advanceTarget(ctx.filtered, ctx.focus);
  if (next) ctx.selectOnly(next);
}
