// Folders: the open tabs and the active one, the navigator's roots and
// favourites, the folder picker, and the watch on the active folder's drive.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import type { CaptureIndexer } from "../filter";
import { Folders } from "../folders";
import type { HostBridge, Invoke } from "../host-bridge";
import type { MarksStore } from "../marks/store";
import type { Messages } from "../messages";
import type { FolderTab } from "../types";
import type { PhotoEntry } from "../wire";
import { useLatest } from "./latest";
import type { Selection } from "./selection";

export interface Browse {
  folders: Folders;
  // False until the first folder or the saved workspace was read; the page
  // ignores input meanwhile.
  ready: boolean;
  readyRef: { readonly current: boolean };
  loading: boolean;
  tabs: FolderTab[];
  active: string;
  activeTab: FolderTab | null;
  photos: PhotoEntry[]; // of the active tab
  roots: PhotoEntry[];
  favorites: string[];
  epoch: number; // raised when every folder was read again
  openFolder: (path: string, force?: boolean) => Promise<void>;
  pickFolder: () => Promise<void>;
  reloadRoots: () => Promise<void>;
  toggleFavorite: (path: string) => Promise<void>;
  chooseTab: (path: string) => void;
  closeTab: (path: string) => void;
  // A folder was renamed: its tab goes, the new path opens.
  followRename: (from: string, to: string) => Promise<void>;
  // For the saved workspace, read at start-up.
  setReady: (on: boolean) => void;
  setLoading: (on: boolean) => void;
  setTabs: (tabs: FolderTab[]) => void;
  setActive: (path: string) => void;
}

export function useBrowse(deps: {
  bridge: HostBridge | null;
  invoke: Invoke;
  t: Messages;
  store: MarksStore;
  indexer: CaptureIndexer;
  selection: Selection;
  closePreview: () => void;
  raiseRevision: () => void;
  reportError: (e: unknown) => void;
  clearError: () => void;
}): Browse {
  const { bridge, invoke, t, store, indexer, selection, closePreview, raiseRevision, reportError, clearError } = deps;
  const [ready, setReady] = useState(false);
  const [loading, setLoading] = useState(false);
  const [tabs, setTabs] = useState<FolderTab[]>([]);
  const [active, setActive] = useState("");
  const [roots, setRoots] = useState<PhotoEntry[]>([]);
  const [favorites, setFavorites] = useState<string[]>([]);
  const [epoch, setEpoch] = useState(0);
  const readyRef = useLatest(ready);
  const tabsRef = useLatest(tabs);
  const activeRef = useLatest(active);
  const reloadRootsRef = useRef<() => Promise<void>>(async () => {});
  // Another open tab becomes active, with the place the user left it at;
  // the active one chosen again only closes the Preview (its selection and
  // the reading of its capture dates go on).
  const enterTab = (path: string) => {
    closePreview();
    if (path === activeRef.current) return;
    indexer.stop();
    const from = activeRef.current;
    setActive(path);
    selection.switchTab(from, path, tabsRef.current.find((tab) => tab.path === path)?.photos ?? []);
  };

  const folders = useMemo(
    () =>
      new Folders(invoke, {
        ready: () => readyRef.current,
        tabs: () => tabsRef.current,
        setLoading,
        setReady: () => setReady(true),
        raiseRevision,
        merge: (marks) => store.merge(marks),
        show: (record) => {
          closePreview();
          // The open folder read again (its refresh button) keeps the
          // selection to the photos still there.
          const again = activeRef.current === record.path && tabsRef.current.some((tab) => tab.path === record.path);
          setTabs((old) => [...old.filter((tab) => tab.path !== record.path), record]);
          setActive(record.path);
          if (again) selection.keepIn(record.photos);
          else selection.startOver(activeRef.current, record.path, record.photos);
        },
        activate: (path) => enterTab(path),
        stopCaptureDates: () => indexer.stop(),
        replace: (records) => {
          setTabs((old) => old.map((tab) => records.find((r) => r.path === tab.path) ?? tab));
          const current = records.find((r) => r.path === activeRef.current);
          if (current) selection.keepIn(current.photos);
        },
        raiseEpoch: () => setEpoch((n) => n + 1),
        reloadRoots: () => void reloadRootsRef.current(),
        clearError,
        reportError,
      }),
    [],
  );
  const openFolder = useCallback((path: string, force = false) => folders.open(path, force), [folders]);

  const pickFolder = useCallback(async () => {
    if (!bridge) return;
    try {
      const path = await bridge.withNativeDialog(() =>
        bridge.openDialog({ directory: true, multiple: false, title: t.open, acceptLabel: t.chooseFolder, cancelLabel: t.cancel }),
      );
      if (path) await openFolder(path);
    } catch (e) {
      reportError(e);
    }
  }, [bridge, t, openFolder]);

  const reloadRoots = useCallback(async () => {
    try {
      setRoots(await invoke("roots", {}));
      setFavorites(await invoke("favorites", {}));
    } catch (e) {
      reportError(e);
    }
  }, []);
  reloadRootsRef.current = reloadRoots;

  const toggleFavorite = useCallback(
    async (path: string) => {
      if (!path) return;
      try {
        await invoke("favorite", { path, add: !favorites.includes(path) });
        setFavorites(await invoke("favorites", {}));
      } catch (e) {
        reportError(e);
      }
    },
    [favorites],
  );

  // The roots at start and every 10 s (drives come and go).
  useEffect(() => {
    if (!bridge) return;
    void reloadRoots();
    const poll = setInterval(() => {
      invoke("roots", {}).then(setRoots, () => {});
    }, 10_000);
    return () => clearInterval(poll);
  }, [bridge]);

  const chooseTab = enterTab;
  const closeTab = (path: string) => {
    const rest = tabs.filter((tab) => tab.path !== path);
    setTabs(rest);
    selection.forgetTab(path);
    if (path === active) {
      closePreview();
      indexer.stop();
      setActive(rest[0]?.path ?? "");
      selection.switchTab("", rest[0]?.path ?? "", rest[0]?.photos ?? []);
    }
  };
  const followRename = useCallback(
    async (from: string, to: string) => {
      setTabs((old) => old.filter((tab) => tab.path !== from));
      await openFolder(to, true);
    },
    [openFolder],
  );

  // The active folder's drive: reported once when it goes away.
  useEffect(() => {
    if (!active || !bridge) return;
    let busy = false;
    let reported = false;
    const timer = setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const present = await invoke("source_available", { path: active });
        if (!present && !reported) {
          reported = true;
          reportError("SOURCE_DISCONNECTED");
        } else if (present) reported = false;
      } catch {
        // a failed check is ignored
      } finally {
        busy = false;
      }
    }, 4000);
    return () => clearInterval(timer);
  }, [active, bridge]);

  const activeTab = tabs.find((tab) => tab.path === active) ?? null;
  const photos = activeTab?.photos ?? [];

  return {
    folders,
    ready,
    readyRef,
    loading,
    tabs,
    active,
    activeTab,
    photos,
    roots,
    favorites,
    epoch,
    openFolder,
    pickFolder,
    reloadRoots,
    toggleFavorite,
    chooseTab,
    closeTab,
    followRename,
    setReady,
    setLoading,
    setTabs,
    setActive,
  };
}
