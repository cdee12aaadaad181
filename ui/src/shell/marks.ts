// The one store of classifications and the snapshot the page shows, and
// whether this session saves them at all.

import { useEffect, useMemo, useState } from "preact/hooks";

import type { Invoke } from "../host-bridge";
import { MarksStore, type Snapshot, type Writer } from "../marks/store";
import type { CatalogStatus } from "../wire";

function useSnapshot(store: MarksStore): Snapshot {
  const [snap, setSnap] = useState(store.getSnapshot());
  useEffect(() => {
    setSnap(store.getSnapshot());
    return store.subscribe(() => setSnap(store.getSnapshot()));
  }, [store]);
  return snap;
}

// The page's writer: one `save_marks` call per batch, none at all in a
// session that saves nothing (the user went on without a writable
// catalogue): the marks are then kept by the page alone.
export function sessionWriter(invoke: Invoke, status: Promise<CatalogStatus>): Writer {
  return async (marks) => {
    if (await status) return;
    await invoke("save_marks", { marks });
  };
}

export function useMarks(
  invoke: Invoke,
  reportSaveError: (e: unknown) => void,
): { store: MarksStore; snap: Snapshot; unsaved: CatalogStatus } {
  const [unsaved, setUnsaved] = useState<CatalogStatus>(null);
  const status = useMemo(() => invoke("catalog_status", {}).catch((): CatalogStatus => null), []);
  useEffect(() => {
    void status.then(setUnsaved);
  }, [status]);
  const store = useMemo(() => new MarksStore(sessionWriter(invoke, status), (e) => reportSaveError(e)), []);
  const snap = useSnapshot(store);
  return { store, snap, unsaved };
}
