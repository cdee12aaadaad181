// The page's selection model: selection (insertion-ordered set of paths),
// focus and the Shift anchor, all working on the filtered list.

export interface SelectionState {
  selection: ReadonlySet<string>;
  focus: string;
  anchor: string;
}

export interface Modifiers {
  shift?: boolean;
  meta?: boolean;
  ctrl?: boolean;
}

export const EMPTY_SELECTION: SelectionState = { selection: new Set(), focus: "", anchor: "" };

export function select(state: SelectionState, list: readonly string[], path: string, mods: Modifiers = {}): SelectionState {
  const from = state.anchor || state.focus;
  let selection: Set<string>;
  const a = list.indexOf(from);
  const b = list.indexOf(path);
  if (mods.shift && from && a >= 0 && b >= 0) {
    selection = new Set(list.slice(Math.min(a, b), Math.max(a, b) + 1));
  } else if (mods.meta || mods.ctrl) {
    selection = new Set(state.selection);
    if (selection.has(path)) selection.delete(path);
    else selection.add(path);
  } else {
    selection = new Set([path]);
  }
  return { selection, focus: path, anchor: mods.shift ? state.anchor : path };
}

// The position moveFocus lands on, or -1 for an empty list.
export function focusTarget(list: readonly string[], focus: string, step: number): number {
  if (list.length === 0) return -1;
  const i = list.indexOf(focus);
  return Math.min(Math.max(i + step, 0), list.length - 1);
}

export function moveFocus(state: SelectionState, list: readonly string[], step: number): SelectionState {
  const t = focusTarget(list, state.focus, step);
  return t < 0 ? state : select(state, list, list[t]);
}

export function selectAllFiltered(state: SelectionState, list: readonly string[]): SelectionState {
  return { ...state, selection: new Set(list) };
}

export function invertSelection(state: SelectionState, list: readonly string[]): SelectionState {
  return { ...state, selection: new Set(list.filter((p) => !state.selection.has(p))) };
}

export function selectedInOrder(state: SelectionState, list: readonly string[]): string[] {
  return list.filter((p) => state.selection.has(p));
}

// While Preview is open a focus that left the filtered list moves to the
// photo now at its old position; null closes Preview (nothing left).
export function followFocus(
  state: SelectionState,
  previous: readonly string[],
  current: readonly string[],
): SelectionState | null {
  if (!state.focus || current.includes(state.focus)) return state;
  if (current.length === 0) return { selection: new Set(), focus: "", anchor: state.anchor };
  const k = Math.max(0, previous.indexOf(state.focus));
  const next = current[Math.min(k, current.length - 1)];
  return { selection: new Set([next]), focus: next, anchor: state.anchor };
}

// Grid geometry of the contact sheet.
export function columnsFor(width: number, thumb: number): number {
  return Math.max(1, Math.floor(width / thumb));
}

export function rowHeightFor(thumb: number): number {
  return thumb * 0.72 + 80;
}

// The scroll offset that brings a row into view with the least movement.
export function scrollForRow(
  row: number,
  rowHeight: number,
  scrollTop: number,
  viewHeight: number,
  contentHeight: number,
  offset = 0,
): number {
  const top = offset + row * rowHeight;
  const bottom = top + rowHeight;
  let next = scrollTop;
  if (bottom >= scrollTop + viewHeight) next = bottom - viewHeight;
  else if (top <= scrollTop) next = top;
  return Math.min(Math.max(0, next), Math.max(0, contentHeight - viewHeight));
}

// The rows to render: the visible ones and 2 on either side.
export function visibleRows(scrollTop: number, viewHeight: number, rowHeight: number, rowCount: number, overscan = 2): [number, number] {
  if (rowCount === 0) return [0, -1];
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(rowCount - 1, Math.ceil((scrollTop + viewHeight) / rowHeight) - 1 + overscan);
  return [first, last];
}
