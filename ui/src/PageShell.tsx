import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { ErrorBanner, StatisticsBar, Toolbar } from "./components/Toolbar";
import { Inspector } from "./components/InfoPanel";
import { ContactSheet, type ScrollRequest } from "./components/ContactSheet";
import { CaptureIndexer, DEFAULT_INPUTS, ViewedTracker, clampThumb, filteredList, statistics, THUMB_DEFAULT, type FilterInputs } from "./filter";
import { assetUrl, type HostBridge } from "./host-bridge";
import { ImageLoader } from "./images/loader";
import { LANG_KEY, initialLanguage, messagesFor, resolveLanguage } from "./messages";
import { MetadataLoader, type PhotoMetadata } from "./metadata-loader";
import { LanguageSelector } from "./messages/LanguageSelector";
import { MarksStore, markOf, saveMarksWriter, type Patch } from "./marks/store";
import { EMPTY_SELECTION, focusTarget, followFocus, moveFocus, select, selectAllFiltered, selectedInOrder, type Modifiers, type SelectionState } from "./selection";
import { AUTO_ADVANCE_KEY, SHORTCUTS_KEY, applyClassification as classify, handleKey, loadAutoAdvance, loadShortcuts, type ShortcutMap } from "./shortcuts";
import { guardClose } from "./close-guard";
import { Folders, keepInFolder } from "./folders";
import type { FolderTab, PhotoEntry } from "./types";
import { Navigator, lastComponent } from "./components/Navigator";
import { WORKSPACE_KEY, restorePlan, restoredView } from "./workspace";
import { PreviewView, type PreviewCommand } from "./components/PreviewView";
import { PREVIEW_SCROLL_KEY, toggleCompare as compareToggle } from "./preview/facts";
import { PageClipboard } from "./transfer/clipboard";
import { TransferController, randomUuid } from "./transfer/controller";
import { TransferOverlay, useTransferState } from "./transfer/TransferPanel";
import { MetadataDialog } from "./metadata-sync/MetadataDialog";
import { AppMenu, menuEntries } from "./settings/app-menu";
import { AboutDialog, ONBOARDING_KEY, PreferencesDialog, STARTUP_ANIMATION_KEY, WelcomeDialog } from "./settings/dialogs";
import { UpdateNotice } from "./settings/sections";
import { CHANNEL_KEY, effectiveChannel, type Channel } from "./settings/updates";
import { invertSelection } from "./selection";
import { BRAND_ALT, ICON_URL, logoUrl } from "./brand";
import { Icon } from "./components/Icon";
import { INSPECTOR, PaneResizer, SIDEBAR, usePaneWidth } from "./components/PaneResizer";

import { errorText } from "./errors";

export { errorText };

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

function safeStorage(): StorageLike {
  try {
    return window.localStorage;
  } catch {
    const mem = new Map<string, string>();
    return { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => void mem.set(k, v), removeItem: (k) => void mem.delete(k) };
  }
}

function read(storage: StorageLike, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function write(storage: StorageLike, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // storage full or unavailable: the preference lives for this run only
  }
}

function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.at(-1) ?? path;
}

function useSnapshot(store: MarksStore) {
  const [snap, setSnap] = useState(store.getSnapshot());
  useEffect(() => {
    setSnap(store.getSnapshot());
    return store.subscribe(() => setSnap(store.getSnapshot()));
  }, [store]);
  return snap;
}

export function PageShell({ bridge, storage = safeStorage() }: { bridge: HostBridge | null; storage?: StorageLike }) {
  const invoke = useCallback(
    <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
      bridge ? bridge.invoke<T>(cmd, args) : Promise.reject("No host"),
    [bridge],
  );

  const [lang, setLang] = useState(() => initialLanguage(read(storage, LANG_KEY), navigator.language ?? ""));
  const t = messagesFor(lang);
  const [light, setLight] = useState(() => read(storage, "theme") === "light");
  const [version, setVersion] = useState("");
  const [ready, setReady] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [tabs, setTabs] = useState<FolderTab[]>([]);
  const [active, setActive] = useState("");
  const [sel, setSel] = useState<SelectionState>(EMPTY_SELECTION);
  const [f, setF] = useState<FilterInputs>(DEFAULT_INPUTS);
  const [captureDates, setCaptureDates] = useState<ReadonlyMap<string, string>>(new Map());
  const [viewed, setViewed] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState(0);
  const [thumb, setThumb] = useState(THUMB_DEFAULT);
  const [revision, setRevision] = useState(0);
  const [roots, setRoots] = useState<PhotoEntry[]>([]);
  const [favorites, setFavorites] = useState<string[]>([]);
  const [epoch, setEpoch] = useState(0);
  const [inspectorShown, setInspectorShown] = useState(true);
  const [scrollRequest, setScrollRequest] = useState<ScrollRequest | null>(null);
  const [bindings, setBindings] = useState<ShortcutMap>(() => loadShortcuts(read(storage, SHORTCUTS_KEY)));
  const [autoAdvance, setAutoAdvance] = useState(() => loadAutoAdvance(read(storage, AUTO_ADVANCE_KEY)));
  const [previewOpen, setPreviewOpen] = useState(false);
  const [compare, setCompare] = useState(false);
  const [reference, setReference] = useState("");
  const [command, setCommand] = useState<PreviewCommand>({ action: "", nonce: 0 });
  const [aboutOpen, setAboutOpen] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(() => read(storage, ONBOARDING_KEY) !== "done");
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [metaOpen, setMetaOpen] = useState(false);
  const [wheelZoom, setWheelZoom] = useState(() => read(storage, PREVIEW_SCROLL_KEY) === "zoom");
  const [startupAnimation, setStartupAnimation] = useState(() => read(storage, STARTUP_ANIMATION_KEY) !== "off");
  const [storedChannel, setStoredChannel] = useState(() => read(storage, CHANNEL_KEY));
  const [fullscreen, setFullscreen] = useState(false);
  const columns = useRef(1);
  const readyRef = useRef(false);
  const closeListener = useRef<Promise<() => Promise<void>> | null>(null);
  readyRef.current = ready;

  const reportError = useCallback((e: unknown) => setError(errorText(e)), []);
  const store = useMemo(() => new MarksStore(saveMarksWriter(invoke), (e) => reportError(e)), []);
  const snap = useSnapshot(store);
  const loader = useMemo(() => new ImageLoader(invoke, assetUrl), []);
  const metadata = useMemo(() => new MetadataLoader(invoke), []);
  const revisionRef = useRef(0);
  revisionRef.current = revision;
  const tracker = useMemo(() => new ViewedTracker(invoke, (e) => reportError(e), setViewed), []);
  const indexer = useMemo(
    () =>
      new CaptureIndexer({
        read: (path) => metadata.load(path, revisionRef.current, -5),
        setSort: (sort) => setF((old) => ({ ...old, sort })),
        setProgress,
        mergeDates: (dates) => setCaptureDates((old) => new Map([...old, ...dates])),
      }),
    [],
  );

  const activeTab = tabs.find((tab) => tab.path === active) ?? null;
  const photos = activeTab?.photos ?? [];
  // While the Preview is open the focused photo stays listed even after it
  // has been recorded as viewed.
  const keepPath = previewOpen && sel.focus ? sel.focus : null;
  const filtered = useMemo(
    () => filteredList(photos, snap.marks, { ...f, captureDates, viewed, keepPath }),
    [photos, snap.marks, f, captureDates, viewed, keepPath],
  );
  const filteredPaths = useMemo(() => filtered.map((p) => p.path), [filtered]);
  const stats = useMemo(() => statistics(photos, snap.marks, viewed), [photos, snap.marks, viewed]);

  // ---- preferences ----
  useEffect(() => {
    write(storage, LANG_KEY, lang);
    document.documentElement.lang = resolveLanguage(lang);
  }, [lang]);
  const [sidebarWidth, setSidebarWidth] = usePaneWidth(SIDEBAR);
  const [inspectorWidth, setInspectorWidth] = usePaneWidth(INSPECTOR);
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", light ? "light" : "dark");
    write(storage, "theme", light ? "light" : "dark");
  }, [light]);
  useEffect(() => {
    write(storage, SHORTCUTS_KEY, JSON.stringify(bindings));
  }, [bindings]);
  useEffect(() => write(storage, AUTO_ADVANCE_KEY, autoAdvance ? "on" : "off"), [autoAdvance]);
  useEffect(() => write(storage, PREVIEW_SCROLL_KEY, wheelZoom ? "zoom" : "navigate"), [wheelZoom]);
  useEffect(() => write(storage, STARTUP_ANIMATION_KEY, startupAnimation ? "on" : "off"), [startupAnimation]);
  const channel: Channel = effectiveChannel(storedChannel, version);
  const chooseChannel = useCallback((c: Channel) => {
    write(storage, CHANNEL_KEY, c);
    setStoredChannel(c);
  }, []);

  // ---- folders ----
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const activeRef = useRef(active);
  activeRef.current = active;
  const reloadRootsRef = useRef<() => Promise<void>>(async () => {});
  const folders = useMemo(
    () =>
      new Folders(invoke, {
        ready: () => readyRef.current,
        tabs: () => tabsRef.current,
        setLoading,
        setReady: () => setReady(true),
        raiseRevision: () => setRevision((r) => r + 1),
        merge: (marks) => store.merge(marks),
        show: (record) => {
          setPreviewOpen(false);
          setTabs((old) => [...old.filter((tab) => tab.path !== record.path), record]);
          setActive(record.path);
          const first = record.photos[0]?.path ?? "";
          setSel({ selection: new Set(first ? [first] : []), focus: first, anchor: first });
        },
        activate: (path) => {
          setPreviewOpen(false);
          setActive(path);
          setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
        },
        stopCaptureDates: () => indexer.stop(),
        replace: (records) => {
          setTabs((old) => old.map((tab) => records.find((r) => r.path === tab.path) ?? tab));
          const current = records.find((r) => r.path === activeRef.current);
          if (current) {
            setSel((s) => ({ ...s, ...keepInFolder(s.selection, s.focus, current.photos) }));
          }
        },
        raiseEpoch: () => setEpoch((n) => n + 1),
        reloadRoots: () => void reloadRootsRef.current(),
        clearError: () => setError(""),
        reportError,
      }),
    [],
  );
  const openFolder = useCallback((path: string, force = false) => folders.open(path, force), [folders]);

  const pickFolder = useCallback(async () => {
    if (!bridge) return;
    try {
      const path = await bridge.withNativeDialog(() => bridge.openDialog({ directory: true, multiple: false, title: t.open }));
      if (path) await openFolder(path);
    } catch (e) {
      reportError(e);
    }
  }, [bridge, t, openFolder]);

  const reloadRoots = useCallback(async () => {
    try {
      setRoots(await invoke<PhotoEntry[]>("roots"));
      setFavorites(await invoke<string[]>("favorites"));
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
        setFavorites(await invoke<string[]>("favorites"));
      } catch (e) {
        reportError(e);
      }
    },
    [favorites],
  );

  useEffect(() => {
    if (!bridge) return;
    void reloadRoots();
    const poll = setInterval(() => {
      invoke<PhotoEntry[]>("roots").then(setRoots, () => {});
    }, 10_000);
    return () => clearInterval(poll);
  }, [bridge]);

  const chooseTab = (path: string) => {
    setPreviewOpen(false);
    indexer.stop();
    setActive(path);
    setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
  };
  const closeTab = (path: string) => {
    const rest = tabs.filter((tab) => tab.path !== path);
    setTabs(rest);
    if (path === active) {
      setPreviewOpen(false);
      indexer.stop();
      setActive(rest[0]?.path ?? "");
      setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
    }
  };

  // A WebDriver session opens folders and waits for writes through these.
  useEffect(() => {
    const hook = (window as unknown as { __kavroTest?: Record<string, unknown> }).__kavroTest;
    if (!hook) return;
    hook.openFolder = (path: string) => folders.open(path);
    hook.settled = () => store.settled();
    hook.refreshFolders = () => folders.refresh();
    hook.releaseClose = async () => (await closeListener.current)?.();
  }, []);

  // ---- start-up: version, close guard, workspace restore ----
  useEffect(() => {
    if (!bridge) {
      setReady(true);
      return;
    }
    bridge.version().then(setVersion, () => setVersion(""));
    const unlisten = (closeListener.current = guardClose(
      bridge,
      () => store.getSnapshot().pending > 0 || tracker.pending() > 0,
      async () => {
        await store.settled();
        await tracker.settled();
      },
    ));
    void restore();
    return () => {
      void unlisten.then((u) => u());
    };
  }, [bridge]);

  async function restore() {
    const g = folders.take();
    try {
      const plan = restorePlan(read(storage, WORKSPACE_KEY));
      if (!plan) return;
      setLoading(true);
      setTabs(plan.paths.map((path) => ({ path, photos: [] })));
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
      setTabs(kept);
      const restored = restoredView(plan, kept);
      if (restored) {
        setActive(restored.active);
        setSel({ selection: new Set(restored.selection), focus: restored.focus, anchor: restored.focus });
      }
      setF((old) => ({ ...old, pick: plan.filter ?? old.pick, sort: plan.sort ?? old.sort }));
      if (plan.thumb !== null) setThumb(plan.thumb);
    } catch (e) {
      reportError(e);
    } finally {
      if (folders.current(g)) {
        setLoading(false);
        setReady(true);
      }
    }
  }

  // ---- workspace save, 150 ms after the last change ----
  useEffect(() => {
    if (!ready) return;
    const timer = setTimeout(() => {
      write(
        storage,
        WORKSPACE_KEY,
        JSON.stringify({
          paths: tabs.map((tab) => tab.path),
          active,
          selection: [...sel.selection],
          focus: sel.focus,
          filter: f.pick,
          sort: f.sort,
          thumb,
        }),
      );
    }, 150);
    return () => clearTimeout(timer);
  }, [ready, tabs, active, sel, f.pick, f.sort, thumb]);

  // ---- viewed set of the active folder ----
  useEffect(() => {
    void tracker.reset(activeTab);
  }, [activeTab]);

  // ---- source watch ----
  useEffect(() => {
    if (!active || !bridge) return;
    let busy = false;
    let reported = false;
    const timer = setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const present = await invoke<boolean>("source_available", { path: active });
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

  // ---- selection and classification ----
  const doSelect = useCallback((path: string, mods: Modifiers = {}) => setSel((s) => select(s, filteredPaths, path, mods)), [filteredPaths]);
  const doMoveFocus = (step: number) => {
    const target = focusTarget(filteredPaths, sel.focus, step);
    if (target < 0) return;
    setSel((s) => moveFocus(s, filteredPaths, step));
    setScrollRequest((r) => ({ index: target, serial: (r?.serial ?? 0) + 1 }));
  };
  const applyClassification = (patch: Patch, explicit?: string[]) =>
    classify(
      {
        previewOpen,
        autoAdvance,
        selection: sel.selection,
        focus: sel.focus,
        filtered,
        apply: (paths, p) => store.apply(paths, p),
        selectOnly: (path) => setSel((s) => select(s, filteredPaths, path)),
      },
      patch,
      explicit,
    );

  useEffect(() => {
    const onFiltered = () => setSel((s) => selectAllFiltered(s, filteredPaths));
    window.addEventListener("kavro-sorvin-filtered", onFiltered);
    return () => window.removeEventListener("kavro-sorvin-filtered", onFiltered);
  }, [filteredPaths]);

  // ---- Preview ----
  const previewShown = previewOpen && photos.some((p) => p.path === sel.focus);
  const doToggleCompare = () => {
    const r = compareToggle(filteredPaths, selectedInOrder(sel, filteredPaths), sel.focus, compare, reference);
    if (!r) return;
    if (r.focus) doSelect(r.focus);
    setReference(r.reference);
    setCompare(r.compare);
    setPreviewOpen(true);
  };
  const closePreview = () => setPreviewOpen(false);
  const escape = () => {
    if (!previewOpen) return;
    setPreviewOpen(false);
    if (fullscreen) void toggleFullscreen();
  };
  const issue = (action: PreviewCommand["action"]) => setCommand((c) => ({ action, nonce: c.nonce + 1 }));

  // Keep the focus in the walked list while the Preview is open; an empty
  // list closes it.
  const walkedBefore = useRef<readonly string[]>(filteredPaths);
  useEffect(() => {
    const previous = walkedBefore.current;
    walkedBefore.current = filteredPaths;
    if (!previewOpen) return;
    if (filteredPaths.length === 0) {
      setPreviewOpen(false);
      setSel((s) => ({ ...s, selection: new Set(), focus: "" }));
      return;
    }
    setSel((s) => {
      const next = followFocus(s, previous, filteredPaths);
      if (!next || next === s) return next ?? s;
      return next.focus ? next : { ...next, focus: filteredPaths[0], selection: new Set([filteredPaths[0]]) };
    });
  }, [filteredPaths, previewOpen]);

  const latest = useRef({ doMoveFocus, applyClassification, filteredPaths, sel, previewOpen, escape, doToggleCompare });
  latest.current = { doMoveFocus, applyClassification, filteredPaths, sel, previewOpen, escape, doToggleCompare };
  const bindingsRef = useRef(bindings);
  bindingsRef.current = bindings;
  const dialogOpen = useRef(false);
  dialogOpen.current = aboutOpen || welcomeOpen || prefsOpen || metaOpen;

  // ---- transfers, context menu and folder form ----
  const followRename = useCallback(async (from: string, to: string) => {
    setTabs((old) => old.filter((tab) => tab.path !== from));
    await openFolder(to, true);
  }, [openFolder]);
  const selected = useMemo(() => selectedInOrder(sel, filteredPaths), [sel, filteredPaths]);
  const transferInputs = {
    t,
    selected,
    folder: folders.requested || active,
    onRefresh: () => folders.refresh(),
    onRenamed: followRename,
    before: () => store.settled(),
  };
  const transfer = useMemo(
    () =>
      new TransferController(
        {
          invoke: (cmd, args) => invoke(cmd, args),
          listen: (event, fn) => (bridge ? bridge.listen(event, (e) => fn(e.payload as never)) : Promise.resolve(async () => {})),
          confirm: (message, options) => (bridge ? bridge.withNativeDialog(() => bridge.confirm(message, options)) : Promise.resolve(false)),
          pickFolder: (title) =>
            bridge ? bridge.withNativeDialog(() => bridge.openDialog({ directory: true, multiple: false, title })) : Promise.resolve(null),
          uuid: () => randomUuid(),
        },
        { getItem: (k) => read(storage, k), setItem: (k, v) => write(storage, k, v), removeItem: (k) => storage.removeItem?.(k) },
        transferInputs,
      ),
    [],
  );
  transfer.inputs = transferInputs;
  useEffect(() => {
    transfer.start();
    return () => transfer.stop();
  }, [transfer]);
  const openMenu = useRef<((e: MouseEvent, paths: string[], folder?: string) => void) | null>(null);
  const transferState = useTransferState(transfer);
  const transferRunning = transferState.running;
  const includeJpeg = transferState.includeJpeg;
  const clipboard = useMemo(
    () =>
      new PageClipboard(transfer, {
        invoke: (cmd, args) => invoke(cmd, args),
        nativeDialogOpen: () => bridge?.nativeDialogOpen() ?? false,
        focused: () => document.activeElement,
        execCommand: (command) => void document.execCommand(command),
        now: () => performance.now(),
      }),
    [transfer, bridge],
  );
  const clipboardRef = useRef(clipboard);
  clipboardRef.current = clipboard;
  const pasteInto = (folder?: string) => void clipboard.paste(folder || undefined);
  useEffect(() => {
    const onClipboard = (e: Event) => clipboardRef.current.windowEvent(e, readyRef.current);
    window.addEventListener("copy", onClipboard);
    window.addEventListener("paste", onClipboard);
    return () => {
      window.removeEventListener("copy", onClipboard);
      window.removeEventListener("paste", onClipboard);
    };
  }, []);
  const onSidebarMenu = (e: MouseEvent) => {
    const row = (e.target as Element | null)?.closest?.("[data-transfer-folder]");
    const path = row?.getAttribute("data-transfer-folder");
    if (path) openMenu.current?.(e, [path], path);
  };
  const onCardMenu = (e: MouseEvent) => {
    const path = (e.target as Element | null)?.closest?.("[data-path]")?.getAttribute("data-path");
    if (!path) return;
    if (sel.selection.has(path)) {
      openMenu.current?.(e, selected);
    } else {
      setSel((s) => select(s, filteredPaths, path));
      openMenu.current?.(e, [path]);
    }
  };

  // ---- application menu ----
  const toggleFullscreen = useCallback(async () => {
    if (!bridge) return;
    try {
      await bridge.setFullscreen(!fullscreenRef.current);
      setFullscreen(!fullscreenRef.current);
    } catch (e) {
      reportError(e);
    }
  }, [bridge]);
  const fullscreenRef = useRef(fullscreen);
  fullscreenRef.current = fullscreen;
  const menuState = useRef({ pickFolder });
  menuState.current = { pickFolder };
  const appMenu = useMemo(() => (bridge ? new AppMenu(bridge, reportError) : null), [bridge]);
  useEffect(() => {
    if (!appMenu) return;
    void appMenu.build(
      menuEntries(t, {
        preferences: () => setPrefsOpen(true),
        quit: () => {
          void (async () => {
            await store.settled();
            await tracker.settled();
            await invoke("quit_app").catch(() => {});
          })();
        },
        open: () => {
          if (readyRef.current) void menuState.current.pickFolder();
        },
        undo: () => {
          if (readyRef.current) store.undo();
        },
        selectAll: () => {
          if (readyRef.current) setSel((s) => selectAllFiltered(s, latest.current.filteredPaths));
        },
        fullscreen: () => void toggleFullscreen(),
        about: () => setAboutOpen(true),
      }),
    );
  }, [appMenu, lang]);
  useEffect(() => {
    const hook = (window as unknown as { __kavroTest?: Record<string, unknown> }).__kavroTest;
    if (hook) hook.releaseMenu = () => appMenu?.release();
    return () => void appMenu?.release();
  }, [appMenu]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) =>
      handleKey(e, {
        silent: () => !readyRef.current || dialogOpen.current || (bridge?.nativeDialogOpen() ?? false),
        previewOpen: () => latest.current.previewOpen,
        hasFocus: () => Boolean(latest.current.sel.focus),
        columns: () => columns.current,
        bindings: () => bindingsRef.current,
        copy: () => clipboardRef.current.keyboardCopy(),
        paste: () => clipboardRef.current.keyboardPaste(),
        zoom: (action) => issue(action),
        selectAll: () => setSel((s) => selectAllFiltered(s, latest.current.filteredPaths)),
        undo: () => store.undo(),
        escape: () => latest.current.escape(),
        togglePreview: () => setPreviewOpen((v) => !v),
        moveFocus: (d) => latest.current.doMoveFocus(d),
        classify: (p) => latest.current.applyClassification(p),
        previewCommand: (action) => issue(action),
        toggleCompare: () => latest.current.doToggleCompare(),
      });
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [bridge]);

  const onColumns = useCallback((n: number) => {
    columns.current = n;
  }, []);
  const onMetadata = useCallback((path: string, meta: PhotoMetadata) => {
    setCaptureDates((old) => {
      if (old.get(path) === meta.capturedAt) return old;
      return new Map(old).set(path, meta.capturedAt);
    });
  }, []);

  const focused = sel.focus ? photos.find((p) => p.path === sel.focus) ?? null : null;
  const accepted = stats.accepted;

  return (
    <div class="app">
      <UpdateNotice t={t} invoke={invoke} channel={channel} openPreferences={() => setPrefsOpen(true)} />
      <header>
        <div class="brand">
          <img class={startupAnimation ? "brand-icon intro-motion" : "brand-icon"} src={ICON_URL} alt={BRAND_ALT} />
          <h1 id="product">
            KAVRO <em>Sorvin</em>
          </h1>
          {version ? (
            <span class="badge" id="version">{version}</span>
          ) : (
            <span class="badge">—</span>
          )}
        </div>
        <div class="header-actions">
          <button type="button" disabled={sel.selection.size === 0} onClick={() => ready && setMetaOpen(true)}>
            {t.metadataSync}
          </button>
          <button type="button" class="primary" onClick={() => void pickFolder()}>
            <Icon name="folderOpen" /> {t.open}
          </button>
          <button type="button" title={t.theme} aria-label={t.theme} onClick={() => setLight((v) => !v)}>
            <Icon name={light ? "moon" : "sun"} size={16} />
          </button>
          <LanguageSelector lang={lang} onChange={setLang} label={t.language} />
          <button type="button" title={t.settings} aria-label={t.settings} onClick={() => setPrefsOpen(true)}>
            <Icon name="sliders" size={16} />
          </button>
        </div>
      </header>
      <div class="workspace" inert={!ready}>
        <aside class="sidebar" style={{ width: `${sidebarWidth}px` }} onContextMenu={onSidebarMenu}>
          <Navigator
            roots={roots}
            favorites={favorites}
            active={active}
            epoch={epoch}
            t={t}
            listFolders={(path) => invoke<PhotoEntry[]>("folders", { path })}
            openFolder={(path) => void openFolder(path)}
            toggleFavorite={(path) => void toggleFavorite(path)}
            reloadRoots={() => void reloadRoots()}
            reportError={reportError}
          />
          <section class="tasks">
            <h3>
              <span class="dot" /> {t.tasks}
            </h3>
            <p>
              <span class={loading ? "status-dot busy" : "status-dot"} /> {loading ? t.read : t.ready}
            </p>
            <p class="note">{t.local}</p>
          </section>
        </aside>
        <PaneResizer size={sidebarWidth} setSize={setSidebarWidth} min={SIDEBAR.min} max={SIDEBAR.max} label={t.instructions} class="sidebar-resizer" />
        <main>
          {tabs.length > 0 ? (
            <nav class="tabs">
              {tabs.map((tab) => (
                <span key={tab.path} class={tab.path === active ? "tab current" : "tab"}>
                  <button type="button" class="tab-title" title={tab.path} onClick={() => chooseTab(tab.path)}>
                    <Icon name="folder" />
                    <span>{folderName(tab.path)}</span>
                  </button>
                  <button type="button" class="tab-close" aria-label={t.close} title={t.close} onClick={() => closeTab(tab.path)}>
                    <Icon name="cross" size={12} />
                  </button>
                </span>
              ))}
            </nav>
          ) : null}
          {activeTab ? (
            <>
              <div class="folder-bar">
                <div class="folder-title">
                  <small>{t.folder}</small>
                  <h2 title={activeTab.path}>{lastComponent(activeTab.path)}</h2>
                </div>
                <span class="folder-count">
                  {photos.length} {t.photos}
                </span>
                <button type="button" title={t.addFavorite} aria-label={t.addFavorite} onClick={() => void toggleFavorite(activeTab.path)}>
                  <Icon name="star" size={16} filled={favorites.includes(activeTab.path)} />
                </button>
                <button type="button" title={t.refresh} aria-label={t.refresh} onClick={() => void openFolder(activeTab.path, true)}>
                  <Icon name="refresh" size={16} />
                </button>
                <button type="button" title={t.details} aria-label={t.details} class={inspectorShown ? "chosen" : ""} onClick={() => setInspectorShown((v) => !v)}>
                  <Icon name="info" size={16} />
                </button>
              </div>
              <Toolbar t={t} f={f} setFilter={setF} onSort={(key) => void indexer.choose(key, photos)} thumb={thumb} setThumb={(n) => setThumb(clampThumb(n))}>
                <button type="button" disabled={!sel.focus} onClick={() => setPreviewOpen(true)}>
                  {t.preview}
                </button>
                <button type="button" disabled={filteredPaths.length < 2} onClick={doToggleCompare}>
                  {t.compare}
                </button>
              </Toolbar>
              <StatisticsBar t={t} lang={lang} stats={stats} f={f} setFilter={setF} />
              <section class="transfer-tools">
                <button type="button" class="primary" disabled={selected.length === 0 || transferRunning} onClick={() => void transfer.copyTo()}>
                  {t.copySelection} ({selected.length})
                </button>
                <button type="button" disabled={transferRunning} onClick={() => pasteInto()}>
                  {t.paste}
                </button>
                <button type="button" onClick={() => setSel((s) => selectAllFiltered(s, filteredPaths))}>
                  {t.selectFiltered} ({filtered.length})
                </button>
                <label>
                  <input
                    type="checkbox"
                    checked={includeJpeg}
                    disabled={transferRunning}
                    onChange={(e) => transfer.setIncludeJpeg((e.target as HTMLInputElement).checked)}
                  />
                  {t.includeJpeg}
                </label>
              </section>
            </>
          ) : null}
          <ErrorBanner t={t} text={error} onDismiss={() => setError("")} />
          {tabs.length > 0 ? (
            <div class="contact-menu-area" style={{ display: "contents" }} onContextMenu={onCardMenu}>
            <ContactSheet
              loader={loader}
              photos={filtered}
              marks={snap.marks}
              selection={sel.selection}
              thumb={thumb}
              revision={revision}
              loading={loading}
              metadata={metadata}
              lang={lang}
              onMetadata={onMetadata}
              scrollRequest={scrollRequest}
              onColumns={onColumns}
              t={t}
              onSelect={doSelect}
              onPreview={(path) => {
                doSelect(path);
                setPreviewOpen(true);
              }}
            />
            </div>
          ) : (
            <div class="empty">
              <img class="empty-logo" src={logoUrl(light)} alt={BRAND_ALT} />
              <p class="eyebrow">KAVRO SORVIN</p>
              <h2>{t.empty}</h2>
              <p>{t.intro}</p>
              <button type="button" class="primary" onClick={() => void pickFolder()}>
                <Icon name="folderOpen" /> {t.open}
              </button>
              <p class="note">
                <Icon name="shield" /> {t.local}
              </p>
            </div>
          )}
          {progress > 0 ? (
            <div class="metadata-progress">
              {t.indexDates}: {progress} / {photos.length}
              <button type="button" onClick={() => indexer.stop()}>
                {t.indexCancel}
              </button>
            </div>
          ) : null}
          <footer>
            <span class="status-dot" />
            {activeTab ? (
              <>
                <span>
                  {filtered.length} / {photos.length} {t.photos}
                </span>
                <span class="divider" />
                <span>
                  {sel.selection.size} {t.selected}
                </span>
                <span class="divider" />
                <span>
                  {accepted} {t.kept}
                </span>
              </>
            ) : (
              <span>
                {t.session} · {version || "—"}
              </span>
            )}
            <span class="footer-end" id="core-status">
              {snap.pending > 0 ? t.saving : t.saved}
            </span>
          </footer>
        </main>
        {activeTab && inspectorShown ? (
          <Inspector
            loader={loader}
            photo={focused}
            mark={focused ? markOf(snap.marks, focused.path) : null}
            revision={revision}
            lang={lang}
            t={t}
            identify={(path) => invoke<{ signature?: string }>("identify_photo", { path })}
            apply={(p) => applyClassification(p)}
            undo={() => store.undo()}
            onClose={() => setInspectorShown(false)}
            width={inspectorWidth}
            setWidth={setInspectorWidth}
          />
        ) : null}
      </div>
      {previewShown && focused ? (
        <PreviewView
          loader={loader}
          metadata={metadata}
          invoke={invoke}
          storage={storage}
          photos={filtered}
          focus={focused}
          marks={snap.marks}
          revision={revision}
          lang={lang}
          t={t}
          select={(path) => doSelect(path)}
          apply={(p) => applyClassification(p, [focused.path])}
          navigate={doMoveFocus}
          viewed={(path) => {
            const photo = photos.find((p) => p.path === path);
            if (photo) tracker.markViewed(photo);
          }}
          close={closePreview}
          toggleFullscreen={toggleFullscreen}
          autoAdvance={autoAdvance}
          setAutoAdvance={setAutoAdvance}
          compare={compare}
          reference={reference}
          toggleCompare={doToggleCompare}
          command={command}
          error={error}
        />
      ) : null}
      <TransferOverlay
        t={t}
        controller={transfer}
        invoke={invoke}
        favorites={favorites}
        onOpen={(path) => openFolder(path)}
        onFavorite={(path) => void toggleFavorite(path)}
        onRefreshFolders={() => void folders.refresh()}
        onRenamed={followRename}
        onRefresh={() => folders.refresh()}
        openIn={() => {}}
        copy={(paths) => void clipboard.copy(paths)}
        paste={(folder) => pasteInto(folder)}
        menuRef={openMenu}
      />
      {metaOpen ? (
        <MetadataDialog
          paths={[...sel.selection]}
          t={t}
          invoke={invoke}
          before={() => store.settled()}
          onClose={() => setMetaOpen(false)}
          onImport={(mark) => {
            store.acceptMetadata(mark);
            setRevision((r) => r + 1);
          }}
        />
      ) : null}
      {prefsOpen ? (
        <PreferencesDialog
          t={t}
          bridge={bridge}
          invoke={invoke}
          lang={lang}
          setLang={setLang}
          light={light}
          setLight={setLight}
          startupAnimation={startupAnimation}
          setStartupAnimation={setStartupAnimation}
          wheelZoom={wheelZoom}
          setWheelZoom={setWheelZoom}
          before={() => store.settled()}
          channel={channel}
          setChannel={chooseChannel}
          bindings={bindings}
          setBindings={setBindings}
          onAbout={() => {
            setPrefsOpen(false);
            setAboutOpen(true);
          }}
          onSelectAll={() => {
            setSel((s) => selectAllFiltered(s, filteredPaths));
            setPrefsOpen(false);
          }}
          onInvert={() => {
            setSel((s) => invertSelection(s, filteredPaths));
            setPrefsOpen(false);
          }}
          onClose={() => setPrefsOpen(false)}
        />
      ) : null}
      {aboutOpen ? <AboutDialog t={t} version={version} channel={channel} invoke={invoke} light={light} onClose={() => setAboutOpen(false)} /> : null}
      {welcomeOpen ? (
        <WelcomeDialog
          t={t}
          lang={lang}
          setLang={setLang}
          light={light}
          setLight={setLight}
          onDone={() => {
            write(storage, ONBOARDING_KEY, "done");
            setWelcomeOpen(false);
          }}
        />
      ) : null}
    </div>
  );
}
