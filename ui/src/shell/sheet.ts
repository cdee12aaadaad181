// The contact sheet of the active folder: the filter inputs, capture dates
// and viewed flags behind it, the filtered list with its statistics, and the
// selection actions that walk that list.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { CaptureIndexer, DEFAULT_INPUTS, THUMB_DEFAULT, ViewedTracker, filteredList, statistics, type FilterInputs } from "../filter";
import type { Invoke } from "../host-bridge";
import type { MarksStore, Patch } from "../marks/store";
import { focusTarget, followFocus, invertSelection, moveFocus, select, selectAllFiltered, selectedInOrder, type Modifiers } from "../selection";
import { applyClassification as classify } from "../shortcuts";
import type { FolderTab } from "../types";
import type { Mark, PhotoEntry, PhotoMetadata } from "../wire";
import type { Selection } from "./selection";

// The photos' content revision: raised when files may have changed on disk
// or metadata was imported, so that previews and metadata are read again.
export interface Revision {
  revision: number;
  raise: () => void;
  ref: { readonly current: number };
}

export function useRevision(): Revision {
  const [revision, setRevision] = useState(0);
  const ref = useRef(0);
  ref.current = revision;
  const raise = useCallback(() => setRevision((r) => r + 1), []);
  return { revision, raise, ref };
}

export interface Filters {
  f: FilterInputs;
  setF: (next: FilterInputs | ((f: FilterInputs) => FilterInputs)) => void;
  thumb: number;
  setThumb: (n: number) => void;
  captureDates: ReadonlyMap<string, string>;
  viewed: ReadonlySet<string>;
  progress: number; // capture dates read so far, 0 when idle
  tracker: ViewedTracker;
  indexer: CaptureIndexer;
  onMetadata: (path: string, meta: PhotoMetadata) => void;
}

export function useFilters(deps: { invoke: Invoke; reportError: (e: unknown) => void }): Filters {
  const { invoke, reportError } = deps;
  const [f, setF] = useState<FilterInputs>(DEFAULT_INPUTS);
  const [captureDates, setCaptureDates] = useState<ReadonlyMap<string, string>>(new Map());
  const [viewed, setViewed] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState(0);
  const [thumb, setThumb] = useState(THUMB_DEFAULT);
  const tracker = useMemo(() => new ViewedTracker(invoke, (e) => reportError(e), setViewed), []);
  const indexer = useMemo(
    () =>
      new CaptureIndexer({
        readDates: (paths) => invoke("capture_dates", { paths }),
        setSort: (sort) => setF((old) => ({ ...old, sort })),
        setProgress,
        mergeDates: (dates) => setCaptureDates((old) => new Map([...old, ...dates])),
      }),
    [],
  );
  const onMetadata = useCallback((path: string, meta: PhotoMetadata) => {
    setCaptureDates((old) => {
      if (old.get(path) === meta.capturedAt) return old;
      return new Map(old).set(path, meta.capturedAt);
    });
  }, []);
  return { f, setF, thumb, setThumb, captureDates, viewed, progress, tracker, indexer, onMetadata };
}

export interface Sheet {
  filtered: PhotoEntry[];
  filteredPaths: string[];
  stats: ReturnType<typeof statistics>;
  // The focused photo of the active folder, if any.
  focused: PhotoEntry | null;
  // The selection in list order.
  selected: string[];
  select: (path: string, mods?: Modifiers) => void;
  // Selects only `path`, as a plain click does.
  selectOnly: (path: string) => void;
  moveFocus: (step: number) => void;
  selectAll: () => void;
  invert: () => void;
  // Applies a classification to the photos an action targets (the
  // selection, or `explicit`), advancing in the Preview when asked to.
  applyClassification: (patch: Patch, explicit?: string[]) => void;
}

export function useSheet(deps: {
  activeTab: FolderTab | null;
  photos: PhotoEntry[];
  marks: ReadonlyMap<string, Mark>;
  store: MarksStore;
  filters: Filters;
  selection: Selection;
  previewOpen: boolean;
  closePreview: () => void;
  autoAdvance: boolean;
}): Sheet {
  const { activeTab, photos, marks, store, filters, selection, previewOpen, closePreview, autoAdvance } = deps;
  const { f, captureDates, viewed, tracker } = filters;
  const { sel, setSel, setScrollRequest } = selection;

  // While the Preview is open the focused photo stays listed even after it
  // has been recorded as viewed.
  const keepPath = previewOpen && sel.focus ? sel.focus : null;
  const filtered = useMemo(
    () => filteredList(photos, marks, { ...f, captureDates, viewed, keepPath }),
    [photos, marks, f, captureDates, viewed, keepPath],
  );
  const filteredPaths = useMemo(() => filtered.map((p) => p.path), [filtered]);
  const unaddressable = useMemo(() => new Set(photos.filter((p) => p.unreadableName).map((p) => p.path)), [photos]);
  const stats = useMemo(() => statistics(photos, marks, viewed), [photos, marks, viewed]);

  // A new order shows the focused photo where it now stands (the capture
  // sort reorders again as the dates arrive).
  const order = `${f.sort}|${f.reverse}`;
  const lastOrder = useRef(order);
  const dates = f.sort === "capture" ? captureDates : null;
  useEffect(() => {
    if (lastOrder.current === order && dates === null) return;
    if (lastOrder.current !== order) lastOrder.current = order;
    const index = filteredPaths.indexOf(sel.focus);
    if (index >= 0 && !previewOpen) setScrollRequest((r) => ({ index, serial: (r?.serial ?? 0) + 1 }));
  }, [order, dates]);

  // The viewed set of the active folder.
  useEffect(() => {
    void tracker.reset(activeTab);
  }, [activeTab]);

  const doSelect = useCallback((path: string, mods: Modifiers = {}) => setSel((s) => select(s, filteredPaths, path, mods)), [filteredPaths]);
  const doMoveFocus = (step: number) => {
    const target = focusTarget(filteredPaths, sel.focus, step);
    if (target < 0) return;
    setSel((s) => moveFocus(s, filteredPaths, step));
    // Behind the Preview the sheet does not follow each step (that would
    // draw and load the cards it passes); it shows the focus when the
    // Preview closes.
    if (!previewOpen) setScrollRequest((r) => ({ index: target, serial: (r?.serial ?? 0) + 1 }));
  };
  const previewWasOpen = useRef(previewOpen);
  useEffect(() => {
    const closed = previewWasOpen.current && !previewOpen;
    previewWasOpen.current = previewOpen;
    const index = filteredPaths.indexOf(sel.focus);
    if (closed && index >= 0) setScrollRequest((r) => ({ index, serial: (r?.serial ?? 0) + 1 }));
  }, [previewOpen]);
  const selectOnly = (path: string) => setSel((s) => select(s, filteredPaths, path));
  const applyClassification = (patch: Patch, explicit?: string[]) =>
    classify(
      {
        previewOpen,
        autoAdvance,
        selection: sel.selection,
        focus: sel.focus,
        filtered,
        apply: (paths, p) => store.apply(paths, p),
        selectOnly,
        markable: (path) => !unaddressable.has(path),
      },
      patch,
      explicit,
    );

  // "Select filtered" of the context menu.
  useEffect(() => {
    const onFiltered = () => setSel((s) => selectAllFiltered(s, filteredPaths));
    window.addEventListener("kavro-sorvin-filtered", onFiltered);
    return () => window.removeEventListener("kavro-sorvin-filtered", onFiltered);
  }, [filteredPaths]);

  // Keep the focus in the walked list while the Preview is open; an empty
  // list closes it.
  const walkedBefore = useRef<readonly string[]>(filteredPaths);
  useEffect(() => {
    const previous = walkedBefore.current;
    walkedBefore.current = filteredPaths;
    if (!previewOpen) return;
    if (filteredPaths.length === 0) {
      closePreview();
      setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
      return;
    }
    setSel((s) => {
      const next = followFocus(s, previous, filteredPaths);
      if (!next || next === s) return next ?? s;
      return next.focus ? next : { ...next, focus: filteredPaths[0], selection: new Set([filteredPaths[0]]) };
    });
  }, [filteredPaths, previewOpen]);

  const selected = useMemo(() => selectedInOrder(sel, filteredPaths), [sel, filteredPaths]);
  const focused = sel.focus ? photos.find((p) => p.path === sel.focus) ?? null : null;

  return {
    filtered,
    filteredPaths,
    stats,
    focused,
    selected,
    select: doSelect,
    selectOnly,
    moveFocus: doMoveFocus,
    selectAll: () => setSel((s) => selectAllFiltered(s, filteredPaths)),
    invert: () => setSel((s) => invertSelection(s, filteredPaths)),
    applyClassification,
  };
}
