// The selection and focus of the active folder, and the contact sheet's
// scroll requests and column count. What depends on the filtered list
// (clicks, arrows, select all) is in sheet.ts.

import { useCallback, useRef, useState } from "preact/hooks";

import type { ScrollRequest } from "../components/ContactSheet";
import { keepInFolder } from "../folders";
import { EMPTY_SELECTION, type SelectionState } from "../selection";
import type { PhotoEntry } from "../wire";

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
  return { sel, setSel, scrollRequest, setScrollRequest, columns, pageRows, onColumns, clearFocus, focusFirst, keepIn };
}
