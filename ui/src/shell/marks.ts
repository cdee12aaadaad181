// The one store of classifications and the snapshot the page shows.

import { useEffect, useMemo, useState } from "preact/hooks";

import type { Invoke } from "../host-bridge";
import { MarksStore, saveMarksWriter, type Snapshot } from "../marks/store";

function useSnapshot(store: MarksStore): Snapshot {
  const [snap, setSnap] = useState(store.getSnapshot());
  useEffect(() => {
    setSnap(store.getSnapshot());
    return store.subscribe(() => setSnap(store.getSnapshot()));
  }, [store]);
  return snap;
}

export function useMarks(invoke: Invoke, reportError: (e: unknown) => void): { store: MarksStore; snap: Snapshot } {
  const store = useMemo(() => new MarksStore(saveMarksWriter(invoke), (e) => reportError(e)), []);
  const snap = useSnapshot(store);
  return { store, snap };
}
