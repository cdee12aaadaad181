// The saved workspace: read back at start-up (open tabs, the active one,
// selection, filter, sort, thumbnail size) and saved at most 150 ms after a
// change, and at once when the page goes away or the window closes.

import { useEffect, useMemo } from "preact/hooks";

import type { MarksStore } from "../marks/store";
import type { FolderTab } from "../types";
import { WORKSPACE_KEY, WorkspaceWriter, restorePlan, restoredView } from "../workspace";
import type { Browse } from "./browse";
import type { Filters } from "./sheet";
import type { Selection } from "./selection";
import { readItem, writeItem, type StorageLike } from "./storage";

// Returns the restore, which the start-up runs once, and the write of what
// is not yet saved.
export function useWorkspace(deps: {
  storage: StorageLike;
  browse: Browse;
  filters: Filters;
  selection: Selection;
  store: MarksStore;
  reportError: (e: unknown) => void;
}): { restore: () => Promise<void>; flush: () => void } {
  const { storage, browse, filters, selection, store, reportError } = deps;
  const { folders, ready, tabs, active } = browse;
  const { f, thumb } = filters;
  const { sel } = selection;

  async function restore() {
    const g = folders.take();
    try {
      const plan = restorePlan(readItem(storage, WORKSPACE_KEY));
      if (!plan) return;
      browse.setLoading(true);
      browse.setTabs(plan.paths.map((path) => ({ path, photos: [] })));
      const kept: FolderTab[] = [];
      for (const path of plan.paths) {
        if (!folders.current(g)) return;
        try {
          const { photos: listed, marks } = await folders.list(path);
          store.merge(marks);
          kept.push({ path, photos: listed });
        } catch {
          kept.push({ path, photos: [] });
        }
      }
      if (!folders.current(g)) return;
      browse.setTabs(kept);
      const restored = restoredView(plan, kept);
      if (restored) {
        browse.setActive(restored.active);
        selection.setSel({ selection: new Set(restored.selection), focus: restored.focus, anchor: restored.focus });
      }
      filters.setF((old) => ({ ...old, pick: plan.filter ?? old.pick, sort: plan.sort ?? old.sort }));
      if (plan.thumb !== null) filters.setThumb(plan.thumb);
    } catch (e) {
      reportError(e);
    } finally {
      if (folders.current(g)) {
        browse.setLoading(false);
        browse.setReady(true);
      }
    }
  }

  const writer = useMemo(() => new WorkspaceWriter((text) => writeItem(storage, WORKSPACE_KEY, text)), []);
  useEffect(() => {
    const flush = () => writer.flush();
    window.addEventListener("pagehide", flush);
    return () => {
      window.removeEventListener("pagehide", flush);
      flush();
    };
  }, [writer]);

  useEffect(() => {
    if (!ready) return;
    const selection = sel.selection;
    writer.set(() =>
      JSON.stringify({
        paths: tabs.map((tab) => tab.path),
        active,
        selection: [...selection],
        focus: sel.focus,
        filter: f.pick,
        sort: f.sort,
        thumb,
      }),
    );
  }, [ready, tabs, active, sel, f.pick, f.sort, thumb]);

  return { restore, flush: () => writer.flush() };
}
