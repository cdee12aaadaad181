// Verified copies and moves, the page's clipboard and the right-click menu
// of cards and folders. The overlay (TransferOverlay) renders what the
// controller holds; this wires the controller to the host and the page.

import { useEffect, useMemo, useRef } from "preact/hooks";

import type { HostBridge, Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import type { SelectionState } from "../selection";
import { PageClipboard } from "../transfer/clipboard";
import { TransferController, randomUuid, type TransferInputs } from "../transfer/controller";
import { useTransferState } from "../transfer/TransferPanel";
import type { DragOut } from "../transfer/drag-out";
import { pageTakesEdits } from "./app-menu";
import { useDragOut } from "./drag-out";
import { useLatest } from "./latest";
import { readItem, writeItem, type StorageLike } from "./storage";

export type OpenMenu = (e: MouseEvent, paths: string[], folder?: string) => void;

export interface Transfers {
  transfer: TransferController;
  clipboard: PageClipboard;
  clipboardRef: { readonly current: PageClipboard };
  // Drags of photos out of the contact sheet; the cards call start and click.
  dragOut: DragOut;
  running: boolean;
  includeJpeg: boolean;
  // Set by the overlay: opens the context menu for photos or a folder.
  openMenu: { current: OpenMenu | null };
  pasteInto: (folder?: string) => void;
  onSidebarMenu: (e: MouseEvent) => void;
  onCardMenu: (e: MouseEvent) => void;
}

export function useTransfers(deps: {
  bridge: HostBridge | null;
  invoke: Invoke;
  storage: StorageLike;
  t: Messages;
  selected: string[];
  folder: string; // where a paste goes: the folder asked for last, else the active one
  onRefresh: () => Promise<void>;
  onRenamed: (from: string, to: string) => Promise<void>;
  before: () => Promise<void>;
  readyRef: { readonly current: boolean };
  handoffOpen: () => boolean;
  sel: SelectionState;
  selectOnly: (path: string) => void;
  reportError: (e: unknown) => void;
}): Transfers {
  const { bridge, invoke, storage, t, selected, folder, onRefresh, onRenamed, before, readyRef, sel, selectOnly, reportError } = deps;
  const transferInputs: TransferInputs = { t, selected, folder, onRefresh, onRenamed, before };
  // The chooser's labels follow the language chosen since the controller was made.
  const texts = useRef(t);
  texts.current = t;
  const transfer = useMemo(
    () =>
      new TransferController(
        {
          invoke: (cmd, args) => invoke(cmd, args),
          listen: (event, fn) => (bridge ? bridge.listen(event, (e) => fn(e.payload as never)) : Promise.resolve(async () => {})),
          confirm: (message, options) => (bridge ? bridge.withNativeDialog(() => bridge.confirm(message, options)) : Promise.resolve(false)),
          pickFolder: (title, start) =>
            bridge
              ? bridge.withNativeDialog(() =>
                  bridge.openDialog({ directory: true, multiple: false, title, defaultPath: start, acceptLabel: texts.current.chooseFolder, cancelLabel: texts.current.cancel }),
                )
              : Promise.resolve(null),
          uuid: () => randomUuid(),
        },
        { getItem: (k) => readItem(storage, k), setItem: (k, v) => writeItem(storage, k, v), removeItem: (k) => storage.removeItem?.(k) },
        transferInputs,
      ),
    [],
  );
  transfer.inputs = transferInputs;
  useEffect(() => {
    transfer.start();
    return () => transfer.stop();
  }, [transfer]);
  const openMenu = useRef<OpenMenu | null>(null);
  const transferState = useTransferState(transfer);
  const dragOut = useDragOut(bridge, invoke, {
    selected,
    select: selectOnly,
    before,
    includeJpeg: transferState.includeJpeg,
    drop: (token, target) => transfer.drop(token, target),
    fail: reportError,
    canStart: () => transfer.canStartDrag(),
  });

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
  const clipboardRef = useLatest(clipboard);
  const handoffOpen = useLatest(deps.handoffOpen);
  const pasteInto = (target?: string) => void clipboard.paste(target || undefined);
  useEffect(() => {
    const onClipboard = (e: Event) => clipboardRef.current.windowEvent(e, pageTakesEdits(readyRef.current, handoffOpen.current()));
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
      selectOnly(path);
      openMenu.current?.(e, [path]);
    }
  };

  return {
    transfer,
    clipboard,
    clipboardRef,
    dragOut,
    running: transferState.running,
    includeJpeg: transferState.includeJpeg,
    openMenu,
    pasteInto,
    onSidebarMenu,
    onCardMenu,
  };
}
