// The selection and focus of the active folder, and the contact sheet's
// scroll requests and column count. What depends on the filtered list
// (clicks, arrows, select all) is in sheet.ts.

import { useCallback, useRef, useState } from "preact/hooks";

import type { ScrollRequest } from "../components/ContactSheet";
import { keepInFolder } from "../folders";
import { EMPTY_SELECTION, type SelectionState } from "../selection";
import { TabPlaces } from "../tab-places";
import type { PhotoEntry } from "../wire";
import { useLatest } from "./latest";

export interface Selection {
  sel: SelectionState;
  setSel: (next: SelectionState | ((s: SelectionState) => SelectionState)) => void;
  scrollRequest: ScrollRequest | null;
  setScrollRequest: (next: (r: ScrollRequest | null) => ScrollRequest | null) => void;
  // The contact sheet's columns, for the up and down keys.
  columns: { current: number };
  // The whole rows the sheet shows, for Page Up and Page Down.
  pageRows: { current: number };
  onColumns: (n: number, rows: number) => void;
  // Nothing selected, no focus (another folder became active).
  clearFocus: () => void;
  // Only the first photo selected and focused (a folder was opened).
  focusFirst: (photos: readonly PhotoEntry[]) => void;
  // Selection and focus kept to the photos still present (a folder was read again).
  keepIn: (photos: readonly PhotoEntry[]) => void;
  // Another tab becomes active: the one left keeps its place, the one
  // entered gets its own back (or nothing selected when it has none).
  switchTab: (from: string, to: string, photos: readonly PhotoEntry[]) => void;
  // A folder starts over at its top, with its first photo (opened or read anew).
  startOver: (from: string, path: string, photos: readonly PhotoEntry[]) => void;
  // A tab was closed.
  forgetTab: (path: string) => void;
  // The contact sheet of `path` scrolled; and where it should start when shown again.
  scrolled: (path: string, top: number) => void;
  scrollOf: (path: string) => number;
}

export function useSelection(): Selection {
  const [sel, setSel] = useState<SelectionState>(EMPTY_SELECTION);
  const [scrollRequest, setScrollRequest] = useState<ScrollRequest | null>(null);
  const columns = useRef(1);
  const pageRows = useRef(1);
  const onColumns = useCallback((n: number, rows: number) => {
    columns.current = n;
    pageRows.current = rows;
  }, []);
  const clearFocus = () => setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
  const focusFirst = (photos: readonly PhotoEntry[]) => {
    const first = photos[0]?.path ?? "";
    setSel({ selection: new Set(first ? [first] : []), focus: first, anchor: first });
  };
  const keepIn = (photos: readonly PhotoEntry[]) => setSel((s) => ({ ...s, ...keepInFolder(s.selection, s.focus, photos) }));
  const places = useRef(new TabPlaces()).current;
  const latest = useLatest(sel);
  const switchTab = (from: string, to: string, photos: readonly PhotoEntry[]) => {
    if (from && from !== to) places.leave(from, latest.current);
    const place = places.arrive(to, photos);
    if (place) setSel({ selection: place.selection, focus: place.focus, anchor: place.anchor });
    else clearFocus();
  };
  const startOver = (from: string, path: string, photos: readonly PhotoEntry[]) => {
    if (from && from !== path) places.leave(from, latest.current);
    places.reset(path);
    focusFirst(photos);
  };
  return {
    sel,
    setSel,
    scrollRequest,
    setScrollRequest,
    columns,
    pageRows,
    onColumns,
    clearFocus,
    focusFirst,
    keepIn,
    switchTab,
    startOver,
    forgetTab: (path) => places.forget(path),
    scrolled: (path, top) => places.scrolled(path, top),
    scrollOf: (path) => places.scrollOf(path),
  };
}
