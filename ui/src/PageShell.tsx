// The page: feature hooks (ui/src/shell/) composed into one layout. Each
// hook owns one feature's state and effects; the shell only wires them. A
// new feature gets its own hook and its own part of the layout; it reaches
// the rest through the seams already here: a dialog adds its flag to
// shell/dialogs.ts and its element to shell/DialogLayer.tsx, a key its
// action to KeyActions (shell/keyboard.ts), a menu item its command to
// MenuCommands (shell/app-menu.ts), a card or folder gesture goes with the
// transfers (shell/transfers.ts), and components read the command call,
// texts and loaders with usePage() (shell/context.tsx).

import { useEffect, useState } from "preact/hooks";

import { Inspector, selectionNote } from "./components/InfoPanel";
import { INSPECTOR, usePaneWidth } from "./components/PaneResizer";
import { ErrorBanner, UnsavedBanner } from "./components/Toolbar";
import { errorText } from "./errors";
import type { HostBridge } from "./host-bridge";
import { markOf } from "./marks/store";
import { UpdateNotice } from "./settings/sections";
import { useAppMenu } from "./shell/app-menu";
import { useBrowse } from "./shell/browse";
import { ContactArea } from "./shell/ContactArea";
import { PageProvider } from "./shell/context";
import { useDialogs } from "./shell/dialogs";
import { DialogLayer } from "./shell/DialogLayer";
import { useErrorBanner } from "./shell/errors";
import { FolderHead } from "./shell/FolderHead";
import { Header } from "./shell/Header";
import { useKeyboard } from "./shell/keyboard";
import { useMarks } from "./shell/marks";
import { usePreferences } from "./shell/preferences";
import { PreviewLayer } from "./shell/PreviewLayer";
import { usePreview, usePreviewState } from "./shell/preview";
import { useSelection } from "./shell/selection";
import { useInvoke, useLoaders, usePageServices } from "./shell/services";
import { useFilters, useRevision, useSheet } from "./shell/sheet";
import { Sidebar } from "./shell/Sidebar";
import { useStartup } from "./shell/startup";
import { IndexingProgress, StatusBar } from "./shell/StatusBar";
import { readItem, safeStorage, writeItem, type StorageLike } from "./shell/storage";
import { useTestHooks } from "./shell/test-hooks";
import { TransferLayer } from "./shell/TransferLayer";
import { useTransfers } from "./shell/transfers";
import { useNarrow, useWindowState } from "./shell/window";
import { useWorkspace } from "./shell/workspace";

export { errorText };
export type { StorageLike };

const SIDEBAR_KEY = "sidebar";

export function PageShell({ bridge, storage = safeStorage() }: { bridge: HostBridge | null; storage?: StorageLike }) {
  const invoke = useInvoke(bridge);
  const { error, saveFailed, setError, reportError, reportSaveError } = useErrorBanner();
  const { store, snap, unsaved } = useMarks(invoke, reportSaveError);
  const win = useWindowState(bridge, reportError);
  const prefs = usePreferences(storage, win.version);
  useEffect(() => {
    bridge?.setTheme(prefs.light ? "light" : "dark").catch(() => {});
  }, [bridge, prefs.light]);
  const loaders = useLoaders(invoke);
  const page = usePageServices(invoke, prefs.lang, loaders);
  const { t } = page;
  const dialogs = useDialogs(storage, { invoke, t, before: () => store.settled(), reportError });
  const [inspectorShown, setInspectorShown] = useState(true);
  // A navigation key is held: the Preview shows the photos it passes from
  // their thumbnails and loads the sharp image where the key is released.
  const [held, setHeld] = useState(false);
  // The folder column, hidden to give the contact sheet the window's width.
  const [sidebarShown, setSidebarShown] = useState(() => readItem(storage, SIDEBAR_KEY) !== "hidden");
  useEffect(() => writeItem(storage, SIDEBAR_KEY, sidebarShown ? "shown" : "hidden"), [sidebarShown]);
  const [inspectorWidth, setInspectorWidth] = usePaneWidth(INSPECTOR); // kept while the panel is hidden
  // In a narrow window both panels start folded and open over the sheet;
  // the choices made there leave those of the wide window alone.
  const narrow = useNarrow();
  const [narrowSidebar, setNarrowSidebar] = useState(false);
  const [narrowInspector, setNarrowInspector] = useState(false);
  const sidebarOn = narrow ? narrowSidebar : sidebarShown;
  const inspectorOn = narrow ? narrowInspector : inspectorShown;
  const toggleSidebar = () => (narrow ? setNarrowSidebar((v) => !v) : setSidebarShown((v) => !v));
  const toggleInspectorPanel = () => (narrow ? setNarrowInspector((v) => !v) : setInspectorShown((v) => !v));

  // Folders and the contact sheet of the active one.
  const revision = useRevision();
  const filters = useFilters({ invoke, reportError });
  const selection = useSelection();
  const previewState = usePreviewState();
  const browse = useBrowse({
    bridge,
    invoke,
    t,
    store,
    indexer: filters.indexer,
    selection,
    closePreview: previewState.closePreview,
    raiseRevision: revision.raise,
    reportError,
    clearError: () => setError(""),
  });
  const sheet = useSheet({
    activeTab: browse.activeTab,
    photos: browse.photos,
    marks: snap.marks,
    store,
    filters,
    selection,
    previewOpen: previewState.previewOpen,
    closePreview: previewState.closePreview,
    autoAdvance: prefs.autoAdvance,
  });
  const { sel } = selection;
  const preview = usePreview(previewState, {
    photos: browse.photos,
    filteredPaths: sheet.filteredPaths,
    sel,
    select: sheet.select,
    fullscreen: win.fullscreen,
    toggleFullscreen: win.toggleFullscreen,
  });

  // Start-up and the saved workspace.
  const workspace = useWorkspace({ storage, browse, filters, selection, store, reportError });
  const closeListener = useStartup({
    bridge,
    store,
    tracker: filters.tracker,
    setVersion: win.setVersion,
    setReady: browse.setReady,
    restore: workspace.restore,
    flushWorkspace: workspace.flush,
  });

  // Copies, moves, the clipboard and the context menu.
  const transfers = useTransfers({
    bridge,
    invoke,
    storage,
    t,
    selected: sheet.selected,
    folder: browse.folders.requested || browse.active,
    onRefresh: () => browse.folders.refresh(),
    onRenamed: browse.followRename,
    before: () => store.settled(),
    readyRef: browse.readyRef,
    handoffOpen: () => dialogs.handoff.isOpen,
    sel,
    selectOnly: sheet.selectOnly,
    reportError,
  });

  // The window's menu and keys.
  useAppMenu({
    bridge,
    t,
    lang: prefs.lang,
    readyRef: browse.readyRef,
    handoffOpen: () => dialogs.handoff.isOpen,
    reportError,
    commands: {
      openPreferences: () => dialogs.setPrefsOpen(true),
      openAbout: () => dialogs.setAboutOpen(true),
      pickFolder: browse.pickFolder,
      undo: () => store.undo(),
      selectAll: sheet.selectAll,
      toggleFullscreen: win.toggleFullscreen,
      quit: async () => {
        await store.settled();
        await filters.tracker.settled();
        workspace.flush();
        await invoke("quit_app", {}).catch(() => {});
      },
    },
  });
  useKeyboard({
    bridge,
    readyRef: browse.readyRef,
    dialogOpen: dialogs.anyOpen,
    actions: {
      previewOpen: preview.previewOpen,
      hasFocus: Boolean(sel.focus),
      bindings: prefs.bindings,
      columns: () => selection.columns.current,
      pageRows: () => selection.pageRows.current,
      toggleFullscreen: () => void win.toggleFullscreen(),
      copy: () => transfers.clipboardRef.current.keyboardCopy(),
      paste: () => transfers.clipboardRef.current.keyboardPaste(),
      issue: preview.issue,
      selectAll: sheet.selectAll,
      undo: () => store.undo(),
      escape: preview.escape,
      togglePreview: () => preview.setPreviewOpen((v) => !v),
      moveFocus: sheet.moveFocus,
      setHeld,
      classify: (p) => sheet.applyClassification(p),
      toggleCompare: preview.toggleCompare,
    },
  });
  useTestHooks({
    folders: browse.folders,
    store,
    closeListener,
    setLight: prefs.setLight,
    setLang: prefs.setLang,
    transfer: transfers.transfer,
    clipboard: transfers.clipboardRef,
  });

  const { activeTab, photos } = browse;
  const { focused } = sheet;
  // A folder chosen in the folded-out sidebar: the sheet shows it.
  useEffect(() => setNarrowSidebar(false), [browse.active]);

  return (
    <PageProvider value={page}>
      <div class="app">
        <UpdateNotice channel={prefs.channel} openPreferences={() => dialogs.setPrefsOpen(true)} />
        <UnsavedBanner status={unsaved} />
        <Header
          version={win.version}
          prefs={prefs}
          canSync={sel.selection.size > 0}
          onSync={() => browse.ready && dialogs.setMetaOpen(true)}
          onOpen={() => void browse.pickFolder()}
          onSettings={() => dialogs.setPrefsOpen(true)}
          sidebarShown={sidebarOn}
          toggleSidebar={toggleSidebar}
        />
        <div class={narrow ? "workspace narrow" : "workspace"} inert={!browse.ready}>
          {sidebarOn ? (
            <Sidebar browse={browse} dates={filters.progress} reportError={reportError} onMenu={transfers.onSidebarMenu} />
          ) : null}
          <main>
            <FolderHead
              browse={browse}
              filters={filters}
              sheet={sheet}
              preview={preview}
              transfers={transfers}
              handoff={dialogs.handoff}
              focus={sel.focus}
              inspectorShown={inspectorOn}
              toggleInspector={toggleInspectorPanel}
            />
            <ErrorBanner text={error} save={saveFailed} onDismiss={() => setError("")} />
            <ContactArea
              browse={browse}
              filters={filters}
              sheet={sheet}
              selection={selection}
              preview={preview}
              marks={snap.marks}
              revision={revision.revision}
              light={prefs.light}
              onMenu={transfers.onCardMenu}
              drag={transfers.dragOut}
            />
            <IndexingProgress filters={filters} count={photos.length} />
            <StatusBar browse={browse} sheet={sheet} selectedCount={sel.selection.size} version={win.version} pending={snap.pending} unsaved={Boolean(unsaved) || snap.failed > 0} />
          </main>
          {activeTab && inspectorOn ? (
            <Inspector
              // Under the Preview the panel keeps its place but reads no photo: it
              // would only read each one the Preview passes.
              photo={preview.shown ? null : focused}
              mark={focused ? markOf(snap.marks, focused.path) : null}
              revision={revision.revision}
              selectedCount={selectionNote(sel.selection, focused?.path ?? "")}
              apply={(p) => sheet.applyClassification(p)}
              undo={() => store.undo()}
              onClose={() => (narrow ? setNarrowInspector(false) : setInspectorShown(false))}
              width={inspectorWidth}
              setWidth={setInspectorWidth}
              unsaved={Boolean(unsaved)}
            />
          ) : null}
        </div>
        <PreviewLayer
          preview={preview}
          sheet={sheet}
          browse={browse}
          filters={filters}
          prefs={prefs}
          win={win}
          marks={snap.marks}
          revision={revision.revision}
          error={error}
          storage={storage}
          held={held}
        />
        <TransferLayer transfers={transfers} browse={browse} openIn={(scope, paths) => dialogs.handoff.open(paths, scope)} />
        <DialogLayer
          dialogs={dialogs}
          prefs={prefs}
          bridge={bridge}
          store={store}
          sheet={sheet}
          selection={sel.selection}
          version={win.version}
          onImported={revision.raise}
        />
      </div>
    </PageProvider>
  );
}
